/*
 * Makes and inspects Unix file kinds with direct POSIX calls; apart from release_fifo_readers(), a
 * failed call becomes a test failure naming the path.
 */
#include "support/file_kinds.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_support {

bool has_unix_files() {
    return true;
}

bool protection_key_in_config_folder() {
    return true;
}

bool protection_checks_every_byte() {
    return true;
}

unsigned permission_bits(std::filesystem::path const& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Drops the file type and keeps the permission, set-ID and sticky bits: 0100644 gives 0644.
    return status.st_mode & 07777;
}

void set_permission_bits(std::filesystem::path const& path, unsigned mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_fifo(std::filesystem::path const& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

void release_fifo_readers(std::filesystem::path const& path) {
    // With O_NONBLOCK the open fails at once when nobody has the FIFO open for reading, and then
    // there is no reader to release.
    int const fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

void make_symlink(std::filesystem::path const& target, std::filesystem::path const& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

std::optional<std::string> try_make_symlink(std::filesystem::path const& target, std::filesystem::path const& link) {
    make_symlink(target, link);
    return std::nullopt;
}

} // namespace test_support
