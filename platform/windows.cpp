#include "platform/platform.h"

// winsock2.h must come before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <bcrypt.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

namespace {

// The one pair of conversions between the UTF-8 used everywhere else and the UTF-16 of the
// system calls. Invalid input becomes U+FFFD, as the system's own converters do.
std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty())
        return {};
    int const size = static_cast<int>(std::min<std::size_t>(text.size(), std::numeric_limits<int>::max()));
    int const length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string utf8_from_wide(std::wstring_view wide) {
    if (wide.empty())
        return {};
    int const size = static_cast<int>(std::min<std::size_t>(wide.size(), std::numeric_limits<int>::max()));
    int const length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

Error last_error() {
    return Error{last_os_error_text()};
}

HANDLE handle_of(std::intptr_t value) noexcept {
    return reinterpret_cast<HANDLE>(value);
}

// Owns a handle that is not handed out as a File.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) noexcept : m_handle(handle) {}
    OwnedHandle(OwnedHandle const&) = delete;
    OwnedHandle& operator=(OwnedHandle const&) = delete;
    ~OwnedHandle() {
        if (valid())
            ::CloseHandle(m_handle);
    }
    bool valid() const noexcept { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE get() const noexcept { return m_handle; }
    HANDLE release() noexcept { return std::exchange(m_handle, INVALID_HANDLE_VALUE); }

private:
    HANDLE m_handle;
};

struct CoTaskMemFreer {
    void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

struct LocalFreer {
    void operator()(BYTE* bytes) const { ::LocalFree(bytes); }
};

// The system's answer for a path that opening refused because it is a link:
// ERROR_STOPPED_ON_SYMLINK, which MinGW-w64's headers do not name.
constexpr DWORD LINK_REFUSED_ERROR = 681;
// "An operation is not supported on a directory": ERROR_DIRECTORY_NOT_SUPPORTED, the system's
// counterpart of "Is a directory", also not named there. Opening a folder as a file only says
// "Access is denied", which would send the player looking for a permission problem.
constexpr DWORD IS_A_FOLDER_ERROR = 336;
// What the std::filesystem error codes of the generic category mean in the system's codes, for
// the few that libstdc++ reports from the C runtime instead of the system.
DWORD system_code_of_errno(int code) {
    switch (code) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTDIR:
        return ERROR_DIRECTORY;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return 0;
    }
}

// Refuses an open handle whose file is a reparse point (a symbolic link, a junction), closing it.
Result<HANDLE> refuse_reparse_point(OwnedHandle& handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information))
        return last_error();
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return Error{os_error_text(static_cast<int>(LINK_REFUSED_ERROR))};
    return handle.release();
}

// Whether the path names a folder (a link to one included): what a refused open of it meant.
bool is_folder(fs::path const& path) {
    DWORD const attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The error of a failed open or rename at `path`: the system refuses a folder as "access
// denied", which is reported as the folder it is.
Error error_at(fs::path const& path, DWORD error) {
    if (error == ERROR_ACCESS_DENIED && is_folder(path))
        error = IS_A_FOLDER_ERROR;
    return Error{os_error_text(static_cast<int>(error))};
}

} // namespace

std::string path_text(fs::path const& path) {
    return utf8_from_wide(path.native());
}

fs::path path_from_text(std::string_view text) {
    return fs::path{wide_from_utf8(text)};
}

Result<std::vector<fs::path>> program_arguments(int, char**) {
    int count = 0;
    wchar_t** const raw = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (raw == nullptr)
        return last_error();
    std::unique_ptr<wchar_t*, decltype(&::LocalFree)> const words{raw, &::LocalFree};
    std::vector<fs::path> arguments;
    for (int i = 1; i < count; ++i)
        arguments.emplace_back(raw[i]);
    return arguments;
}

std::string os_error_text(int code) {
    wchar_t* raw = nullptr;
    DWORD const length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    std::unique_ptr<wchar_t, decltype(&::LocalFree)> const buffer{raw, &::LocalFree};
    std::wstring_view message{length > 0 && raw != nullptr ? raw : L"", length > 0 && raw != nullptr ? length : 0};
    // The system ends its messages with a line break; the rest of the text is kept as it is.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
        message.remove_suffix(1);
    std::string text = message.empty() ? std::string{"Unknown error"} : utf8_from_wide(message);
    return text + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
    return os_error_text(static_cast<int>(::GetLastError()));
}

