#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace install::zip {

// Entry names as the archive stores them, turned into text: UTF-8 when the entry carries the
// language-encoding flag (each maximal ill-formed subsequence becomes one U+FFFD), code page 437
// otherwise.
std::string decode_entry_name(std::string_view raw, bool utf8_flag);
std::string decode_cp437(std::string_view raw);

// Whose file-name rules judge an entry name. Posix: a name is bytes, only "/" and "\" (both
// taken as separators here) and ".." matter. Windows adds what its path handling does to a
// name: trailing dots and spaces vanish (so ".. " is ".."), a reserved device name (CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 and the superscript COM/LPT forms, in any case, with
// any extension) opens the device, and "name:stream" opens a stream or, first, a drive.
enum class NameRules { Posix, Windows };

// The rules of the system this build runs on.
NameRules native_name_rules();

// Whether the name stays inside the folder it is unpacked into. Both '/' and '\' separate
// components. Rejected: a NUL anywhere, a drive prefix ("C:"), a leading separator (which also
// covers share prefixes such as "\\server\share"), and ".." climbing above the root at any
// point. Under Windows rules also: a ':' anywhere, a device name as any component, a component
// of dots and spaces only that is neither "." nor ".." once its trailing spaces go, and a last
// component of dots and spaces only (".", ". ", "a/.."), which names a folder above the entry.
bool is_safe_entry_name(std::string_view name, NameRules rules = native_name_rules());

// The name itself when it is safe (unchanged, ".." components included), nothing otherwise.
std::optional<std::string> safe_relative_path(std::string_view name, NameRules rules = native_name_rules());

// Joins a safe name below `root`. Backslashes separate like slashes, and "." and ".." are resolved
// by the name alone, the way Windows resolves them: so "a/../b" lands at root/b whether or not a
// folder "a" exists, and a link the user placed at "a" cannot turn ".." into a step out of root.
// Under Windows rules each component loses its trailing dots and spaces first, as the system
// would drop them.
std::filesystem::path join_entry_path(std::filesystem::path const& root, std::string_view safe_name,
                                      NameRules rules = native_name_rules());

// The components join_entry_path joins below the root, in order: views into `safe_name`.
std::vector<std::string_view> resolved_components(std::string_view safe_name, NameRules rules = native_name_rules());

// Folder entries are those whose name ends with a separator.
bool is_folder_name(std::string_view name);

} // namespace install::zip
