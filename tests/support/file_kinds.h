#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What a test may make of the system beyond plain files and folders, and how the user's
// protection key is kept. Linux has Unix modes, FIFOs and symbolic links, and keeps the key in the
// user's configuration folder. The Windows build has none of these: its files take their folder's
// access list, MinGW cannot make a link and Wine's are no reparse points, and the system holds the
// key. A test that needs one of them skips there with the reason below; the helpers are reached
// only after that check.
namespace test_support {

// Whether files have Unix modes, FIFOs and symbolic links here.
bool has_unix_files();
inline constexpr std::string_view NO_UNIX_FILES = "this system's files have no Unix modes, FIFOs or symbolic links";

// Whether the protection key lies in the configuration folder ($XDG_CONFIG_HOME), so that another
// folder stands for another user's key and a file in its place makes the key unreachable.
bool protection_key_in_config_folder();
inline constexpr std::string_view KEY_HELD_BY_THE_SYSTEM = "the system holds the user's protection key";

// Whether unprotection notices any changed or appended byte of a blob. Wine's does not read all of
// a blob's header nor past its end; the platform tests flip every byte it does check.
bool protection_checks_every_byte();

unsigned permission_bits(std::filesystem::path const& path);
void set_permission_bits(std::filesystem::path const& path, unsigned mode);
void make_fifo(std::filesystem::path const& path);
// Opens the FIFO for writing and closes it again without waiting, so that a reader blocked in
// opening it goes on (and then meets its end): lets a test that caught code waiting on a FIFO end.
void release_fifo_readers(std::filesystem::path const& path);
void make_symlink(std::filesystem::path const& target, std::filesystem::path const& link);

// Makes a symbolic link where the system can make one a test could refuse; otherwise answers why
// not. Linux always can. Windows needs a privilege or developer mode for it, and Wine 8 answers
// success but leaves a name that its own calls cannot see, so a test there usually skips.
std::optional<std::string> try_make_symlink(std::filesystem::path const& target, std::filesystem::path const& link);

} // namespace test_support
