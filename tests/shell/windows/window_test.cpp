// The launcher's Win32 window without its web view, under Wine: the same code the launcher opens
// its window with. Arguments after googletest's own: the DPI the system is set to and the client
// size expected at it, in physical pixels.
#include "shell/app.h"
#include "shell/app_icon.h"
#include "shell/window_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

unsigned g_dpi = 96;
int g_width = 0;
int g_height = 0;

class CountingEvents final : public shell::win32::WindowEvents {
public:
    void resized(int width, int height) override {
        last_width = width;
        last_height = height;
    }
    void moved() override { ++moves; }
    void activated() override { ++activations; }
    int last_width = 0;
    int last_height = 0;
    int moves = 0;
    int activations = 0;
};

// Pumps the window's messages until `done` holds or about five seconds have passed.
template <class Condition> bool pump_until(Condition done) {
    for (int tries = 0; tries < 250 && !done(); ++tries) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        shell::win32::pump_pending_messages();
    }
    return done();
}

class MainWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(shell::win32::initialize_windowing().has_value()); }

    void SetUp() override {
        auto window = shell::win32::create_main_window({"Tidewell Launcher", shell::WINDOW_WIDTH, shell::WINDOW_HEIGHT},
                                                       shell::application_icon_images(), events);
        ASSERT_TRUE(window.has_value()) << window.error();
        m_window = reinterpret_cast<HWND>(*window);
    }
    void TearDown() override {
        if (IsWindow(m_window))
            DestroyWindow(m_window);
        // Leaves no quit message behind for the next test.
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    CountingEvents events;
    HWND m_window = nullptr;
};

TEST_F(MainWindow, HasTheLogicalClientSizeAtTheSystemsDpi) {
    EXPECT_EQ(shell::win32::dpi_for_window(m_window), g_dpi);
    RECT client{};
    ASSERT_TRUE(GetClientRect(m_window, &client));
    EXPECT_EQ(client.right - client.left, g_width);
    EXPECT_EQ(client.bottom - client.top, g_height);
    // The web view is told the same size.
    EXPECT_EQ(events.last_width, g_width);
    EXPECT_EQ(events.last_height, g_height);
}

TEST_F(MainWindow, IsCentredOnTheWorkArea) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(m_window, MONITOR_DEFAULTTOPRIMARY), &monitor));
    RECT frame{};
    ASSERT_TRUE(GetWindowRect(m_window, &frame));
    RECT const& work = monitor.rcWork;
    // Odd differences leave one pixel more on one side.
    EXPECT_LE(std::abs((frame.left - work.left) - (work.right - frame.right)), 1);
    EXPECT_LE(std::abs((frame.top - work.top) - (work.bottom - frame.bottom)), 1);
}

TEST_F(MainWindow, CannotBeResizedButKeepsItsButtons) {
    auto const style = static_cast<DWORD>(GetWindowLongPtrW(m_window, GWL_STYLE));
    EXPECT_EQ(style & WS_THICKFRAME, 0u);
    EXPECT_NE(style & WS_CAPTION, 0u);
    EXPECT_NE(style & WS_SYSMENU, 0u);
    EXPECT_NE(style & WS_MINIMIZEBOX, 0u);
    EXPECT_NE(style & WS_MAXIMIZEBOX, 0u);
    EXPECT_NE(style & WS_VISIBLE, 0u);
    EXPECT_EQ(style & (WS_MAXIMIZE | WS_MINIMIZE), 0u);
    auto const ex_style = static_cast<DWORD>(GetWindowLongPtrW(m_window, GWL_EXSTYLE));
    EXPECT_EQ(ex_style & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED), 0u);
    // Where the pointer meets the frame, the system offers no sizing edge.
    RECT frame{};
    ASSERT_TRUE(GetWindowRect(m_window, &frame));
    LRESULT const edge =
        SendMessageW(m_window, WM_NCHITTEST, 0, MAKELPARAM(frame.right - 1, (frame.top + frame.bottom) / 2));
    EXPECT_NE(edge, HTRIGHT);
    EXPECT_NE(edge, HTBOTTOMRIGHT);
}

