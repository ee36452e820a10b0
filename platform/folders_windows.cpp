#include "platform/folders.h"

#include "platform/errors.h"
#include "platform/handles_windows.h"
#include "platform/paths.h"

#include <windows.h>

#include <winternl.h>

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

namespace {

// NTSTATUS values that ntstatus.h names (it cannot be included beside windows.h).
constexpr NTSTATUS NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035L);

// Opens or creates `name` in the folder `parent` through the native call, the one call that takes
// a name relative to an open folder: CreateFileW and CreateDirectoryW take whole paths only.
// Names match without regard to case, as the Win32 calls match them.
NTSTATUS create_in(HANDLE parent, fs::path const& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, HANDLE* handle) {
    std::wstring const& text = name.native();
    UNICODE_STRING object_name{};
    object_name.Buffer = const_cast<wchar_t*>(text.c_str());
    object_name.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK status{};
    return ::NtCreateFile(handle, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                          options, nullptr, 0);
}

// A name NtCreateFile can take: one component that fits a UNICODE_STRING (a component longer than
// the file system's 255 characters fails in the call itself).
bool is_name_to_create(fs::path const& name) {
    return is_single_name(name) && name.native().size() <= 0x7FFF;
}

Error status_error(NTSTATUS status) {
    return os_error(static_cast<int>(::RtlNtStatusToDosError(status)));
}

} // namespace

Result<Folder> Folder::open(fs::path const& path) {
    // Backup semantics let CreateFileW open a folder; passing through it is all a folder is used for.
    UniqueHandle<CloseFile> handle{value_of(
        ::CreateFileW(path.c_str(), FILE_TRAVERSE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr))};
    if (!handle.valid())
        return last_os_error();
    // Backup semantics open a file as well.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle_of(handle.get()), &information))
        return last_os_error();
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return os_error(ERROR_DIRECTORY);
    return Folder{std::move(handle)};
}

Result<Folder> Folder::make_folder(fs::path const& name) const {
    if (!is_name_to_create(name))
        return os_error(ERROR_INVALID_NAME);
    HANDLE made = nullptr;
    NTSTATUS const status =
        create_in(handle_of(m_handle.get()), name, FILE_TRAVERSE | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF, FILE_DIRECTORY_FILE, &made);
    // A file in the way: CreateDirectoryW's answer for it.
    if (status == NOT_A_DIRECTORY || status == OBJECT_NAME_COLLISION)
        return os_error(ERROR_ALREADY_EXISTS);
    if (!NT_SUCCESS(status))
        return status_error(status);
    return Folder{UniqueHandle<CloseFile>{value_of(made)}};
}

Result<File> Folder::create_file(fs::path const& name) const {
    if (!is_name_to_create(name))
        return os_error(ERROR_INVALID_NAME);
    // What CreateFileW asks for File::create_for_writing: write access (plus reading the
    // attributes, for the file's size, and waiting on it, for synchronous writes), others may read
    // and delete, CREATE_ALWAYS; a folder in the way fails as "access denied" there too.
    HANDLE created = nullptr;
    NTSTATUS const status =
        create_in(handle_of(m_handle.get()), name, GENERIC_WRITE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OVERWRITE_IF,
                  FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &created);
    if (!NT_SUCCESS(status))
        return status_error(status);
    return File{UniqueHandle<CloseFile>{value_of(created)}};
}

} // namespace platform
