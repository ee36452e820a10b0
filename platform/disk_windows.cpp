#include "platform/disk.h"

#include "platform/errors.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>

namespace platform {

namespace fs = std::filesystem;

// Every file and folder takes a record of the master file table, which grows into the free space;
// a folder's own index takes a cluster of its own once it outgrows its record.
constexpr std::uint64_t NTFS_FILE_RECORD_SIZE = 1024;

Result<DiskSpace> disk_space(fs::path const& path) {
    // The free space is asked of the folder itself (a file's own folder), so that a volume
    // mounted on a folder and the user's disk quota both count; the cluster size only the
    // volume's root answers.
    DWORD const attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return last_os_error();
    fs::path const folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? path : path.parent_path();
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        return last_os_error();
    std::wstring root(std::max<std::size_t>(folder.native().size() + 2, MAX_PATH + 1), L'\0');
    if (!::GetVolumePathNameW(folder.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return last_os_error();
    root.resize(std::wcslen(root.c_str()));
    DWORD sectors_per_cluster = 0;
    DWORD bytes_per_sector = 0;
    DWORD free_clusters = 0;
    DWORD total_clusters = 0;
    if (!::GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &total_clusters))
        return last_os_error();
    std::uint64_t const cluster = std::uint64_t{sectors_per_cluster} * bytes_per_sector;
    return DiskSpace{available.QuadPart, cluster != 0 ? cluster : 1, UINT64_MAX, NTFS_FILE_RECORD_SIZE};
}

Error disk_full_error() {
    return os_error(ERROR_DISK_FULL);
}

std::string disk_full_text() {
    return disk_full_error().text;
}

} // namespace platform