std::string os_error_text(std::error_code const& error) {
    if (error.category() == std::system_category())
        return os_error_text(error.value());
    if (error.category() == std::generic_category()) {
        if (DWORD const code = system_code_of_errno(error.value()); code != 0)
            return os_error_text(static_cast<int>(code));
    }
    return error.message();
}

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
            return last_error();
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
        return Error{created.error()};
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
        return Error{os_error_text(static_cast<int>(error))};
    for (auto below = missing.rbegin(); below != missing.rend(); ++below) {
        if (DWORD const failed = make_folder(*below); failed != ERROR_SUCCESS)
            return Error{os_error_text(static_cast<int>(failed))};
    }
    return {};
}

Result<void> query_attributes(fs::path const& path) {
    // GetFileAttributesW answers for a link itself; opening the path with no access rights
    // follows it, so a link to nothing fails as a missing file does. Backup semantics let the
    // same call open a folder.
    OwnedHandle const handle{::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (!handle.valid())
        return last_error();
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information))
        return last_error();
    return {};
}

Result<std::string> read_file(fs::path const& path) {
    // Opening never waits: a pipe without a free instance and a file someone holds are refused at
    // once. Others may go on using the file, as File::open_for_reading lets them.
    OwnedHandle const file{::CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file.valid())
        return error_at(path, ::GetLastError());
    // A pipe, a console or another device could keep a read waiting for ever: only a file on a
    // disk is read.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        return Error{os_error_text(ERROR_INVALID_PARAMETER)};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information))
        return last_error();
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return Error{os_error_text(static_cast<int>(IS_A_FOLDER_ERROR))};
    // The size decides the reservation, so a huge (even sparse) file is refused before any of it
    // is read; the reading stops at the limit too, in case the file grows meanwhile.
    std::uint64_t const size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    if (size > SMALL_FILE_LIMIT)
        return Error{os_error_text(ERROR_FILE_TOO_LARGE)};
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buffer[16384];
    for (;;) {
        DWORD count = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr))
            return last_error();
        if (count == 0)
            break;
        if (bytes.size() + count > SMALL_FILE_LIMIT)
            return Error{os_error_text(ERROR_FILE_TOO_LARGE)};
        bytes.append(buffer, count);
    }
    return bytes;
}

namespace {

// Writes all of `bytes` to an open file and flushes them to the disk.
Result<void> write_and_flush(HANDLE file, std::string_view bytes) {
    for (std::string_view rest = bytes; !rest.empty();) {
        DWORD const wanted = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
        DWORD count = 0;
        if (!::WriteFile(file, rest.data(), wanted, &count, nullptr))
            return last_error();
        rest.remove_prefix(count);
    }
    if (!::FlushFileBuffers(file))
        return last_error();
    return {};
}

// Writes the file where it stands: opened (created when absent, emptied when present), written and
// flushed. Others keep every kind of access meanwhile, as the C runtime's and most programs'
// opens allow.
Result<void> write_in_place(fs::path const& path, std::string_view bytes) {
    OwnedHandle file{::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file.valid())
        return error_at(path, ::GetLastError());
    Result<void> written = write_and_flush(file.get(), bytes);
    if (!::CloseHandle(file.release()) && written)
        written = last_error();
    return written;
}

} // namespace

