/*
 * Makes the folder, ignores the two numbers and records a skip reason in place of setting up a
 * small disk.
 */
#include "support/small_disk.h"

namespace test_support {

SmallDisk::SmallDisk(std::filesystem::path folder, std::uint64_t, std::optional<std::uint64_t>)
    : m_folder(std::move(folder)) {
    std::filesystem::create_directories(m_folder);
    m_skip_reason = "a full disk is met on a small tmpfs, which the Windows build has no counterpart of";
}

SmallDisk::~SmallDisk() = default;

} // namespace test_support
