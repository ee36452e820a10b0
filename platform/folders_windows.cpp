#include "platform/folders.h"

#include "platform/errors.h"
#include "platform/handles_windows.h"
#include "platform/paths.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

namespace {

struct CoTaskMemFreer {
    void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

} // namespace

Result<fs::path> local_data_folder() {
    wchar_t* raw = nullptr;
    HRESULT const result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    // The string is the caller's to free whether or not the call succeeded.
    std::unique_ptr<wchar_t, CoTaskMemFreer> const folder{raw};
    if (FAILED(result) || raw == nullptr || *raw == L'\0')
        return Error{std::string{UNKNOWN_PATH}};
    return fs::path{std::wstring{raw}};
}

Result<fs::path> private_temp_folder() {
    // GetTempPath2W came with Windows 11 and later updates of 10 (and is missing from Wine 8):
    // it gives SYSTEM processes a folder of their own, and ordinary users the same as
    // GetTempPathW. It is looked up at run time so that the launcher starts on both.
    using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
    static GetTempPathFunction const get_temp_path = [] {
        GetTempPathFunction found = nullptr;
        if (HMODULE const kernel = ::GetModuleHandleW(L"kernel32.dll")) {
            FARPROC const address = ::GetProcAddress(kernel, "GetTempPath2W");
            static_assert(sizeof address == sizeof found);
            std::memcpy(&found, &address, sizeof found);
        }
        return found != nullptr ? found : &::GetTempPathW;
    }();
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        DWORD const length = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0)
            return last_os_error();
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        // Too small: the answer is the size needed, terminator included.
        buffer.assign(length + 1, L'\0');
    }
    // The system ends the folder with a separator; a root such as "C:\" keeps its own.
    while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/'))
        buffer.pop_back();
    fs::path folder{buffer};
    if (auto created = platform::create_directories(folder); !created)
        return std::move(created).failure();
    return folder;
}

namespace {

// Makes one folder, or finds one there already (through a link too): ERROR_SUCCESS, or the
// system's code of the failure.
DWORD make_folder(fs::path const& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr))
        return ERROR_SUCCESS;
    DWORD const error = ::GetLastError();
    // Made by someone else, or a file in the way.
    if (error == ERROR_ALREADY_EXISTS && is_folder(path))
        return ERROR_SUCCESS;
    return error;
}

} // namespace

Result<void> create_directories(fs::path const& folder) {
    // The usual case first, one call: the folder is there already, or only the folder itself is
    // missing. Unpacking a build asks this for every new folder; asking about every folder from
    // the root down instead made a tree 1,000 folders deep take a quadratic 23 s under Wine.
    DWORD error = make_folder(folder);
    if (error == ERROR_SUCCESS)
        return {};
    // Otherwise up to the nearest folder that exists, then the missing ones down from there, each
    // made once. The drive or share and the root separator are never made here.
    std::vector<fs::path> missing{folder};
    while (error == ERROR_PATH_NOT_FOUND) {
        fs::path parent = missing.back().parent_path();
        if (parent == missing.back() || parent.relative_path().empty())
            break;
        error = make_folder(parent);
        if (error == ERROR_PATH_NOT_FOUND)
            missing.push_back(std::move(parent));
    }
    if (error != ERROR_SUCCESS)
        return os_error(static_cast<int>(error));
    for (auto below = missing.rbegin(); below != missing.rend(); ++below) {
        if (DWORD const failed = make_folder(*below); failed != ERROR_SUCCESS)
            return os_error(static_cast<int>(failed));
    }
    return {};
}

} // namespace platform
