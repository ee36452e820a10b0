#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

// The system's own error texts differ per OS (and Wine's are neither Linux's nor Windows'). A test
// names the exact Linux text and, for a text from the system, the Windows error code; on Windows
// the text must then have the form "<the system's message> (os error N)" with that code. Texts of
// the launcher's own are the same everywhere.
namespace test_support {

struct ExpectedError {
    // A plain text converts: the launcher's own texts are the same on every OS.
    ExpectedError(char const* text) : linux_text(text) {}
    ExpectedError(std::string_view text) : linux_text(text) {}
    ExpectedError(std::string const& text) : linux_text(text) {}
    ExpectedError(std::string_view text, unsigned long code) : linux_text(text), windows_code(code) {}

    std::string_view linux_text;               // e.g. "No such file or directory (os error 2)"
    std::optional<unsigned long> windows_code; // e.g. 3 (ERROR_PATH_NOT_FOUND)
};

inline ::testing::AssertionResult is_error(std::string const& actual, ExpectedError const& expected) {
#ifdef _WIN32
    if (expected.windows_code) {
        std::string const suffix = " (os error " + std::to_string(*expected.windows_code) + ")";
        bool const has_form = actual.size() > suffix.size() && actual.ends_with(suffix) &&
                              actual.find_first_of("\r\n") == std::string::npos && actual.front() != ' ';
        if (has_form)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "\"" << actual << "\" is not a system text ending in \"" << suffix << "\"";
    }
#endif
    if (actual == expected.linux_text)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << actual << "\" is not \"" << expected.linux_text << "\"";
}

} // namespace test_support
