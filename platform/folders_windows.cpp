#include "platform/folders.h"

#include "platform/errors.h"
#include "platform/paths.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstring>
#include <memory>
#include <string>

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

Result<void> create_directories(fs::path const& folder) {
    fs::path current;
    for (auto const& component : folder) {
        current /= component;
        // The drive or share and the root separator are never made here.
        if (component.empty() || current.relative_path().empty())
            continue;
        DWORD const attributes = ::GetFileAttributesW(current.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        if (::CreateDirectoryW(current.c_str(), nullptr))
            continue;
        DWORD const error = ::GetLastError();
        if (error == ERROR_ALREADY_EXISTS) {
            // Made by someone else in between, or a file in the way.
            DWORD const now = ::GetFileAttributesW(current.c_str());
            if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0)
                continue;
        }
        return os_error(static_cast<int>(error));
    }
    return {};
}

} // namespace platform
