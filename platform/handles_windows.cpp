/*
 * Reads Win32 attributes, from an open handle or by path, to tell links and folders from other
 * failures.
 */
#include "platform/handles_windows.h"

#include "platform/errors.h"

#include <windows.h>

namespace platform {

namespace fs = std::filesystem;

Result<void> refuse_reparse_point(OwnedHandle const& handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle_of(handle.get()), &information))
        return last_os_error();
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return os_error(static_cast<int>(LINK_REFUSED_ERROR));
    return {};
}

bool is_folder(fs::path const& path) {
    DWORD const attributes = ::GetFileAttributesW(path.c_str());
    // The failure value has every bit set, the folder bit included, so it must be ruled out first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A refused open of a folder meant the folder.
Error error_at(fs::path const& path, unsigned long error) {
    // `error` was captured by the caller, so is_folder's own system call cannot overwrite it.
    if (error == ERROR_ACCESS_DENIED && is_folder(path))
        error = IS_A_FOLDER_ERROR;
    return os_error(static_cast<int>(error));
}

} // namespace platform
