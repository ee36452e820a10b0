// Plays Mistvale.exe in the launch tests: it writes down how it was started (process id, working
// folder, arguments, standard streams and the session.json it found there) into the folder named
// by MISTVALE_STAND_IN_RECORDS, then exits. The record appears under its final name in one step,
// so a reader never sees half of it. (Windows has no descriptor links to show: the streams are
// left out there.)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Paths as UTF-8 on both systems (path::string() would be the ANSI code page on Windows).
std::string utf8(fs::path const& path) {
    auto const text = path.u8string();
    return std::string{text.begin(), text.end()};
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    wchar_t const* variable = ::_wgetenv(L"MISTVALE_STAND_IN_RECORDS");
#else
int main(int argc, char** argv) {
    char const* variable = std::getenv("MISTVALE_STAND_IN_RECORDS");
#endif
    if (variable == nullptr)
        return 2;
    fs::path const folder{variable};
    std::string record = "pid=" + std::to_string(::getpid()) + "\n";
    std::error_code error;
    record += "cwd=" + utf8(fs::current_path(error)) + "\n";
    for (int i = 0; i < argc; ++i)
        record += "arg=" + utf8(fs::path{argv[i]}) + "\n";
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        fs::path const target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        record += "fd" + std::to_string(fd) + "=" + (error ? std::string{"closed"} : target.string()) + "\n";
    }
#endif
    std::ifstream session{"session.json", std::ios::binary};
    if (session)
        record += "session=" + std::string{std::istreambuf_iterator<char>{session}, std::istreambuf_iterator<char>{}};
    else
        record += "no-session";

    fs::path const draft = folder / (std::to_string(::getpid()) + ".draft");
    {
        std::ofstream out{draft, std::ios::binary};
        out << record;
        if (!out.flush())
            return 3;
    }
    fs::rename(draft, folder / (std::to_string(::getpid()) + ".record"), error);
    return error ? 4 : 0;
}
