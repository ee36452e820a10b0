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

} // namespace platform
