#include "platform/platform.h"

#include "common/identity.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

std::string os_error_text(int code) {
    char buffer[256];
    // The GNU strerror_r answers a pointer that may or may not be the buffer.
    char const* message = strerror_r(code, buffer, sizeof buffer);
    return std::string{message} + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
    return os_error_text(errno);
}

std::string os_error_text(std::error_code const& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

namespace {

// An absolute path from an environment variable; relative values are ignored, as the XDG base
// directory rules ask.
std::optional<fs::path> absolute_from_environment(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    fs::path path{value};
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

Error last_error() {
    return Error{last_os_error_text()};
}

int open_retrying(char const* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

Result<void> write_all_to(int fd, char const* data, std::size_t size) {
    while (size > 0) {
        ssize_t const written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

mode_t creation_mode(Access access) {
    return access == Access::OwnerOnly ? 0600 : 0666;
}

// A file that already existed keeps its mode through O_TRUNC, so a token file that was once
// readable by others is narrowed explicitly.
Result<void> narrow_access(int fd, Access access) {
    if (access != Access::OwnerOnly)
        return {};
    if (::fchmod(fd, 0600) != 0)
        return last_error();
    return {};
}

} // namespace

Result<fs::path> local_data_folder() {
    if (auto data_home = absolute_from_environment("XDG_DATA_HOME"))
        return *data_home;
    if (auto home = absolute_from_environment("HOME"))
        return *home / ".local" / "share";
    return Error{std::string{UNKNOWN_PATH}};
}

Result<fs::path> private_temp_folder() {
    // $XDG_RUNTIME_DIR is RAM-backed with a small quota, which cannot hold a build archive of a
    // gigabyte, so the private folder lives under the ordinary temporary folder instead.
    fs::path base = absolute_from_environment("TMPDIR").value_or(fs::path{"/tmp"});
    fs::path folder = base / (std::string{common::APPLICATION_ID} + "-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return last_error();
    // Someone else may have made the name first: only a real folder of ours, closed to others, will do.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0)
        return last_error();
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return Error{os_error_text(EACCES)};
    if ((status.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return last_error();
    return folder;
}

Result<void> create_directories(fs::path const& folder) {
    fs::path current;
    for (auto const& component : folder) {
        current /= component;
        if (component == current.root_path() || component.empty())
            continue;
        if (::mkdir(current.c_str(), 0777) == 0)
            continue;
        int const error = errno;
        if (error == EEXIST) {
            struct stat status {};
            if (::stat(current.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                continue;
        }
        return Error{os_error_text(error)};
    }
    return {};
}

Result<void> query_attributes(fs::path const& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return last_error();
    return {};
}

Result<std::string> read_file(fs::path const& path) {
    auto file = File::open_for_reading(path);
    if (!file)
        return Error{file.error()};
    std::string bytes;
    std::uint64_t offset = 0;
    auto size = file->size();
    if (size)
        bytes.reserve(static_cast<std::size_t>(*size));
    char buffer[16384];
    for (;;) {
        auto count = file->read_at(offset, std::as_writable_bytes(std::span{buffer}));
        if (!count)
            return Error{count.error()};
        if (*count == 0)
            break;
        bytes.append(buffer, *count);
        offset += *count;
    }
    return bytes;
}

Result<void> write_file(fs::path const& path, std::string_view bytes, Access access) {
    auto file = File::create_for_writing(path, access);
    if (!file)
        return Error{file.error()};
    if (auto written = file->write_all(std::as_bytes(std::span{bytes.data(), bytes.size()})); !written)
        return written;
    return file->close();
}

Result<void> remove_file(fs::path const& path) {
    if (::unlink(path.c_str()) != 0)
        return last_error();
    return {};
}

Result<File> File::open_for_reading(fs::path const& path, Links links) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (links == Links::DoNotFollow)
        flags |= O_NOFOLLOW;
    int const fd = open_retrying(path.c_str(), flags, 0);
    if (fd < 0)
        return last_error();
    return File{fd};
}

Result<File> File::create_for_writing(fs::path const& path, Access access, Links links) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (links == Links::DoNotFollow)
        flags |= O_NOFOLLOW;
    int const fd = open_retrying(path.c_str(), flags, creation_mode(access));
    if (fd < 0)
        return last_error();
    File file{fd};
    if (auto narrowed = narrow_access(fd, access); !narrowed)
        return Error{narrowed.error()};
    return file;
}

File::File(File&& other) noexcept : m_handle(other.m_handle) {
    other.m_handle = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (m_handle >= 0)
            ::close(static_cast<int>(m_handle));
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

File::~File() {
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
    for (;;) {
        ssize_t const count =
            ::pread(static_cast<int>(m_handle), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return last_error();
    }
}

Result<std::uint64_t> File::size() const {
    struct stat status {};
    if (::fstat(static_cast<int>(m_handle), &status) != 0)
        return last_error();
    return static_cast<std::uint64_t>(status.st_size);
}

Result<void> File::write_all(std::span<std::byte const> bytes) {
    return write_all_to(static_cast<int>(m_handle), reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

Result<void> File::add_execute_permission(std::uint32_t unix_mode) {
    if ((unix_mode & 0111) == 0)
        return {};
    struct stat status {};
    if (::fstat(static_cast<int>(m_handle), &status) != 0)
        return last_error();
    // Execute is granted only to the classes that may read the file, so the user's umask, which
    // already shaped the read bits, still holds.
    mode_t const execute = static_cast<mode_t>(unix_mode & 0111) & ((status.st_mode & 0444) >> 2);
    if (::fchmod(static_cast<int>(m_handle), (status.st_mode & 07777) | execute) != 0)
        return last_error();
    return {};
}

Result<void> File::close() {
    int const fd = static_cast<int>(m_handle);
    m_handle = -1;
    // Linux closes the descriptor even when close() reports EINTR, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR)
        return last_error();
    return {};
}

namespace {

// Protected bytes: a format tag, the nonce, then the authenticated ciphertext.
constexpr std::string_view PROTECTED_TAG = "TWP1";
constexpr std::string_view KEY_FILE_NAME = "data-protection.key";
constexpr std::string_view DAMAGED_DATA = "The data is invalid. (os error 13)";

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

Result<fs::path> key_folder() {
    std::optional<fs::path> config = absolute_from_environment("XDG_CONFIG_HOME");
    if (!config) {
        auto home = absolute_from_environment("HOME");
        if (!home)
            return Error{std::string{UNKNOWN_PATH}};
        config = *home / ".config";
    }
    return *config / std::string{common::APPLICATION_ID};
}

// The per-user key lives in a file only the user can read. A new key is written under a
// temporary name and linked into place, so two launchers starting together agree on one key.
Result<Key> user_key() {
    if (sodium_init() < 0)
        return Error{os_error_text(EIO)};
    auto folder = key_folder();
    if (!folder)
        return Error{folder.error()};
    fs::path const key_path = *folder / std::string{KEY_FILE_NAME};
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat status {};
        if (::stat(key_path.c_str(), &status) == 0) {
            auto bytes = read_file(key_path);
            if (!bytes)
                return Error{bytes.error()};
            Key key{};
            if (bytes->size() != key.size())
                return Error{std::string{DAMAGED_DATA}};
            std::memcpy(key.data(), bytes->data(), key.size());
            sodium_memzero(bytes->data(), bytes->size());
            return key;
        }
        if (errno != ENOENT)
            return last_error();
        if (auto created = platform::create_directories(*folder); !created)
            return Error{created.error()};
        Key key{};
        randombytes_buf(key.data(), key.size());
        fs::path const draft = *folder / (std::string{KEY_FILE_NAME} + "." + std::to_string(::getpid()));
        auto written = write_file(draft, std::string_view{reinterpret_cast<char const*>(key.data()), key.size()},
                                  Access::OwnerOnly);
        if (!written)
            return Error{written.error()};
        int const linked = ::link(draft.c_str(), key_path.c_str());
        int const link_error = errno;
        ::unlink(draft.c_str());
        if (linked == 0)
            return key;
        if (link_error != EEXIST)
            return Error{os_error_text(link_error)};
    }
    return Error{os_error_text(EEXIST)};
}

} // namespace

Result<std::vector<std::uint8_t>> protect_data(std::span<std::uint8_t const> plain) {
    auto key = user_key();
    if (!key)
        return Error{key.error()};
    std::vector<std::uint8_t> out(PROTECTED_TAG.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                  plain.size());
    std::memcpy(out.data(), PROTECTED_TAG.data(), PROTECTED_TAG.size());
    unsigned char* nonce = out.data() + PROTECTED_TAG.size();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), nonce, key->data());
    sodium_memzero(key->data(), key->size());
    return out;
}

Result<std::vector<std::uint8_t>> unprotect_data(std::span<std::uint8_t const> protected_bytes) {
    constexpr std::size_t overhead = PROTECTED_TAG.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (protected_bytes.size() < overhead ||
        std::memcmp(protected_bytes.data(), PROTECTED_TAG.data(), PROTECTED_TAG.size()) != 0)
        return Error{std::string{DAMAGED_DATA}};
    auto key = user_key();
    if (!key)
        return Error{key.error()};
    unsigned char const* nonce = protected_bytes.data() + PROTECTED_TAG.size();
    std::vector<std::uint8_t> plain(protected_bytes.size() - overhead);
    int const opened = crypto_secretbox_open_easy(
        plain.data(), nonce + crypto_secretbox_NONCEBYTES,
        protected_bytes.size() - PROTECTED_TAG.size() - crypto_secretbox_NONCEBYTES, nonce, key->data());
    sodium_memzero(key->data(), key->size());
    if (opened != 0)
        return Error{std::string{DAMAGED_DATA}};
    return plain;
}

Result<void> start_process(fs::path const& executable, fs::path const& working_folder) {
    // The game is started through an intermediate child that exits at once, so the game is
    // adopted by init and never lingers as our zombie, and nobody has to wait for it. A
    // close-on-exec pipe carries the errno of a failed chdir or exec back to us.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return last_error();
    std::string const path = executable.string();
    std::string const folder = working_folder.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};

    pid_t const middle = ::fork();
    if (middle < 0) {
        int const error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Error{os_error_text(error)};
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here on: the launcher has other threads.
        ::close(report[0]);
        pid_t const game = ::fork();
        if (game < 0) {
            int const error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(1);
        }
        if (game > 0)
            ::_exit(0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            ::sigaction(signal_number, &default_action, nullptr);
        if (::chdir(folder.c_str()) == 0)
            ::execve(path.c_str(), argv, environ);
        int const error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int child_error = 0;
    ssize_t count;
    do {
        count = ::read(report[0], &child_error, sizeof child_error);
    } while (count < 0 && errno == EINTR);
    ::close(report[0]);
    if (count == static_cast<ssize_t>(sizeof child_error))
        return Error{os_error_text(child_error)};
    return {};
}

} // namespace platform
