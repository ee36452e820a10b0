// The demo build's stand-in for the game executable "Mistvale.exe". It proves that the launcher
// started it and shows what it was given: it appends one JSON line to "standin-runs.jsonl" in its
// working directory with that directory, its arguments, its process id and the "session.json" it
// found there, then exits with status 0. When MISTVALE_STANDIN_LINGER_MS holds a number of
// milliseconds it stays alive that long after writing, so that a test can see a running game.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

constexpr char const* RUNS_FILE = "standin-runs.jsonl";
constexpr char const* SESSION_FILE = "session.json";
constexpr char const* LINGER_VARIABLE = "MISTVALE_STANDIN_LINGER_MS";
constexpr long MAX_LINGER_MS = 600'000;

bool write_all(int fd, std::string const& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        auto const written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    using nlohmann::json;
    std::error_code error;
    auto const cwd = std::filesystem::current_path(error);

    json args = json::array();
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);

    json session = nullptr;
    std::ifstream in{SESSION_FILE, std::ios::binary};
    if (in)
        session = std::string{std::istreambuf_iterator<char>{in}, {}};

    json const run = {{"cwd", error ? json(nullptr) : json(cwd.string())},
                      {"argv", std::move(args)},
                      {"pid", static_cast<long long>(::getpid())},
                      {"session", std::move(session)}};
    std::string line = run.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');

    // One write on an append-only descriptor keeps the lines of two games started together whole.
    int const fd = ::open(RUNS_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || !write_all(fd, line))
        return 1;
    ::close(fd);

    if (char const* linger = std::getenv(LINGER_VARIABLE)) {
        char* end = nullptr;
        long const ms = std::strtol(linger, &end, 10);
        if (end != linger && *end == '\0' && ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds{std::min(ms, MAX_LINGER_MS)});
    }
    return 0;
}