Result<void> write_file(fs::path const& path, std::string_view bytes, Access /*access*/) {
    // The new content goes to a fresh file beside the target (same folder, so the same volume)
    // under a name nobody can have guessed, and one rename then puts it in place: a crash leaves
    // the old file or the new one, and a link at the path is replaced rather than followed. Both
    // kinds of access give the file its folder's inherited access list (see the header).
    fs::path const folder = path.parent_path();
    std::wstring const name = path.filename().native();
    for (int attempt = 0;; ++attempt) {
        std::array<std::byte, 8> random{};
        if (auto filled = fill_random(random); !filled)
            return filled;
        static constexpr wchar_t DIGITS[] = L"0123456789abcdef";
        std::wstring draft_name = L"." + name + L".";
        for (std::byte const byte : random) {
            draft_name.push_back(DIGITS[std::to_integer<unsigned>(byte) >> 4]);
            draft_name.push_back(DIGITS[std::to_integer<unsigned>(byte) & 0xF]);
        }
        draft_name += L".tmp";
        fs::path const draft = folder / draft_name;
        // CREATE_NEW never opens what is already there, a link included; nobody else may open the
        // draft while it is written.
        OwnedHandle file{
            ::CreateFileW(draft.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (!file.valid()) {
            DWORD const error = ::GetLastError();
            if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && attempt < 3)
                continue;
            return Error{os_error_text(static_cast<int>(error))};
        }
        // The content reaches the disk before the name does, so that a power cut cannot leave the
        // new name on an empty file.
        Result<void> written = write_and_flush(file.get(), bytes);
        if (!::CloseHandle(file.release()) && written)
            written = last_error();
        if (written && ::MoveFileExW(draft.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        DWORD const error = ::GetLastError();
        ::DeleteFileW(draft.c_str());
        if (!written)
            return written;
        // Replacing a file needs delete access to it, which a program holding it open without
        // FILE_SHARE_DELETE withholds: the game keeps session.json open through the C runtime,
        // which shares reading and writing only, and a virus scanner may hold any file. Windows
        // refuses the rename as a sharing violation, Wine as denied access. The file is then
        // written in place, which those programs allow, with that write's own failure texts; a
        // crash during it can leave a damaged record, which reads as none.
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED)
            return write_in_place(path, bytes);
        return error_at(path, error);
    }
}

Result<void> remove_file(fs::path const& path) {
    if (!::DeleteFileW(path.c_str()))
        return last_error();
    return {};
}

Result<File> File::open_for_reading(fs::path const& path, Links links) {
    DWORD const flags = FILE_ATTRIBUTE_NORMAL | (links == Links::DoNotFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    // Others may go on reading, writing or deleting, as they may on Linux.
    OwnedHandle handle{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, flags, nullptr)};
    if (!handle.valid())
        return last_error();
    if (links == Links::DoNotFollow) {
        auto checked = refuse_reparse_point(handle);
        if (!checked)
            return Error{checked.error()};
        return File{reinterpret_cast<std::intptr_t>(*checked)};
    }
    return File{reinterpret_cast<std::intptr_t>(handle.release())};
}

Result<File> File::create_for_writing(fs::path const& path, Access /*access*/, Links links) {
    // Both kinds of access give the file the access list it inherits from its folder (see the
    // header): the launcher writes only below the user's own LocalAppData and temporary folder.
    if (links == Links::Follow) {
        OwnedHandle handle{::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (!handle.valid())
            return last_error();
        return File{reinterpret_cast<std::intptr_t>(handle.release())};
    }
    // Opened without truncation first: a link in the way is refused before anything is changed,
    // and only then is the file we really hold emptied.
    OwnedHandle handle{::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (!handle.valid())
        return last_error();
    auto checked = refuse_reparse_point(handle);
    if (!checked)
        return Error{checked.error()};
    File file{reinterpret_cast<std::intptr_t>(*checked)};
    FILE_END_OF_FILE_INFO empty{};
    if (!::SetFileInformationByHandle(*checked, FileEndOfFileInfo, &empty, sizeof empty))
        return last_error();
    return file;
}

File::File(File&& other) noexcept : m_handle(other.m_handle) {
    other.m_handle = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (m_handle >= 0)
            ::CloseHandle(handle_of(m_handle));
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

File::~File() {
    if (m_handle >= 0)
        ::CloseHandle(handle_of(m_handle));
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
    // The offset travels with the call, so reads from several threads never share a position.
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD const wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD count = 0;
    if (!::ReadFile(handle_of(m_handle), buffer.data(), wanted, &count, &position)) {
        DWORD const error = ::GetLastError();
        // Reading at or past the end is an empty read, as pread answers.
        if (error == ERROR_HANDLE_EOF)
            return std::size_t{0};
        return Error{os_error_text(static_cast<int>(error))};
    }
    return static_cast<std::size_t>(count);
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(m_handle), &size))
        return last_error();
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> File::write_all(std::span<std::byte const> bytes) {
    // The handle is only ever written from its start onwards, so its own position is the end of
    // what was written.
    while (!bytes.empty()) {
        DWORD const wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_of(m_handle), bytes.data(), wanted, &written, nullptr))
            return last_error();
        bytes = bytes.subspan(written);
    }
    return {};
}

Result<void> File::add_execute_permission(std::uint32_t /*unix_mode*/) {
    // Windows decides what may run by the file, not by a mode bit.
    return {};
}

Result<void> File::close() {
    HANDLE const handle = handle_of(m_handle);
    m_handle = -1;
    if (!::CloseHandle(handle))
        return last_error();
    return {};
}

Result<std::vector<std::uint8_t>> protect_data(std::span<std::uint8_t const> plain) {
    // An empty input still needs a valid pointer.
    BYTE empty = 0;
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 plain.empty() ? &empty : const_cast<BYTE*>(reinterpret_cast<BYTE const*>(plain.data()))};
    DATA_BLOB out{};
    // The current user's key (no CRYPTPROTECT_LOCAL_MACHINE), no description, no extra entropy,
    // and never a prompt.
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return last_error();
    std::unique_ptr<BYTE, LocalFreer> const owned{out.pbData};
    return std::vector<std::uint8_t>(out.pbData, out.pbData + out.cbData);
}

Result<std::vector<std::uint8_t>> unprotect_data(std::span<std::uint8_t const> protected_bytes) {
    BYTE empty = 0;
    DATA_BLOB in{static_cast<DWORD>(protected_bytes.size()),
                 protected_bytes.empty() ? &empty
                                         : const_cast<BYTE*>(reinterpret_cast<BYTE const*>(protected_bytes.data()))};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return last_error();
    std::unique_ptr<BYTE, LocalFreer> const owned{out.pbData};
    std::vector<std::uint8_t> plain(out.pbData, out.pbData + out.cbData);
    // The plain bytes are tokens: the system's copy is wiped before it goes back to the heap.
    ::SecureZeroMemory(out.pbData, out.cbData);
    return plain;
}

Result<void> start_process(fs::path const& executable, fs::path const& working_folder) {
    // The command line is the path in double quotes and nothing else, so a path with spaces is
    // still one argument. CreateProcessW may write into it, so it is a buffer of our own.
    std::wstring command_line = L"\"" + executable.native() + L"\"";

    // The game inherits the launcher's standard input, output and error, and nothing else: the
    // launcher's files and curl's sockets are none of its business, and an inherited handle to
    // the update lock or the archive would outlive the launcher in the game. Only an explicit
    // handle list narrows what bInheritHandles passes on; the system's own list of every
    // inheritable handle is never used. A handle in the list must be inheritable, so the ones
    // that are not are passed as inheritable duplicates, closed again once the game has them.
    struct OwnedHandle {
        HANDLE handle = nullptr;
        OwnedHandle() = default;
        OwnedHandle(OwnedHandle const&) = delete;
        OwnedHandle& operator=(OwnedHandle const&) = delete;
        ~OwnedHandle() {
            if (handle)
                ::CloseHandle(handle);
        }
    };
    OwnedHandle duplicates[3];
    HANDLE standard[3] = {};
    std::vector<HANDLE> inherited;
    DWORD const which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE const own = ::GetStdHandle(which[i]);
        DWORD flags = 0;
        // A GUI process often has none, or a value the system no longer knows.
        if (own == nullptr || own == INVALID_HANDLE_VALUE || !::GetHandleInformation(own, &flags))
            continue;
        HANDLE passed = own;
        if ((flags & HANDLE_FLAG_INHERIT) == 0) {
            // One handle behind two streams (output and error to one file) gets one duplicate.
            HANDLE shared = nullptr;
            for (int j = 0; j < i; ++j)
                if (standard[j] && ::GetStdHandle(which[j]) == own)
                    shared = standard[j];
            if (shared) {
                passed = shared;
            } else {
                if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &duplicates[i].handle, 0,
                                       TRUE, DUPLICATE_SAME_ACCESS))
                    continue;
                passed = duplicates[i].handle;
            }
        }
        standard[i] = passed;
        // The list takes each handle once.
        if (std::find(inherited.begin(), inherited.end(), passed) == inherited.end())
            inherited.push_back(passed);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    std::vector<unsigned char> attribute_memory;
    struct AttributeList {
        LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
        ~AttributeList() {
            if (list)
                ::DeleteProcThreadAttributeList(list);
        }
    } attributes;
    DWORD creation_flags = 0;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attribute_memory.resize(size);
        auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
            return last_error();
        attributes.list = list;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                         inherited.size() * sizeof(HANDLE), nullptr, nullptr))
            return last_error();
        startup.lpAttributeList = list;
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = standard[0];
        startup.StartupInfo.hStdOutput = standard[1];
        startup.StartupInfo.hStdError = standard[2];
        creation_flags = EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION process{};
    // The environment (null) and everything else are the system's defaults.
    BOOL const inherit = inherited.empty() ? FALSE : TRUE;
    if (!::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, inherit, creation_flags, nullptr,
                          working_folder.c_str(), &startup.StartupInfo, &process))
        return last_error();
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

