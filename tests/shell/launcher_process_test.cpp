// The launcher process from outside: its window on the X display, closing it while a command
// runs, and a start without a display. Runs the test launcher (the shipped start-up and shutdown
// with a test page) and, when it is built, the shipped launcher.
#include "support/user_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Xlib defines macros such as None and Bool that clash with GoogleTest's names, so it comes after.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using ::testing::HasSubstr;

struct Child {
    pid_t pid = -1;
    int out = -1; // the child's stdout
    int err = -1; // the child's stderr
};

// Starts `program` with this process's environment, whose HOME and XDG folders the caller points
// at folders of its own, without any display unless `with_display`.
Child start(std::string const& program, bool with_display) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view const variable = *entry;
        bool const is_display = variable.starts_with("DISPLAY=") || variable.starts_with("WAYLAND_DISPLAY=");
        if (!is_display || (with_display && variable.starts_with("DISPLAY=")))
            variables.emplace_back(variable);
    }
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    Child child;
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    EXPECT_EQ(posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

// Reads until `text` has arrived on `fd` or the deadline passes; answers everything read.
std::string read_until(int fd, std::string_view text, std::chrono::seconds deadline) {
    std::string received;
    auto const end = std::chrono::steady_clock::now() + deadline;
    while (received.find(text) == std::string::npos) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        auto const got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

// The exit status once the process has ended, or nothing when it is still running at the
// deadline (it is then killed).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds deadline) {
    auto ended = std::async(std::launch::async, [pid] {
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    });
    if (ended.wait_for(deadline) != std::future_status::ready) {
        kill(pid, SIGKILL);
        ended.wait();
        return std::nullopt;
    }
    int const status = ended.get();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// The top-level window that the process `pid` put on the display.
Window find_window_of(Display* display, pid_t pid) {
    Atom const pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &value) == Success &&
            value) {
            // GTK also gives its hidden client-leader window the process id; the launcher's
            // window is the one on screen.
            XWindowAttributes attributes{};
            if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid &&
                XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                found = children[i];
            XFree(value);
        }
    }
    if (children)
        XFree(children);
    return found;
}

TEST(LauncherProcess, ClosingTheWindowDuringACommandEndsTheProcessAtOnceWithStatusZero) {
    std::unique_ptr<Display, DisplayCloser> const display(XOpenDisplay(nullptr));
    ASSERT_NE(display, nullptr) << "the test needs an X display (it runs under xvfb-run)";
    test_support::TemporaryUserFolders const folders;
    Child const child = start(TEST_LAUNCHER, true);
    ASSERT_THAT(read_until(child.out, "hang-started\n", std::chrono::seconds(60)), HasSubstr("hang-started"));

    XSync(display.get(), False);
    Window const window = find_window_of(display.get(), child.pid);
    ASSERT_NE(window, 0u);

    // The window is the fixed 420 x 620 client area the launcher asks for.
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display.get(), window, &attributes));
    EXPECT_EQ(attributes.width, 420);
    EXPECT_EQ(attributes.height, 620);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display.get(), window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_TRUE(hints.flags & PMaxSize);
    EXPECT_EQ(hints.min_width, 420);
    EXPECT_EQ(hints.max_width, 420);
    EXPECT_EQ(hints.min_height, 620);
    EXPECT_EQ(hints.max_height, 620);
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(display.get(), window, &name));
    EXPECT_STREQ(name, "Tidewell Launcher");
    XFree(name);

    // What a window manager sends for the close button or Alt+F4.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), window, False, NoEventMask, &close);
    XFlush(display.get());

    // A process that joined the blocked command would never end; the deadline only bounds the test.
    EXPECT_EQ(wait_for_exit(child.pid, std::chrono::seconds(30)), std::optional<int>(0));
    ::close(child.out);
    ::close(child.err);
}

TEST(LauncherProcess, StartWithoutADisplayFailsWithStatus101AndOneLine) {
    std::vector<std::string> programs = {TEST_LAUNCHER};
#ifdef SHIPPED_LAUNCHER
    programs.push_back(SHIPPED_LAUNCHER);
#endif
    for (auto const& program : programs) {
        SCOPED_TRACE(program);
        test_support::TemporaryUserFolders const folders;
        Child const child = start(program, false);
        // Everything it writes, up to the end of the stream when it exits.
        std::string const errors = read_until(child.err, "\x01", std::chrono::seconds(60));
        EXPECT_EQ(wait_for_exit(child.pid, std::chrono::seconds(60)), std::optional<int>(101));
        EXPECT_EQ(errors, "error while running tidewell launcher application: cannot open display\n");
        ::close(child.out);
        ::close(child.err);
    }
}

} // namespace
