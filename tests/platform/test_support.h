#pragma once

#include "support/environment.h"
#include "support/user_folders.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Every platform test runs inside the temporary user folders of the run (HOME, the XDG folders,
// TMPDIR, and TMP and TEMP on Windows), which the suite's main makes, and without a session bus,
// so that no test touches the real user's files or keyring.
namespace platform_test {

using test_support::ScopedEnvironment;

// The temporary folder that holds every test's files.
std::filesystem::path const& root();

// A fresh, empty folder under root() for one test.
std::filesystem::path fresh_folder(std::string const& name);

// The names in `folder`, sorted.
std::vector<std::string> names_in(std::filesystem::path const& folder);

// The session bus of the private keyring run, when there is one (see with_keyring.sh).
std::optional<std::string> const& keyring_bus();

} // namespace platform_test
