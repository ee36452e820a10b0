#include "platform/protection_keys_posix.h"

#include "common/identity.h"
#include "platform/descriptors_posix.h"
#include "platform/environment_posix.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// The key file: $XDG_CONFIG_HOME (else $HOME/.config)/<application id>/data-protection.key.
namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view KEY_FILE_NAME = "data-protection.key";

Result<fs::path> key_file_path() {
    auto config = user_folder("XDG_CONFIG_HOME", ".config");
    if (!config)
        return config;
    return *config / std::string{common::APPLICATION_ID} / std::string{KEY_FILE_NAME};
}

// What the key file's path holds. No key when there is no file, or when something else than a
// regular file stands there (a FIFO, a socket, a device, a folder): that holds no key, so nothing
// is lost when the next key takes its place.
struct StoredKey {
    std::optional<SecretKey> key;
    bool other_kind = false;
};

// The key in the file. A regular file of another size is damaged; it is never replaced, since
// blobs protected under it would be lost. The file is read as read_file reads the launcher's
// records, so that nothing in its place can make the caller wait: O_NONBLOCK keeps the open of a
// FIFO from waiting for a writer (the start-up read runs on the main thread), and only a regular
// file is read at all.
Result<StoredKey> read_key_file(fs::path const& path) {
    Descriptor const file{open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0)};
    if (!file.valid()) {
        if (errno == ENOENT)
            return StoredKey{};
        // A socket cannot be opened as a file at all.
        if (errno == ENXIO)
            return StoredKey{.key = std::nullopt, .other_kind = true};
        return last_os_error();
    }
    int const fd = static_cast<int>(file.get());
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return last_os_error();
    if (!S_ISREG(status.st_mode))
        return StoredKey{.key = std::nullopt, .other_kind = true};
    SecretKey key;
    std::size_t filled = 0;
    unsigned char extra = 0;
    for (;;) {
        // The last read asks for one byte past the key, to notice a longer file.
        bool const past_key = filled == SecretKey::SIZE;
        ssize_t const count =
            past_key ? read_retrying(fd, &extra, 1) : read_retrying(fd, key.data() + filled, SecretKey::SIZE - filled);
        if (count < 0)
            return last_os_error();
        if (count == 0)
            break;
        if (past_key)
            return os_error(DAMAGED_DATA_ERROR);
        filled += static_cast<std::size_t>(count);
    }
    if (filled != SecretKey::SIZE)
        return os_error(DAMAGED_DATA_ERROR);
    return StoredKey{.key = key};
}

} // namespace

// A new key is written under a temporary name and linked into place, so two launchers starting
// together agree on one key.
Result<SecretKey> key_file_key() {
    auto path = key_file_path();
    if (!path)
        return std::move(path).failure();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto existing = read_key_file(*path);
        if (!existing)
            return std::move(existing).failure();
        if (existing->key)
            return *existing->key;
        // unlink() leaves a folder in place (EISDIR), whose text the caller then gets.
        if (existing->other_kind && ::unlink(path->c_str()) != 0 && errno != ENOENT)
            return last_os_error();
        if (auto created = platform::create_directories(path->parent_path()); !created)
            return std::move(created).failure();
        SecretKey const key = random_key();
        fs::path const draft = path->parent_path() / (std::string{KEY_FILE_NAME} + "." + std::to_string(::getpid()));
        auto written = write_file(draft, std::string_view{reinterpret_cast<char const*>(key.data()), SecretKey::SIZE},
                                  Access::OwnerOnly);
        if (!written) {
            ::unlink(draft.c_str());
            return std::move(written).failure();
        }
        int const linked = ::link(draft.c_str(), path->c_str());
        int const link_error = errno;
        ::unlink(draft.c_str());
        if (linked == 0)
            return key;
        if (link_error != EEXIST)
            return os_error(link_error);
    }
    return os_error(EEXIST);
}

std::optional<SecretKey> existing_key_file_key() {
    auto path = key_file_path();
    if (!path)
        return std::nullopt;
    auto key = read_key_file(*path);
    if (!key)
        return std::nullopt;
    return key->key;
}

} // namespace platform