Result<void> fill_random(std::span<std::byte> bytes) {
    while (!bytes.empty()) {
        ULONG const count = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        NTSTATUS const status =
            ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), count, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0)
            return Error{os_error_text(static_cast<int>(::RtlNtStatusToDosError(status)))};
        bytes = bytes.subspan(count);
    }
    return {};
}

Result<void> open_url(std::string const& url) {
    std::wstring const address = wide_from_utf8(url);
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    // No error dialog of the shell's own: the caller reports the failure. NOASYNC because the
    // calling thread may return to its message loop before a DDE conversation would end.
    execute.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    execute.lpVerb = L"open";
    execute.lpFile = address.c_str();
    execute.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&execute))
        return last_error();
    return {};
}

bool socket_ready(SocketHandle socket, SocketWait wait) {
    WSAPOLLFD probe{};
    probe.fd = static_cast<SOCKET>(socket);
    probe.events = wait == SocketWait::Read ? POLLRDNORM : POLLWRNORM;
    return ::WSAPoll(&probe, 1, 0) > 0;
}

int close_socket(SocketHandle socket) {
    return ::closesocket(static_cast<SOCKET>(socket)) == 0 ? 0 : -1;
}

// Every file and folder takes a record of the master file table, which grows into the free space;
// a folder's own index takes a cluster of its own once it outgrows its record.
constexpr std::uint64_t NTFS_FILE_RECORD_SIZE = 1024;

