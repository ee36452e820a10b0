#include "platform/platform.h"

#include "common/identity.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <linux/close_range.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

std::string path_text(fs::path const& path) {
    return path.string();
}

fs::path path_from_text(std::string_view text) {
    return fs::path{std::string{text}};
}

Result<std::vector<fs::path>> program_arguments(int argc, char** argv) {
    std::vector<fs::path> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return arguments;
}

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

// Closes a descriptor that is not handed out as a File.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : m_fd(fd) {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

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

// A rewritten file keeps the mode its old version had, as it did when files were emptied and
// written in place; a token file is 0600 whatever it was.
Result<void> keep_mode(int fd, fs::path const& path, Access access) {
    if (access == Access::OwnerOnly)
        return narrow_access(fd, access);
    struct stat old {};
    if (::lstat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
        return {};
    if (::fchmod(fd, old.st_mode & 0777) != 0)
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
    // A fixed name in the shared /tmp could be taken first by another user, which would stop
    // every update for good; the user's cache folder belongs to the user alone.
    std::optional<fs::path> cache = absolute_from_environment("XDG_CACHE_HOME");
    if (!cache) {
        auto home = absolute_from_environment("HOME");
        if (!home)
            return Error{std::string{UNKNOWN_PATH}};
        cache = *home / ".cache";
    }
    if (auto created = platform::create_directories(*cache); !created)
        return Error{created.error()};
    fs::path folder = *cache / common::APPLICATION_ID;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return last_error();
    // Only a real folder of ours will do. It is opened without following a link and then checked
    // and narrowed through that one descriptor, so it cannot be swapped between the check and the
    // change. A link or a file in its place fails here with ENOTDIR.
    Descriptor const opened{open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)};
    if (opened.get() < 0)
        return last_error();
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0)
        return last_error();
    if (status.st_uid != ::geteuid())
        return Error{os_error_text(EACCES)};
    if ((status.st_mode & 07077) != 0 && ::fchmod(opened.get(), 0700) != 0)
        return last_error();
    return folder;
}

namespace {

// Makes one folder, or finds it there already (through a link too); 0, or the errno of the failure.
int make_folder(char const* path) {
    if (::mkdir(path, 0777) == 0)
        return 0;
    int const error = errno;
    struct stat status {};
    if (error == EEXIST && ::stat(path, &status) == 0 && S_ISDIR(status.st_mode))
        return 0;
    return error;
}

} // namespace

