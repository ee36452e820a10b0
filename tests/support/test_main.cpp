// The main of every test program: the whole run happens inside temporary user folders, so that
// not even a test that makes none of its own can reach the real user's files.
#include "support/user_folders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <optional>

namespace {

test_support::TemporaryUserFolders const* g_folders_of_the_run = nullptr;

} // namespace

namespace test_support {

TemporaryUserFolders const& folders_of_the_run() {
    return *g_folders_of_the_run;
}

} // namespace test_support

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::optional<test_support::TemporaryUserFolders> folders;
    try {
        folders.emplace();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    g_folders_of_the_run = &*folders;
    return RUN_ALL_TESTS();
}
