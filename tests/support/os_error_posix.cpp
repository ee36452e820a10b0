/*
 * Compares the texts exactly; the expected Windows codes play no part, and a mismatch shows both
 * texts.
 */
#include "support/os_error.h"

namespace test_support {

::testing::AssertionResult is_error(std::string const& actual, ExpectedError const& expected) {
    if (actual == expected.linux_text)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << actual << "\" is not \"" << expected.linux_text << "\"";
}

} // namespace test_support