Result<DiskSpace> disk_space(fs::path const& path) {
    // The free space is asked of the folder itself (a file's own folder), so that a volume
    // mounted on a folder and the user's disk quota both count; the cluster size only the
    // volume's root answers.
    DWORD const attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return last_error();
    fs::path const folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? path : path.parent_path();
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        return last_error();
    std::wstring root(std::max<std::size_t>(folder.native().size() + 2, MAX_PATH + 1), L'\0');
    if (!::GetVolumePathNameW(folder.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return last_error();
    root.resize(std::wcslen(root.c_str()));
    DWORD sectors_per_cluster = 0;
    DWORD bytes_per_sector = 0;
    DWORD free_clusters = 0;
    DWORD total_clusters = 0;
    if (!::GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &total_clusters))
        return last_error();
    std::uint64_t const cluster = std::uint64_t{sectors_per_cluster} * bytes_per_sector;
    return DiskSpace{available.QuadPart, cluster != 0 ? cluster : 1, UINT64_MAX, NTFS_FILE_RECORD_SIZE};
}

std::string disk_full_text() {
    return os_error_text(ERROR_DISK_FULL);
}

Result<std::optional<FileLock>> FileLock::try_lock(fs::path const& path) {
    // A byte-range lock belongs to the handle, so a second open of the same file in this process
    // is refused just as another process is; the system drops it with the handle, also when the
    // process dies. The file itself stays open to others (only the lock is exclusive), and a link
    // in its place is refused as on Linux.
    OwnedHandle handle{::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (!handle.valid())
        return error_at(path, ::GetLastError());
    auto checked = refuse_reparse_point(handle);
    if (!checked)
        return Error{checked.error()};
    FileLock lock{reinterpret_cast<std::intptr_t>(*checked)};
    // The whole possible range, whatever the file's size.
    OVERLAPPED range{};
    if (!::LockFileEx(*checked, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &range)) {
        DWORD const error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION)
            return std::optional<FileLock>{};
        return Error{os_error_text(static_cast<int>(error))};
    }
    return std::optional<FileLock>{std::move(lock)};
}

namespace {

// Unlocks before closing: the system releases the lock of a closed handle only when it gets to it.
void release_lock(std::intptr_t value) noexcept {
    OVERLAPPED range{};
    ::UnlockFileEx(handle_of(value), 0, MAXDWORD, MAXDWORD, &range);
    ::CloseHandle(handle_of(value));
}

} // namespace

FileLock::FileLock(FileLock&& other) noexcept : m_handle(other.m_handle) {
    other.m_handle = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (m_handle >= 0)
            release_lock(m_handle);
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (m_handle >= 0)
        release_lock(m_handle);
}

} // namespace platform
