// Plays Mistvale.exe in the launch tests: it writes down how it was started (process id, working
// folder, arguments, standard streams and the session.json it found there) into the folder named
// by MISTVALE_STAND_IN_RECORDS, then exits. The record appears under its final name in one step,
// so a reader never sees half of it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    char const* folder = std::getenv("MISTVALE_STAND_IN_RECORDS");
    if (folder == nullptr)
        return 2;
    std::string record = "pid=" + std::to_string(::getpid()) + "\n";
    std::error_code error;
    record += "cwd=" + fs::current_path(error).string() + "\n";
    for (int i = 0; i < argc; ++i)
        record += "arg=" + std::string{argv[i]} + "\n";
    for (int fd = 0; fd <= 2; ++fd) {
        fs::path const target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        record += "fd" + std::to_string(fd) + "=" + (error ? std::string{"closed"} : target.string()) + "\n";
    }
    std::ifstream session{"session.json", std::ios::binary};
    if (session)
        record += "session=" + std::string{std::istreambuf_iterator<char>{session}, std::istreambuf_iterator<char>{}};
    else
        record += "no-session";

    fs::path const draft = fs::path{folder} / (std::to_string(::getpid()) + ".draft");
    {
        std::ofstream out{draft, std::ios::binary};
        out << record;
        if (!out.flush())
            return 3;
    }
    fs::rename(draft, fs::path{folder} / (std::to_string(::getpid()) + ".record"), error);
    return error ? 4 : 0;
}