Result<void> create_directories(fs::path const& folder) {
    // The usual case first, one call: the folder is there already, or only the folder itself is
    // missing. Unpacking a build asks this for every new folder, and the walk from the root below
    // costs two calls per component. Anything else takes the walk, which also words the failures.
    if (make_folder(folder.c_str()) == 0)
        return {};
    fs::path current;
    for (auto const& component : folder) {
        current /= component;
        if (component == current.root_path() || component.empty())
            continue;
        if (int const error = make_folder(current.c_str()); error != 0)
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
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
    // It changes nothing for the regular file that is read below.
    Descriptor const file{open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0)};
    if (file.get() < 0)
        return last_error();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return last_error();
    if (S_ISDIR(status.st_mode))
        return Error{os_error_text(EISDIR)};
    if (!S_ISREG(status.st_mode))
        return Error{os_error_text(EINVAL)};
    // The size decides the reservation, so a huge (even sparse) file is refused before any of it
    // is read; the read itself stops at the limit too, in case the file grows meanwhile.
    if (static_cast<std::uint64_t>(status.st_size) > SMALL_FILE_LIMIT)
        return Error{os_error_text(EFBIG)};
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t const count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (count == 0)
            break;
        if (bytes.size() + static_cast<std::size_t>(count) > SMALL_FILE_LIMIT)
            return Error{os_error_text(EFBIG)};
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

Result<void> write_file(fs::path const& path, std::string_view bytes, Access access) {
    // The new content goes to a fresh file beside the target (same folder, so the same file
    // system) under a name nobody can have guessed, and rename() then puts it in place in one
    // step: a crash leaves the old file or the new one, and a link at the path is replaced
    // rather than followed.
    fs::path const folder = path.parent_path();
    std::string const name = path.filename().string();
    for (int attempt = 0;; ++attempt) {
        std::array<unsigned char, 8> random{};
        if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
            return last_error();
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string draft_name = "." + name + ".";
        for (unsigned char byte : random) {
            draft_name.push_back(DIGITS[byte >> 4]);
            draft_name.push_back(DIGITS[byte & 0xF]);
        }
        draft_name += ".tmp";
        fs::path const draft = folder / draft_name;
        int const fd =
            open_retrying(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation_mode(access));
        if (fd < 0) {
            if (errno == EEXIST && attempt < 3)
                continue;
            return last_error();
        }
        Result<void> written = write_all_to(fd, bytes.data(), bytes.size());
        if (written)
            written = keep_mode(fd, path, access);
        // The content reaches the disk before the name does, so that a power cut cannot leave the
        // new name on an empty file.
        if (written && ::fsync(fd) != 0)
            written = last_error();
        // Linux closes the descriptor even when close() reports EINTR.
        if (::close(fd) != 0 && errno != EINTR && written)
            written = last_error();
        if (written && ::rename(draft.c_str(), path.c_str()) != 0)
            written = last_error();
        if (!written)
            ::unlink(draft.c_str());
        return written;
    }
}

Result<void> remove_file(fs::path const& path) {
    if (::unlink(path.c_str()) != 0)
        return last_error();
    return {};
}

Result<File> File::open_for_reading(fs::path const& path, Links links) {
    // O_NONBLOCK: opening a FIFO (in place of the update archive, say) would otherwise wait for a
    // writer; such a thing is refused here. Reads of a regular file ignore the flag.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (links == Links::DoNotFollow)
        flags |= O_NOFOLLOW;
    int const fd = open_retrying(path.c_str(), flags, 0);
    if (fd < 0)
        return last_error();
    File file{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return last_error();
    // A folder opens, and fails at its first read as "Is a directory".
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return Error{os_error_text(EINVAL)};
    return file;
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

// Protected bytes: a format tag, the nonce, then the authenticated ciphertext. The key is not
// named in the blob: unprotecting tries each key the user has.
constexpr std::string_view PROTECTED_TAG = "TWP1";
constexpr std::size_t PROTECTION_OVERHEAD =
    PROTECTED_TAG.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
constexpr std::string_view KEY_FILE_NAME = "data-protection.key";
// Bytes that were changed, cut short or protected under a key the user does not have.
constexpr int DAMAGED_DATA_ERROR = EBADMSG;

// A key that wipes itself: every copy is zeroed when it goes away.
class SecretKey {
public:
    static constexpr std::size_t SIZE = crypto_secretbox_KEYBYTES;

    SecretKey() = default;
    SecretKey(SecretKey const&) = default;
    SecretKey& operator=(SecretKey const&) = default;
    ~SecretKey() { sodium_memzero(m_bytes.data(), m_bytes.size()); }

    unsigned char* data() noexcept { return m_bytes.data(); }
    unsigned char const* data() const noexcept { return m_bytes.data(); }

private:
    std::array<unsigned char, SIZE> m_bytes{};
};

bool sodium_ready() {
    static bool const ready = sodium_init() >= 0;
    return ready;
}

SecretKey random_key() {
    SecretKey key;
    randombytes_buf(key.data(), SecretKey::SIZE);
    return key;
}

// ---- the key file: $XDG_CONFIG_HOME (else $HOME/.config)/<application id>/data-protection.key

Result<fs::path> key_file_path() {
    std::optional<fs::path> config = absolute_from_environment("XDG_CONFIG_HOME");
    if (!config) {
        auto home = absolute_from_environment("HOME");
        if (!home)
            return Error{std::string{UNKNOWN_PATH}};
        config = *home / ".config";
    }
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
    if (file.get() < 0) {
        if (errno == ENOENT)
            return StoredKey{};
        // A socket cannot be opened as a file at all.
        if (errno == ENXIO)
            return StoredKey{.key = std::nullopt, .other_kind = true};
        return last_error();
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return last_error();
    if (!S_ISREG(status.st_mode))
        return StoredKey{.key = std::nullopt, .other_kind = true};
    SecretKey key;
    std::size_t filled = 0;
    unsigned char extra = 0;
    for (;;) {
        // The last read asks for one byte past the key, to notice a longer file.
        bool const past_key = filled == SecretKey::SIZE;
        ssize_t const count = past_key ? ::read(file.get(), &extra, 1)
                                       : ::read(file.get(), key.data() + filled, SecretKey::SIZE - filled);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (count == 0)
            break;
        if (past_key)
            return Error{os_error_text(DAMAGED_DATA_ERROR)};
        filled += static_cast<std::size_t>(count);
    }
    if (filled != SecretKey::SIZE)
        return Error{os_error_text(DAMAGED_DATA_ERROR)};
    return StoredKey{.key = key};
}

// The key in the file, made when there is none. A new key is written under a temporary name and
// linked into place, so two launchers starting together agree on one key.
Result<SecretKey> key_file_key() {
    auto path = key_file_path();
    if (!path)
        return Error{path.error()};
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto existing = read_key_file(*path);
        if (!existing)
            return Error{existing.error()};
        if (existing->key)
            return *existing->key;
        // unlink() leaves a folder in place (EISDIR), whose text the caller then gets.
        if (existing->other_kind && ::unlink(path->c_str()) != 0 && errno != ENOENT)
            return last_error();
        if (auto created = platform::create_directories(path->parent_path()); !created)
            return Error{created.error()};
        SecretKey const key = random_key();
        fs::path const draft = path->parent_path() / (std::string{KEY_FILE_NAME} + "." + std::to_string(::getpid()));
        auto written = write_file(draft, std::string_view{reinterpret_cast<char const*>(key.data()), SecretKey::SIZE},
                                  Access::OwnerOnly);
        if (!written) {
            ::unlink(draft.c_str());
            return Error{written.error()};
        }
        int const linked = ::link(draft.c_str(), path->c_str());
        int const link_error = errno;
        ::unlink(draft.c_str());
        if (linked == 0)
            return key;
        if (link_error != EEXIST)
            return Error{os_error_text(link_error)};
    }
    return Error{os_error_text(EEXIST)};
}

// ---- the Secret Service (org.freedesktop.secrets, through libsecret)

constexpr char const* SECRETS_BUS_NAME = "org.freedesktop.secrets";
// protect and unprotect run on the UI thread: the Secret Service gets this long in all, after
// which the key file is used instead.
constexpr std::chrono::milliseconds SECRET_SERVICE_PATIENCE{3000};
constexpr int SECRET_SERVICE_CALL_TIMEOUT_MS = 3000;
constexpr char const* KEY_ATTRIBUTE = "purpose";
constexpr char const* KEY_ATTRIBUTE_VALUE = "data-protection";
constexpr char const* KEY_LABEL = "Tidewell Launcher data protection key";

SecretSchema const* key_schema() {
    static std::string const name = std::string{common::APPLICATION_ID} + ".DataProtectionKey";
    static SecretSchema const schema = [] {
        SecretSchema value{};
        value.name = name.c_str();
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0] = {KEY_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }();
    return &schema;
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

struct OwnedError {
    GError* error = nullptr;
    OwnedError() = default;
    OwnedError(OwnedError const&) = delete;
    OwnedError& operator=(OwnedError const&) = delete;
    ~OwnedError() {
        if (error != nullptr)
            g_error_free(error);
    }
};

// Cancels everything that uses its cancellable once the patience runs out: a method call, or a
// prompt that some service raises all the same, never holds the caller longer than that.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds patience)
        : m_cancellable(g_cancellable_new()), m_watcher([this, patience] { watch(patience); }) {}
    Deadline(Deadline const&) = delete;
    Deadline& operator=(Deadline const&) = delete;
    ~Deadline() {
        {
            std::lock_guard lock{m_mutex};
            m_done = true;
        }
        m_changed.notify_one();
        m_watcher.join();
        g_object_unref(m_cancellable);
    }

    GCancellable* cancellable() const noexcept { return m_cancellable; }

private:
    void watch(std::chrono::milliseconds patience) {
        std::unique_lock lock{m_mutex};
        if (!m_changed.wait_for(lock, patience, [this] { return m_done; }))
            g_cancellable_cancel(m_cancellable);
    }

    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_watcher; // last, so that it starts after everything it uses
};

// Whether a session bus is configured. GIO would otherwise try to autolaunch one through
// dbus-launch, which is not ours to start.
bool session_bus_configured() {
    if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
        return true;
    auto runtime_folder = absolute_from_environment("XDG_RUNTIME_DIR");
    if (!runtime_folder)
        return false;
    struct stat status {};
    return ::stat((*runtime_folder / "bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Asks the bus whether a Secret Service runs, without starting one through D-Bus activation: on a
// system without a running keyring, activation could bring up a daemon that prompts.
bool secret_service_running(GDBusConnection* bus, GCancellable* cancellable) {
    OwnedError error;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", SECRETS_BUS_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        SECRET_SERVICE_CALL_TIMEOUT_MS, cancellable, &error.error);
    if (reply == nullptr)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

enum class KeyNeed { Existing, CreateWhenMissing };

// The launcher's keys in the Secret Service; none when the session has no running, unlocked
// service. Nothing here unlocks a collection or creates one, since both ask the user through a
// prompt; a locked keyring means the key file is used instead.
std::vector<SecretKey> secret_service_keys(KeyNeed need) {
    std::vector<SecretKey> keys;
    if (!session_bus_configured())
        return keys;
    Deadline const deadline{SECRET_SERVICE_PATIENCE};
    GCancellable* const cancellable = deadline.cancellable();
    OwnedError error;
    GObjectPtr<GDBusConnection> const bus{g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error.error)};
    if (!bus)
        return keys;
    // The shared connection ends the whole process when the bus goes away, unless told otherwise.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    if (!secret_service_running(bus.get(), cancellable))
        return keys;

    GObjectPtr<SecretService> const service{secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error.error)};
    if (!service)
        return keys;
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), SECRET_SERVICE_CALL_TIMEOUT_MS);
    if (!secret_service_ensure_session_sync(service.get(), cancellable, &error.error))
        return keys;

    std::unique_ptr<GHashTable, HashTableUnref> const attributes{
        secret_attributes_build(key_schema(), KEY_ATTRIBUTE, KEY_ATTRIBUTE_VALUE, nullptr)};
    std::unique_ptr<GList, ItemListFree> const items{secret_service_search_sync(
        service.get(), key_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancellable, &error.error)};
    if (error.error != nullptr)
        return keys;
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
        auto* const item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item))
            continue;
        std::unique_ptr<SecretValue, SecretValueUnref> const value{secret_item_get_secret(item)};
        if (!value)
            continue;
        gsize length = 0;
        gchar const* const bytes = secret_value_get(value.get(), &length);
        if (bytes == nullptr || length != SecretKey::SIZE)
            continue;
        SecretKey key;
        std::memcpy(key.data(), bytes, SecretKey::SIZE);
        keys.push_back(key);
    }
    if (!keys.empty() || need == KeyNeed::Existing)
        return keys;

    GObjectPtr<SecretCollection> const collection{secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error.error)};
    if (!collection || secret_collection_get_locked(collection.get()))
        return keys;
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(collection.get()), SECRET_SERVICE_CALL_TIMEOUT_MS);
    SecretKey const key = random_key();
    std::unique_ptr<SecretValue, SecretValueUnref> const value{
        secret_value_new(reinterpret_cast<gchar const*>(key.data()), SecretKey::SIZE, "application/octet-stream")};
    GObjectPtr<SecretItem> const item{secret_item_create_sync(collection.get(), key_schema(), attributes.get(),
                                                              KEY_LABEL, value.get(), SECRET_ITEM_CREATE_NONE,
                                                              cancellable, &error.error)};
    if (item)
        keys.push_back(key);
    return keys;
}

} // namespace

