#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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
    ExpectedError(std::string_view text, unsigned long code) : linux_text(text), windows_codes{code} {}
    // Where Wine answers with another code than Windows does, both are named.
    ExpectedError(std::string_view text, std::initializer_list<unsigned long> codes)
        : linux_text(text), windows_codes(codes) {}

    // A copy, so that a row built from a passing string stays whole.
    std::string linux_text;                   // e.g. "No such file or directory (os error 2)"
    std::vector<unsigned long> windows_codes; // e.g. 3 (ERROR_PATH_NOT_FOUND); none for the launcher's texts
};

// Linux: the text is exactly `linux_text`. Windows: for a text from the system, it has the form
// "<message> (os error N)" with one of the codes; the launcher's own texts are compared exactly.
::testing::AssertionResult is_error(std::string const& actual, ExpectedError const& expected);

} // namespace test_support
