/*
 * Mounts a tmpfs with a fixed size for one object's lifetime, or keeps the reason why it could
 * not, which the test gives when it skips.
 */
#include "support/small_disk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

SmallDisk::SmallDisk(std::filesystem::path folder, std::uint64_t bytes, std::optional<std::uint64_t> inodes)
    : m_folder(std::move(folder)) {
    std::filesystem::create_directories(m_folder);
    if (::geteuid() != 0) {
        m_skip_reason = "a full disk is met on a small tmpfs, and mounting one needs root";
        return;
    }
    // For 4096 bytes and 10 inodes the options read "size=4096,mode=0700,nr_inodes=10".
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (inodes)
        options += ",nr_inodes=" + std::to_string(*inodes);
    if (::mount("tmpfs", m_folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_skip_reason = std::string{"cannot mount a tmpfs here: "} + std::strerror(errno);
        return;
    }
    m_mounted = true;
}

SmallDisk::~SmallDisk() {
    // Unmounts only its own mount; MNT_DETACH takes it off the folder even while files on it are
    // open.
    if (m_mounted)
        ::umount2(m_folder.c_str(), MNT_DETACH);
}

} // namespace test_support
