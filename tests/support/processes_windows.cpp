/*
 * Gives fixed answers where Windows has nothing to show, compares paths without regard to
 * separator style, and watches a folder through a change notification handle. The handle must be
 * armed again after each signal, which wait() does.
 */
#include "support/processes.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

namespace test_support {

namespace fs = std::filesystem;

namespace {

fs::path from_utf8(std::string const& text) {
    // Going through char8_t makes the path read the bytes as UTF-8; a plain string would be read
    // in the system's code page.
    return fs::path{std::u8string{text.begin(), text.end()}};
}

} // namespace

std::set<std::string> open_descriptors() {
    return {};
}

bool has_no_children() {
    return true;
}

std::array<std::string, 3> standard_stream_targets() {
    return {};
}

bool is_same_path(std::string const& reported, std::string const& expected) {
    // Normalising also removes "." and resolves ".." by text alone, so "a/./b" equals "a\b"; the
    // disk is not consulted.
    return from_utf8(reported).lexically_normal() == from_utf8(expected).lexically_normal();
}

std::string with_native_separators(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

FolderWatch::FolderWatch(fs::path const& folder)
    : m_handle(reinterpret_cast<std::intptr_t>(::FindFirstChangeNotificationW(
          folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE))) {
    EXPECT_NE(reinterpret_cast<HANDLE>(m_handle), INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
}

FolderWatch::~FolderWatch() {
    if (reinterpret_cast<HANDLE>(m_handle) != INVALID_HANDLE_VALUE)
        ::FindCloseChangeNotification(reinterpret_cast<HANDLE>(m_handle));
}

// The wait is also cut short every 20 ms, so that a change the notification misses is still seen.
void FolderWatch::wait(std::chrono::milliseconds limit) {
    HANDLE const handle = reinterpret_cast<HANDLE>(m_handle);
    // A limit of 500 becomes 20, so a return does not prove a change and callers must check their
    // condition again.
    DWORD const milliseconds = static_cast<DWORD>(std::min<long long>(limit.count(), 20));
    // Without the new request the handle would not report later changes. With an invalid handle
    // the code sleeps instead, so a caller's loop does not spin.
    if (handle != INVALID_HANDLE_VALUE && ::WaitForSingleObject(handle, milliseconds) == WAIT_OBJECT_0)
        ::FindNextChangeNotification(handle);
    else if (handle == INVALID_HANDLE_VALUE)
        ::Sleep(milliseconds);
}

} // namespace test_support
