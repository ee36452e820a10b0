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
};
Result<DiskSpace> disk_space(std::filesystem::path const& path);

// The operating system's text for a full disk: "No space left on device (os error 28)" on Linux
// (ENOSPC), the text of ERROR_DISK_FULL (112) on Windows.
std::string disk_full_text();
// The same as a failure, with the system's code.
Error disk_full_error();

} // namespace platform
