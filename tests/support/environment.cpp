/*
 * Gives tests an environment variable that reverts at scope exit, and scratch folders that are
 * created under a fresh name and later removed even if a test took rights away. Creation failures
 * throw, while removal ignores filesystem errors.
 */
#include "support/environment.h"

#include <random>
#include <stdexcept>
#include <utility>

namespace test_support {

namespace fs = std::filesystem;

// m_old reads m_name, so m_name must be declared first in the class; the old value is saved before
// the body overwrites it.
ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> const& value)
    : m_name(std::move(name)), m_old(environment(m_name)) {
    set_environment(m_name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    set_environment(m_name, m_old);
}

fs::path make_temporary_folder(std::string_view stem) {
    static char const DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    // The bounds are inclusive: 36 characters plus the terminator make sizeof 37, so indexes run
    // from 0 to 35.
    std::uniform_int_distribution<std::size_t> pick{0, sizeof DIGITS - 2};
    fs::path const parent = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name{stem};
        name += '-';
        for (int i = 0; i < 10; ++i)
            name += DIGITS[pick(device)];
        std::error_code error;
        // An existing directory gives false with no error, which leads to another random name.
        if (fs::create_directory(parent / name, error))
            return fs::canonical(parent / name);
        if (error)
            throw std::runtime_error("cannot make a temporary folder in " + parent.string() + ": " + error.message());
    }
    throw std::runtime_error("cannot find a free temporary folder name in " + parent.string());
}

void remove_folder(fs::path const& folder) {
    if (folder.empty())
        return;
    std::error_code ignored;
    // A folder without write or search rights keeps its entries; links are not followed out.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    // The iterator opens a subfolder on increment, after the body has restored its rights.
    for (auto it = fs::recursive_directory_iterator{folder, fs::directory_options::skip_permission_denied, ignored};
         it != fs::recursive_directory_iterator{}; it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(folder, ignored);
}

} // namespace test_support
