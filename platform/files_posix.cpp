#include "platform/files.h"

#include "platform/descriptors_posix.h"
#include "platform/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

mode_t creation_mode(Access access) {
    return access == Access::OwnerOnly ? 0600 : 0666;
}

// A file that already existed keeps its mode through O_TRUNC, so a token file that was once
// readable by others is narrowed explicitly.
Result<void> narrow_access(int fd, Access access) {
    if (access != Access::OwnerOnly)
        return {};
    if (::fchmod(fd, 0600) != 0)
        return last_os_error();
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
        return last_os_error();
    return {};
}

int descriptor_of(UniqueHandle<CloseFile> const& handle) {
    return static_cast<int>(handle.get());
}

} // namespace

void CloseFile::operator()(std::intptr_t handle) const noexcept {
    CloseDescriptor{}(handle);
}

Result<void> query_attributes(fs::path const& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return last_os_error();
    return {};
}

Result<std::string> read_file(fs::path const& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
    // It changes nothing for the regular file that is read below.
    Descriptor const file{open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0)};
    if (!file.valid())
        return last_os_error();
    int const fd = static_cast<int>(file.get());
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return last_os_error();
    if (S_ISDIR(status.st_mode))
        return os_error(EISDIR);
    if (!S_ISREG(status.st_mode))
        return os_error(EINVAL);
    // The size decides the reservation, so a huge (even sparse) file is refused before any of it
    // is read; the read itself stops at the limit too, in case the file grows meanwhile.
    if (static_cast<std::uint64_t>(status.st_size) > SMALL_FILE_LIMIT)
        return os_error(EFBIG);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t const count = read_retrying(fd, buffer, sizeof buffer);
        if (count < 0)
            return last_os_error();
        if (count == 0)
            break;
        if (bytes.size() + static_cast<std::size_t>(count) > SMALL_FILE_LIMIT)
            return os_error(EFBIG);
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

Result<void> write_file(fs::path const& path, std::string_view bytes, Access access) {
    // The new content goes to a fresh file beside the target (same folder, so the same file
    // system) under a name nobody can have guessed, and rename() then puts it in place in one
    // step: a crash leaves the old file or the new one, and a link at the path is replaced
    // rather than followed.
    for (int attempt = 0;; ++attempt) {
        auto draft = draft_path(path);
        if (!draft)
            return std::move(draft).failure();
        int const fd =
            open_retrying(draft->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation_mode(access));
        if (fd < 0) {
            if (errno == EEXIST && attempt < 3)
                continue;
            return last_os_error();
        }
        Result<void> written = write_all_to(fd, bytes.data(), bytes.size());
        if (written)
            written = keep_mode(fd, path, access);
        // The content reaches the disk before the name does, so that a power cut cannot leave the
        // new name on an empty file.
        if (written && ::fsync(fd) != 0)
            written = last_os_error();
        // Linux closes the descriptor even when close() reports EINTR.
        if (::close(fd) != 0 && errno != EINTR && written)
            written = last_os_error();
        if (written && ::rename(draft->c_str(), path.c_str()) != 0)
            written = last_os_error();
        if (!written)
            ::unlink(draft->c_str());
        return written;
    }
}

Result<void> remove_file(fs::path const& path) {
    if (::unlink(path.c_str()) != 0)
        return last_os_error();
    return {};
}

Result<File> File::open_for_reading(fs::path const& path, Links links) {
    // O_NONBLOCK: opening a FIFO (in place of the update archive, say) would otherwise wait for a
    // writer; such a thing is refused here. Reads of a regular file ignore the flag.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (links == Links::DoNotFollow)
        flags |= O_NOFOLLOW;
    UniqueHandle<CloseFile> handle{open_retrying(path.c_str(), flags, 0)};
    if (!handle.valid())
        return last_os_error();
    struct stat status {};
    if (::fstat(descriptor_of(handle), &status) != 0)
        return last_os_error();
    // A folder opens, and fails at its first read as "Is a directory".
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return os_error(EINVAL);
    return File{std::move(handle)};
}

Result<File> File::create_for_writing(fs::path const& path, Access access, Links links) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (links == Links::DoNotFollow)
        flags |= O_NOFOLLOW;
    UniqueHandle<CloseFile> handle{open_retrying(path.c_str(), flags, creation_mode(access))};
    if (!handle.valid())
        return last_os_error();
    if (auto narrowed = narrow_access(descriptor_of(handle), access); !narrowed)
        return std::move(narrowed).failure();
    return File{std::move(handle)};
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
    for (;;) {
        ssize_t const count =
            ::pread(descriptor_of(m_handle), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return last_os_error();
    }
}

Result<std::uint64_t> File::size() const {
    struct stat status {};
    if (::fstat(descriptor_of(m_handle), &status) != 0)
        return last_os_error();
    return static_cast<std::uint64_t>(status.st_size);
}

Result<void> File::write_all(std::span<std::byte const> bytes) {
    return write_all_to(descriptor_of(m_handle), reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

Result<void> File::add_execute_permission(std::uint32_t unix_mode) {
    if ((unix_mode & 0111) == 0)
        return {};
    int const fd = descriptor_of(m_handle);
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return last_os_error();
    // Execute is granted only to the classes that may read the file, so the user's umask, which
    // already shaped the read bits, still holds.
    mode_t const execute = static_cast<mode_t>(unix_mode & 0111) & ((status.st_mode & 0444) >> 2);
    if (::fchmod(fd, (status.st_mode & 07777) | execute) != 0)
        return last_os_error();
    return {};
}

Result<void> File::close() {
    int const fd = static_cast<int>(m_handle.release());
    // Linux closes the descriptor even when close() reports EINTR, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR)
        return last_os_error();
    return {};
}

} // namespace platform
