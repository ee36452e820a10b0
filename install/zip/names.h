#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace install::zip {

// Entry names as the archive stores them, turned into text: UTF-8 when the entry carries the
// language-encoding flag (each maximal ill-formed subsequence becomes one U+FFFD), code page 437
// otherwise.
std::string decode_entry_name(std::string_view raw, bool utf8_flag);
std::string decode_cp437(std::string_view raw);

// Whether the name stays inside the folder it is unpacked into. Both '/' and '\' separate
// components. Rejected: a NUL anywhere, a drive prefix ("C:"), a leading separator (which also
// covers share prefixes such as "\\server\share"), and ".." climbing above the root at any point.
bool is_safe_entry_name(std::string_view name);

// The name itself when it is safe (unchanged, ".." components included), nothing otherwise.
std::optional<std::string> safe_relative_path(std::string_view name);

// Joins a safe name below `root`. Backslashes separate like slashes, and "." and ".." are resolved
// by the name alone, the way Windows resolves them: so "a/../b" lands at root/b whether or not a
// folder "a" exists, and a link the user placed at "a" cannot turn ".." into a step out of root.
std::filesystem::path join_entry_path(std::filesystem::path const& root, std::string_view safe_name);

// Folder entries are those whose name ends with a separator.
bool is_folder_name(std::string_view name);

} // namespace install::zip
