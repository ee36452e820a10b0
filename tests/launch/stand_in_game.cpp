// Plays Mistvale.exe in the launch tests: it writes down how it was started (process id, working
// folder, arguments, standard streams and the session.json it found there) into the folder named
// by MISTVALE_STAND_IN_RECORDS, then exits. The record appears under its final name in one step,
// so a reader never sees half of it.
#include "stand_in_game.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace stand_in {

namespace fs = std::filesystem;

namespace {

// Paths as UTF-8 on both systems (path::string() would be the ANSI code page on Windows).
std::string utf8(fs::path const& path) {
    auto const text = path.u8string();
    return std::string{text.begin(), text.end()};
}

} // namespace

int record(Start const& start) {
    if (!start.records_folder)
        return 2;
    std::string const id = std::to_string(start.process_id);
    std::string record = "pid=" + id + "\n";
    std::error_code error;
    record += "cwd=" + utf8(fs::current_path(error)) + "\n";
    for (auto const& argument : start.arguments)
        record += "arg=" + utf8(argument) + "\n";
    record += start.stream_lines;
    std::ifstream session{"session.json", std::ios::binary};
    if (session)
        record += "session=" + std::string{std::istreambuf_iterator<char>{session}, std::istreambuf_iterator<char>{}};
    else
        record += "no-session";

    fs::path const draft = *start.records_folder / (id + ".draft");
    {
        std::ofstream out{draft, std::ios::binary};
        out << record;
        if (!out.flush())
            return 3;
    }
    fs::rename(draft, *start.records_folder / (id + ".record"), error);
    return error ? 4 : 0;
}

} // namespace stand_in
