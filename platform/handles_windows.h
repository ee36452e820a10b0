#pragma once

#include "common/result.h"
#include "platform/files.h"

#include <cstdint>
#include <filesystem>

// What the Windows files of platform/ share about file handles: opening checks and the words of
// their failures.
namespace platform {

// A HANDLE that is not handed out as a File.
using OwnedHandle = UniqueHandle<CloseFile>;

// A HANDLE is a pointer; the owners hold it as an integer.
inline void* handle_of(std::intptr_t value) noexcept {
    return reinterpret_cast<void*>(value);
}

inline std::intptr_t value_of(void* handle) noexcept {
    return reinterpret_cast<std::intptr_t>(handle);
}

// The system's answer for a path that opening refused because it is a link:
// ERROR_STOPPED_ON_SYMLINK, which MinGW-w64's headers do not name.
constexpr unsigned long LINK_REFUSED_ERROR = 681;
// "An operation is not supported on a directory": ERROR_DIRECTORY_NOT_SUPPORTED, the system's
// counterpart of "Is a directory", also not named there. Opening a folder as a file only says
// "Access is denied", which would send the player looking for a permission problem.
constexpr unsigned long IS_A_FOLDER_ERROR = 336;

// Refuses an open handle whose file is a reparse point (a symbolic link, a junction); the caller
// then drops the handle with the failure.
Result<void> refuse_reparse_point(OwnedHandle const& handle);

// Whether the path names a folder (a link to one included).
bool is_folder(std::filesystem::path const& path);

// The error of a failed open or rename at `path`: the system refuses a folder as "access
// denied", which is reported as the folder it is.
Error error_at(std::filesystem::path const& path, unsigned long error);

} // namespace platform
