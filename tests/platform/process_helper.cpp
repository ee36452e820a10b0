// Stands in for the game in the process-start tests: reports how it was started into the FIFO
// named by $PLATFORM_HELPER_REPORT, one "key=value" line each, and exits.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

// readlink writes no closing null, so the string is built from the returned length.
std::string link_target(char const* path) {
    char buffer[PATH_MAX];
    ssize_t const length = ::readlink(path, buffer, sizeof buffer);
    return length < 0 ? std::string{"(none)"} : std::string(buffer, static_cast<std::size_t>(length));
}

} // namespace

// The descriptors the program was started with, before it opens any of its own.
std::string open_descriptors() {
    std::string list;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return "(unknown)";
    int const own = ::dirfd(folder);
    while (dirent* entry = ::readdir(folder)) {
        // Skips "." and "..", and the descriptor opendir itself holds, which shows up in the
        // listing too.
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        // The comma goes before each entry but the first, giving "0,1,2".
        list += list.empty() ? "" : ",";
        list += entry->d_name;
    }
    ::closedir(folder);
    return list;
}

int main(int argc, char** argv) {
    // Must come first: the report's own descriptor would otherwise be in the list.
    std::string const descriptors = open_descriptors();
    char const* report_path = std::getenv("PLATFORM_HELPER_REPORT");
    if (report_path == nullptr)
        return 2;
    // Opening a FIFO for writing waits until a reader has it open.
    std::FILE* report = std::fopen(report_path, "w");
    if (report == nullptr)
        return 3;
    char cwd[PATH_MAX];
    std::fprintf(report, "cwd=%s\n", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "(unknown)");
    std::fprintf(report, "argc=%d\n", argc);
    for (int i = 0; i < argc; ++i)
        std::fprintf(report, "argv%d=%s\n", i, argv[i]);
    char const* marker = std::getenv("PLATFORM_HELPER_MARKER");
    std::fprintf(report, "marker=%s\n", marker != nullptr ? marker : "(unset)");
    std::fprintf(report, "pid=%ld\n", static_cast<long>(::getpid()));
    std::fprintf(report, "stdout=%s\n", link_target("/proc/self/fd/1").c_str());
    std::fprintf(report, "descriptors=%s\n", descriptors.c_str());
    std::fprintf(report, "stderr=%s\n", link_target("/proc/self/fd/2").c_str());
    // With a null new mask sigprocmask changes nothing and only reads the mask this program was
    // started with. The same goes for the null action given to sigaction below.
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    std::fprintf(report, "sigusr1_blocked=%d\n", ::sigismember(&blocked, SIGUSR1));
    struct sigaction pipe_action {};
    ::sigaction(SIGPIPE, nullptr, &pipe_action);
    std::fprintf(report, "sigpipe_default=%d\n", pipe_action.sa_handler == SIG_DFL ? 1 : 0);
    // fclose writes out what is still buffered, so a failed write can first show here. On a FIFO,
    // closing is also what gives the reader its end of file.
    return std::fclose(report) == 0 ? 0 : 4;
}