Result<std::vector<std::uint8_t>> protect_data(std::span<std::uint8_t const> plain) {
    if (!sodium_ready())
        return Error{os_error_text(EIO)};
    // The Secret Service holds the key when the session offers one; the key file otherwise.
    std::optional<SecretKey> key;
    if (auto service_keys = secret_service_keys(KeyNeed::CreateWhenMissing); !service_keys.empty()) {
        key = service_keys.front();
    } else {
        auto file_key = key_file_key();
        if (!file_key)
            return Error{file_key.error()};
        key = *file_key;
    }
    std::vector<std::uint8_t> out(PROTECTION_OVERHEAD + plain.size());
    std::memcpy(out.data(), PROTECTED_TAG.data(), PROTECTED_TAG.size());
    unsigned char* nonce = out.data() + PROTECTED_TAG.size();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), nonce, key->data());
    return out;
}

Result<std::vector<std::uint8_t>> unprotect_data(std::span<std::uint8_t const> protected_bytes) {
    if (protected_bytes.size() < PROTECTION_OVERHEAD ||
        std::memcmp(protected_bytes.data(), PROTECTED_TAG.data(), PROTECTED_TAG.size()) != 0)
        return Error{os_error_text(DAMAGED_DATA_ERROR)};
    if (!sodium_ready())
        return Error{os_error_text(EIO)};
    // Blobs from before the session had a Secret Service are under the key file's key, so every
    // key that exists is tried; none is created here.
    std::vector<SecretKey> keys = secret_service_keys(KeyNeed::Existing);
    if (auto path = key_file_path()) {
        if (auto file_key = read_key_file(*path); file_key && file_key->key)
            keys.push_back(*file_key->key);
    }
    unsigned char const* nonce = protected_bytes.data() + PROTECTED_TAG.size();
    unsigned char const* ciphertext = nonce + crypto_secretbox_NONCEBYTES;
    std::size_t const ciphertext_size = protected_bytes.size() - PROTECTED_TAG.size() - crypto_secretbox_NONCEBYTES;
    std::vector<std::uint8_t> plain(protected_bytes.size() - PROTECTION_OVERHEAD);
    for (auto const& key : keys) {
        // The tag is checked before anything is decrypted, so a failed attempt writes nothing.
        if (crypto_secretbox_open_easy(plain.data(), ciphertext, ciphertext_size, nonce, key.data()) == 0)
            return plain;
    }
    return Error{os_error_text(DAMAGED_DATA_ERROR)};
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
        // The game gets the standard streams and nothing else of ours (sockets, /dev/urandom,
        // files under /proc, the other end of a pipe). Marking every other descriptor
        // close-on-exec keeps the report pipe working until the exec itself.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            // Kernels before 5.11 lack the flag: walk the descriptor table instead.
            long const limit = ::sysconf(_SC_OPEN_MAX);
            for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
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

Result<void> fill_random(std::span<std::byte> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto const got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

Result<void> open_url(std::string const& url) {
    GError* raw_error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error))
        return {};
    OwnedError error;
    error.error = raw_error;
    return Error{raw_error != nullptr ? raw_error->message : "the address could not be opened"};
}

