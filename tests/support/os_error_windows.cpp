/*
 * Compares a text exactly when no Windows code is expected, and otherwise checks only its shape
 * and code, since the message wording may vary.
 */
#include "support/os_error.h"

namespace test_support {

::testing::AssertionResult is_error(std::string const& actual, ExpectedError const& expected) {
    if (expected.windows_codes.empty()) {
        if (actual == expected.linux_text)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "\"" << actual << "\" is not \"" << expected.linux_text << "\"";
    }
    std::string suffixes;
    for (unsigned long const code : expected.windows_codes) {
        std::string const suffix = " (os error " + std::to_string(code) + ")";
        // The text must be longer than the suffix, so for code 3 "Not found. (os error 3)" passes
        // but " (os error 3)" alone does not.
        bool const has_form = actual.size() > suffix.size() && actual.ends_with(suffix) &&
                              actual.find_first_of("\r\n") == std::string::npos && actual.front() != ' ';
        if (has_form)
            return ::testing::AssertionSuccess();
        // Collects the rejected endings for the failure message, joined by "or".
        suffixes += (suffixes.empty() ? "\"" : " or \"") + suffix + "\"";
    }
    return ::testing::AssertionFailure() << "\"" << actual << "\" is not a system text ending in " << suffixes;
}

} // namespace test_support
