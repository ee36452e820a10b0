#include "platform/disk.h"

#include "platform/errors.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace platform {

Result<DiskSpace> disk_space(std::filesystem::path const& path) {
    struct statvfs status {};
    int result;
    do {
        result = ::statvfs(path.c_str(), &status);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return last_os_error();
    std::uint64_t const unit = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
    DiskSpace space{static_cast<std::uint64_t>(status.f_bavail) * unit, unit != 0 ? unit : 1};
    // A file system without a fixed inode table (Btrfs) reports none at all rather than many.
    if (status.f_files != 0)
        space.available_entries = status.f_favail;
    return space;
}

Error disk_full_error() {
    return os_error(ENOSPC);
}

std::string disk_full_text() {
    return disk_full_error().text;
}

} // namespace platform
