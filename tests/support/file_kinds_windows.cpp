/*
 * Answers that Unix modes, FIFOs and links are absent, and turns a call to a helper that needs
 * them into a test failure instead of a crash. Only try_make_symlink() asks the system, and it
 * hands back a reason to skip when no usable link results.
 */
#include "support/file_kinds.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace test_support {

bool has_unix_files() {
    return false;
}

bool protection_key_in_config_folder() {
    return false;
}

bool protection_checks_every_byte() {
    return false;
}

// Reached only by a test that forgot to skip.
unsigned permission_bits(std::filesystem::path const& path) {
    ADD_FAILURE() << "no Unix modes here: " << path;
    return 0;
}

void set_permission_bits(std::filesystem::path const& path, unsigned) {
    ADD_FAILURE() << "no Unix modes here: " << path;
}

void make_fifo(std::filesystem::path const& path) {
    ADD_FAILURE() << "no FIFOs here: " << path;
}

void release_fifo_readers(std::filesystem::path const& path) {
    ADD_FAILURE() << "no FIFOs here: " << path;
}

void make_symlink(std::filesystem::path const&, std::filesystem::path const& link) {
    ADD_FAILURE() << "no symbolic links here: " << link;
}

std::optional<std::string> try_make_symlink(std::filesystem::path const& target, std::filesystem::path const& link) {
    // The flag lets a process without the symbolic link privilege make one when developer mode is
    // on.
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return "this system makes no symbolic link here (error " + std::to_string(::GetLastError()) + ")";
    // GetFileAttributesW describes the link itself, not its target, so a real link shows the
    // reparse point attribute here even when its target does not exist.
    DWORD const attributes = ::GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return "the symbolic link made here is no reparse point";
    return std::nullopt;
}

} // namespace test_support