TEST_F(MainWindow, HasTheTitleAndTheSixteenPixelIcon) {
    wchar_t title[64] = {};
    GetWindowTextW(m_window, title, 64);
    EXPECT_EQ(std::wstring{title}, L"Tidewell Launcher");
    auto const icon = reinterpret_cast<HICON>(SendMessageW(m_window, WM_GETICON, ICON_SMALL, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP colour{};
    ASSERT_NE(info.hbmColor, nullptr);
    GetObjectW(info.hbmColor, sizeof(colour), &colour);
    EXPECT_EQ(colour.bmWidth, 16);
    EXPECT_EQ(colour.bmHeight, 16);
    EXPECT_EQ(colour.bmBitsPixel, 32);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
}

// Replies and progress events are posted from the runtime's workers; the page may only be
// touched on the window's thread, and every event is its own delivery, in order.
TEST_F(MainWindow, TasksFromOtherThreadsRunOnTheWindowsThreadInTheirOrder) {
    struct Posting {
        HWND window;
        std::vector<std::pair<int, DWORD>>* ran;
    };
    std::vector<std::pair<int, DWORD>> ran;
    Posting posting{m_window, &ran};
    HANDLE const thread = CreateThread(
        nullptr, 0,
        [](void* data) -> DWORD {
            auto* what = static_cast<Posting*>(data);
            for (int i = 0; i < 3; ++i)
                shell::win32::post_task(what->window,
                                        [ran = what->ran, i] { ran->emplace_back(i, GetCurrentThreadId()); });
            return 0;
        },
        &posting, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    shell::win32::pump_pending_messages();
    ASSERT_EQ(ran.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ran[i].first, i);
        EXPECT_EQ(ran[i].second, GetCurrentThreadId());
    }
}

// The hand-off that comes within a frame of the last one waits for the rest of that frame.
TEST_F(MainWindow, ADelayedTaskWaitsForItsTimeWhileOthersRunAtOnce) {
    std::vector<std::string> ran;
    ULONGLONG const posted = GetTickCount64();
    ULONGLONG delayed_at = 0;
    shell::win32::post_task(
        m_window,
        [&] {
            ran.push_back("delayed");
            delayed_at = GetTickCount64();
        },
        std::chrono::milliseconds{1500});
    shell::win32::post_task(m_window, [&] { ran.push_back("now"); });
    shell::win32::pump_pending_messages();
    EXPECT_EQ(ran, std::vector<std::string>{"now"});
    ASSERT_TRUE(pump_until([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran.back(), "delayed");
    // The tick count moves in steps of the system timer (about 16 ms).
    EXPECT_GE(delayed_at - posted, 1500u - 16u);
}

TEST_F(MainWindow, TasksStillWaitingWhenTheWindowGoesAreDestroyedUnrun) {
    auto const owned = std::make_shared<int>(0);
    bool ran = false;
    shell::win32::post_task(
        m_window, [&ran, owned] { ran = true; }, std::chrono::milliseconds{60000});
    shell::win32::post_task(m_window, [&ran, owned] { ran = true; });
    EXPECT_EQ(owned.use_count(), 3);
    DestroyWindow(m_window);
    shell::win32::pump_pending_messages();
    EXPECT_FALSE(ran);
    EXPECT_EQ(owned.use_count(), 1);
}

// The web view places its pop-ups (an input's suggestion list) where it last heard the window was.
TEST_F(MainWindow, MovingItTellsTheOwner) {
    events.moves = 0;
    RECT frame{};
    ASSERT_TRUE(GetWindowRect(m_window, &frame));
    SetWindowPos(m_window, nullptr, frame.left + 40, frame.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    shell::win32::pump_pending_messages();
    EXPECT_GE(events.moves, 1);
}

// Alt+Tab back to the launcher: the owner hands the keyboard focus on to the web view.
TEST_F(MainWindow, BeingActivatedAgainTellsTheOwner) {
    HWND const other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                       nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(other, nullptr);
    SetActiveWindow(other);
    shell::win32::pump_pending_messages();
    events.activations = 0;
    SetActiveWindow(m_window);
    shell::win32::pump_pending_messages();
    EXPECT_GE(events.activations, 1);
    EXPECT_EQ(GetActiveWindow(), m_window);
    DestroyWindow(other);
}

TEST_F(MainWindow, ClosingItEndsTheMessageLoop) {
    PostMessageW(m_window, WM_CLOSE, 0, 0);
    shell::win32::run_message_loop();
    EXPECT_FALSE(IsWindow(m_window));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: shell_window_test DPI CLIENT-WIDTH CLIENT-HEIGHT\n");
        return 2;
    }
    g_dpi = static_cast<unsigned>(std::atoi(argv[1]));
    g_width = std::atoi(argv[2]);
    g_height = std::atoi(argv[3]);
    return RUN_ALL_TESTS();
}
