#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// A tiny file system of its own (tmpfs) mounted on a folder for one test, so that a full disk can
// be met for real without filling the machine's. Mounting needs root; elsewhere, and on Windows,
// which has no counterpart, the test is skipped with the reason, since a full disk cannot be
// faked honestly without it.
namespace test_support {

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` on `folder` (created when absent), with room for `inodes` files
    // and folders (its own root folder included) when given. Check mounted() first.
    SmallDisk(std::filesystem::path folder, std::uint64_t bytes, std::optional<std::uint64_t> inodes = std::nullopt);
    ~SmallDisk();
    SmallDisk(SmallDisk const&) = delete;
    SmallDisk& operator=(SmallDisk const&) = delete;

    bool mounted() const { return m_mounted; }
    std::string const& skip_reason() const { return m_skip_reason; }
    std::filesystem::path const& folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
    std::string m_skip_reason;
};

} // namespace test_support
