/*
 * Reads descriptors and standard streams from /proc, asks the kernel about children, and watches a
 * folder through inotify. Paths need no conversion here, so they are compared and returned
 * unchanged.
 */
#include "support/processes.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

namespace fs = std::filesystem;

namespace {

std::string link_target(fs::path const& link) {
    std::error_code error;
    fs::path const target = fs::read_symlink(link, error);
    // A missing /proc entry means the descriptor is not open, so the failed read is an answer and
    // not an error.
    return error ? "closed" : target.string();
}

} // namespace

std::set<std::string> open_descriptors() {
    std::set<std::string> names;
    // The iterator's own descriptor for this folder is open during the walk and is listed too.
    for (auto const& entry : fs::directory_iterator{"/proc/self/fd"})
        names.insert(entry.path().filename().string() + " -> " + link_target(entry.path()));
    return names;
}

bool has_no_children() {
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped by its owner, and WNOHANG keeps a running one
    // from blocking the test. With either kind of child the call returns 0; only ECHILD proves
    // there is none.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

std::array<std::string, 3> standard_stream_targets() {
    std::array<std::string, 3> targets;
    for (std::size_t fd = 0; fd < targets.size(); ++fd)
        targets[fd] = link_target("/proc/self/fd/" + std::to_string(fd));
    return targets;
}

bool is_same_path(std::string const& reported, std::string const& expected) {
    return reported == expected;
}

std::string with_native_separators(std::string path) {
    return path;
}

FolderWatch::FolderWatch(fs::path const& folder) : m_handle(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(m_handle, 0);
    EXPECT_GE(::inotify_add_watch(static_cast<int>(m_handle), folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
}

FolderWatch::~FolderWatch() {
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
}

void FolderWatch::wait(std::chrono::milliseconds limit) {
    // Events queued since the last call make poll return at once, so a change between two waits is
    // not lost.
    pollfd descriptor{static_cast<int>(m_handle), POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(limit.count()));
    char events[4096];
    // Empties the queue so that the next wait blocks for something new; the loop ends because the
    // descriptor is non-blocking.
    while (::read(static_cast<int>(m_handle), events, sizeof events) > 0) {
    }
}

} // namespace test_support
