// The demo build's stand-in for the game executable "Mistvale.exe". It proves that the launcher
// started it and shows what it was given: it appends one JSON line to "standin-runs.jsonl" in its
// working directory with that directory, its arguments, its process id and the "session.json" it
// found there, then exits with status 0. When MISTVALE_STANDIN_LINGER_MS holds a number of
// milliseconds it stays alive that long after writing, so that a test can see a running game.

#include "run_log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

constexpr char const* RUNS_FILE = "standin-runs.jsonl";
constexpr char const* SESSION_FILE = "session.json";
constexpr char const* LINGER_VARIABLE = "MISTVALE_STANDIN_LINGER_MS";
constexpr long MAX_LINGER_MS = 600'000;

} // namespace

int main(int argc, char** argv) {
    using nlohmann::json;
    auto const cwd = standin::working_folder();

    json args = json::array();
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);

    json session = nullptr;
    std::ifstream in{SESSION_FILE, std::ios::binary};
    if (in)
        session = std::string{std::istreambuf_iterator<char>{in}, {}};

    json const run = {{"cwd", cwd ? json(*cwd) : json(nullptr)},
                      {"argv", std::move(args)},
                      {"pid", standin::process_id()},
                      {"session", std::move(session)}};
    std::string line = run.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');

    if (!standin::append_line(RUNS_FILE, line))
        return 1;

    if (char const* linger = std::getenv(LINGER_VARIABLE)) {
        char* end = nullptr;
        long const ms = std::strtol(linger, &end, 10);
        if (end != linger && *end == '\0' && ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds{std::min(ms, MAX_LINGER_MS)});
    }
    return 0;
}
