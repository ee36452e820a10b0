#include "platform/folders.h"

#include "common/identity.h"
#include "platform/descriptors_posix.h"
#include "platform/environment_posix.h"
#include "platform/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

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

Result<fs::path> local_data_folder() {
    return user_folder("XDG_DATA_HOME", ".local/share");
}

Result<fs::path> private_temp_folder() {
    // A fixed name in the shared /tmp could be taken first by another user, which would stop
    // every update for good; the user's cache folder belongs to the user alone.
    auto cache = user_folder("XDG_CACHE_HOME", ".cache");
    if (!cache)
        return cache;
    if (auto created = platform::create_directories(*cache); !created)
        return std::move(created).failure();
    fs::path folder = *cache / common::APPLICATION_ID;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return last_os_error();
    // Only a real folder of ours will do. It is opened without following a link and then checked
    // and narrowed through that one descriptor, so it cannot be swapped between the check and the
    // change. A link or a file in its place fails here with ENOTDIR.
    Descriptor const opened{open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)};
    if (!opened.valid())
        return last_os_error();
    int const fd = static_cast<int>(opened.get());
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return last_os_error();
    if (status.st_uid != ::geteuid())
        return os_error(EACCES);
    if ((status.st_mode & 07077) != 0 && ::fchmod(fd, 0700) != 0)
        return last_os_error();
    return folder;
}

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
            return os_error(error);
    }
    return {};
}

namespace {

// openat(), tried again when a signal interrupted it.
int open_at_retrying(int folder, char const* name, int flags, mode_t mode) {
    int descriptor;
    do {
        descriptor = ::openat(folder, name, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// A folder is held as a path-only descriptor: it serves as the starting point of the names below
// it and needs no permission to read the folder, only to pass through it, as a path does.
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

} // namespace

Result<Folder> Folder::open(fs::path const& path) {
    UniqueHandle<CloseFile> handle{open_retrying(path.c_str(), FOLDER_FLAGS, 0)};
    if (!handle.valid())
        return last_os_error();
    return Folder{std::move(handle)};
}

Result<Folder> Folder::make_folder(fs::path const& name) const {
    if (!is_single_name(name))
        return os_error(EINVAL);
    int const folder = static_cast<int>(m_handle.get());
    bool const existed = ::mkdirat(folder, name.c_str(), 0777) != 0;
    if (existed && errno != EEXIST)
        return last_os_error();
    UniqueHandle<CloseFile> handle{open_at_retrying(folder, name.c_str(), FOLDER_FLAGS, 0)};
    if (!handle.valid()) {
        // Something that is no folder stands there: a file, or a link to nothing or to a file.
        if (existed && (errno == ENOTDIR || errno == ENOENT || errno == ELOOP))
            return os_error(EEXIST);
        return last_os_error();
    }
    return Folder{std::move(handle)};
}

Result<File> Folder::create_file(fs::path const& name) const {
    if (!is_single_name(name))
        return os_error(EINVAL);
    UniqueHandle<CloseFile> handle{open_at_retrying(static_cast<int>(m_handle.get()), name.c_str(),
                                                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (!handle.valid())
        return last_os_error();
    return File{std::move(handle)};
}

} // namespace platform
