#pragma once

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

// A tiny file system of its own (tmpfs) mounted on a folder for one test, so that a full disk can
// be met for real without filling the machine's. Mounting needs root; elsewhere the test is
// skipped with the reason, since a full disk cannot be faked honestly without it.
namespace test_support {

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` on `folder` (created when absent). Check mounted() first.
    SmallDisk(std::filesystem::path folder, std::uint64_t bytes) : m_folder(std::move(folder)) {
        std::filesystem::create_directories(m_folder);
#ifdef _WIN32
        (void)bytes;
        m_skip_reason = "a full disk is met on a small tmpfs, which the Windows build has no counterpart of";
#else
        if (::geteuid() != 0) {
            m_skip_reason = "a full disk is met on a small tmpfs, and mounting one needs root";
            return;
        }
        std::string const options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", m_folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            m_skip_reason = std::string{"cannot mount a tmpfs here: "} + std::strerror(errno);
            return;
        }
        m_mounted = true;
#endif
    }
    ~SmallDisk() {
#ifndef _WIN32
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
#endif
    }
    SmallDisk(SmallDisk const&) = delete;
    SmallDisk& operator=(SmallDisk const&) = delete;

    bool mounted() const {
        return m_mounted;
    }
    std::string const& skip_reason() const {
        return m_skip_reason;
    }
    std::filesystem::path const& folder() const {
        return m_folder;
    }

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
    std::string m_skip_reason;
};

} // namespace test_support
