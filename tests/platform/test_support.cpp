#include "test_support.h"

#include "platform/platform.h"
#include "support/user_folders.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform_test {

namespace {

// Only the Secret Service tests get a bus, and only the private one of with_keyring.sh; every
// other test runs with none, so that no test reaches the user's keyring.
class NoSessionBus final : public ::testing::Environment {
public:
    void SetUp() override {
        if (auto bus = test_support::environment("PLATFORM_TEST_BUS"); bus && !bus->empty())
            s_keyring_bus = std::move(bus);
        test_support::set_environment("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    }

    static inline std::optional<std::string> s_keyring_bus;
};

[[maybe_unused]] ::testing::Environment* const NO_SESSION_BUS = ::testing::AddGlobalTestEnvironment(new NoSessionBus);

} // namespace

std::filesystem::path const& root() {
    return test_support::folders_of_the_run().root();
}

std::filesystem::path fresh_folder(std::string const& name) {
    static int counter = 0;
    auto folder = root() / "cases" / platform::path_from_text(name + "-" + std::to_string(++counter));
    std::filesystem::create_directories(folder);
    return folder;
}

std::vector<std::string> names_in(std::filesystem::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator{folder})
        names.push_back(platform::path_text(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> const& keyring_bus() {
    return NoSessionBus::s_keyring_bus;
}

} // namespace platform_test