bool socket_ready(SocketHandle socket, SocketWait wait) {
    pollfd probe{static_cast<int>(socket), static_cast<short>(wait == SocketWait::Read ? POLLIN : POLLOUT), 0};
    return ::poll(&probe, 1, 0) > 0;
}

int close_socket(SocketHandle socket) {
    return ::close(static_cast<int>(socket));
}

Result<DiskSpace> disk_space(fs::path const& path) {
    struct statvfs status {};
    int result;
    do {
        result = ::statvfs(path.c_str(), &status);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return last_error();
    std::uint64_t const unit = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
    DiskSpace space{static_cast<std::uint64_t>(status.f_bavail) * unit, unit != 0 ? unit : 1};
    // A file system without a fixed inode table (Btrfs) reports none at all rather than many.
    if (status.f_files != 0)
        space.available_entries = status.f_favail;
    return space;
}

std::string disk_full_text() {
    return os_error_text(ENOSPC);
}

Result<std::optional<FileLock>> FileLock::try_lock(fs::path const& path) {
    // flock() belongs to the open file description, so a second open of the same file in this
    // process conflicts just as another process does; the lock goes with the descriptor, also
    // when the process dies.
    int const fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return last_error();
    FileLock lock{fd};
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK)
            return std::optional<FileLock>{};
        return last_error();
    }
    return std::optional<FileLock>{std::move(lock)};
}

FileLock::FileLock(FileLock&& other) noexcept : m_handle(other.m_handle) {
    other.m_handle = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (m_handle >= 0)
            ::close(static_cast<int>(m_handle));
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
}

} // namespace platform
