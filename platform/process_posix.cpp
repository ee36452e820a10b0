#include "platform/process.h"

#include "platform/descriptors_posix.h"
#include "platform/errors.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

Result<void> start_process(fs::path const& executable, fs::path const& working_folder) {
    // The game is started through an intermediate child that exits at once, so the game is
    // adopted by init and never lingers as our zombie, and nobody has to wait for it. A
    // close-on-exec pipe carries the errno of a failed chdir or exec back to us.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return last_os_error();
    std::string const path = executable.string();
    std::string const folder = working_folder.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};

    pid_t const middle = ::fork();
    if (middle < 0) {
        int const error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return os_error(error);
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here on: the launcher has other threads.
        ::close(report[0]);
        pid_t const game = ::fork();
        if (game < 0) {
            int const error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(1);
        }
        if (game > 0)
            ::_exit(0);
        // The game gets the standard streams and nothing else of ours (sockets, /dev/urandom,
        // files under /proc, the other end of a pipe). Marking every other descriptor
        // close-on-exec keeps the report pipe working until the exec itself.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            // Kernels before 5.11 lack the flag: walk the descriptor table instead.
            long const limit = ::sysconf(_SC_OPEN_MAX);
            for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            ::sigaction(signal_number, &default_action, nullptr);
        if (::chdir(folder.c_str()) == 0)
            ::execve(path.c_str(), argv, environ);
        int const error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int child_error = 0;
    ssize_t const count = read_retrying(report[0], &child_error, sizeof child_error);
    ::close(report[0]);
    if (count == static_cast<ssize_t>(sizeof child_error))
        return os_error(child_error);
    return {};
}

} // namespace platform
