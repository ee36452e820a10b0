#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>

// How much the disk still takes.
namespace platform {

// Free space on the disk that holds `path`, as far as the calling user may use it (Windows:
// GetDiskFreeSpaceExW's space for the caller, quotas included; the cluster size from
// GetDiskFreeSpaceW on the volume's root).
struct DiskSpace {
    std::uint64_t available = 0;
    // The unit the disk hands out space in; a file takes its size rounded up to it.
    std::uint64_t block_size = 1;
    // How many more files and folders the disk can make: Linux's free inodes (statvfs f_favail),
    // UINT64_MAX where the file system keeps no such count (it reports no inodes at all, as
    // Btrfs does) or, as on Windows, takes each file's record out of `available`.
    std::uint64_t available_entries = UINT64_MAX;
    // What each new file or folder takes of `available` beyond its content: 0 on Linux, whose
    // inodes are counted apart; on Windows NTFS's file record of 1 KiB, which the master file
    // table takes from the free space as it grows.
    std::uint64_t entry_cost = 0;
};
Result<DiskSpace> disk_space(std::filesystem::path const& path);

// The operating system's text for a full disk: "No space left on device (os error 28)" on Linux
// (ENOSPC), the text of ERROR_DISK_FULL (112) on Windows.
std::string disk_full_text();
// The same as a failure, with the system's code.
Error disk_full_error();

} // namespace platform
