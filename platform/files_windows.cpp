#include "platform/files.h"

#include "platform/errors.h"
#include "platform/handles_windows.h"

#include <windows.h>

#include <algorithm>

namespace platform {

namespace fs = std::filesystem;

void CloseFile::operator()(std::intptr_t handle) const noexcept {
    ::CloseHandle(handle_of(handle));
}

Result<void> query_attributes(fs::path const& path) {
    // GetFileAttributesW answers for a link itself; opening the path with no access rights
    // follows it, so a link to nothing fails as a missing file does. Backup semantics let the
    // same call open a folder.
    OwnedHandle const handle{
        value_of(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr))};
    if (!handle.valid())
        return last_os_error();
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle_of(handle.get()), &information))
        return last_os_error();
    return {};
}

Result<std::string> read_file(fs::path const& path) {
    // Opening never waits: a pipe without a free instance and a file someone holds are refused at
    // once. Others may go on using the file, as File::open_for_reading lets them.
    OwnedHandle const owned{
        value_of(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))};
    if (!owned.valid())
        return error_at(path, ::GetLastError());
    HANDLE const file = handle_of(owned.get());
    // A pipe, a console or another device could keep a read waiting for ever: only a file on a
    // disk is read.
    if (::GetFileType(file) != FILE_TYPE_DISK)
        return os_error(ERROR_INVALID_PARAMETER);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information))
        return last_os_error();
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return os_error(static_cast<int>(IS_A_FOLDER_ERROR));
    // The size decides the reservation, so a huge (even sparse) file is refused before any of it
    // is read; the reading stops at the limit too, in case the file grows meanwhile.
    std::uint64_t const size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    if (size > SMALL_FILE_LIMIT)
        return os_error(ERROR_FILE_TOO_LARGE);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buffer[16384];
    for (;;) {
        DWORD count = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &count, nullptr))
            return last_os_error();
        if (count == 0)
            break;
        if (bytes.size() + count > SMALL_FILE_LIMIT)
            return os_error(ERROR_FILE_TOO_LARGE);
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
            return last_os_error();
        rest.remove_prefix(count);
    }
    if (!::FlushFileBuffers(file))
        return last_os_error();
    return {};
}

// Writes the file where it stands: opened (created when absent, emptied when present), written and
// flushed. Others keep every kind of access meanwhile, as the C runtime's and most programs'
// opens allow.
Result<void> write_in_place(fs::path const& path, std::string_view bytes) {
    OwnedHandle file{
        value_of(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))};
    if (!file.valid())
        return error_at(path, ::GetLastError());
    Result<void> written = write_and_flush(handle_of(file.get()), bytes);
    if (!::CloseHandle(handle_of(file.release())) && written)
        written = last_os_error();
    return written;
}

} // namespace

Result<void> write_file(fs::path const& path, std::string_view bytes, Access /*access*/) {
    // The new content goes to a fresh file beside the target (same folder, so the same volume)
    // under a name nobody can have guessed, and one rename then puts it in place: a crash leaves
    // the old file or the new one, and a link at the path is replaced rather than followed. Both
    // kinds of access give the file its folder's inherited access list (see the header).
    for (int attempt = 0;; ++attempt) {
        auto draft = draft_path(path);
        if (!draft)
            return std::move(draft).failure();
        // CREATE_NEW never opens what is already there, a link included; nobody else may open the
        // draft while it is written.
        OwnedHandle file{value_of(
            ::CreateFileW(draft->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr))};
        if (!file.valid()) {
            DWORD const error = ::GetLastError();
            if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && attempt < 3)
                continue;
            return os_error(static_cast<int>(error));
        }
        // The content reaches the disk before the name does, so that a power cut cannot leave the
        // new name on an empty file.
        Result<void> written = write_and_flush(handle_of(file.get()), bytes);
        if (!::CloseHandle(handle_of(file.release())) && written)
            written = last_os_error();
        if (written && ::MoveFileExW(draft->c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        DWORD const error = ::GetLastError();
        ::DeleteFileW(draft->c_str());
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
        return last_os_error();
    return {};
}

Result<File> File::open_for_reading(fs::path const& path, Links links) {
    DWORD const flags = FILE_ATTRIBUTE_NORMAL | (links == Links::DoNotFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    // Others may go on reading, writing or deleting, as they may on Linux.
    OwnedHandle handle{
        value_of(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, flags, nullptr))};
    if (!handle.valid())
        return last_os_error();
    if (links == Links::DoNotFollow) {
        if (auto checked = refuse_reparse_point(handle); !checked)
            return std::move(checked).failure();
    }
    return File{std::move(handle)};
}

Result<File> File::create_for_writing(fs::path const& path, Access /*access*/, Links links) {
    // Both kinds of access give the file the access list it inherits from its folder (see the
    // header): the launcher writes only below the user's own LocalAppData and temporary folder.
    if (links == Links::Follow) {
        OwnedHandle handle{value_of(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))};
        if (!handle.valid())
            return last_os_error();
        return File{std::move(handle)};
    }
    // Opened without truncation first: a link in the way is refused before anything is changed,
    // and only then is the file we really hold emptied.
    OwnedHandle handle{
        value_of(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr))};
    if (!handle.valid())
        return last_os_error();
    if (auto checked = refuse_reparse_point(handle); !checked)
        return std::move(checked).failure();
    FILE_END_OF_FILE_INFO empty{};
    if (!::SetFileInformationByHandle(handle_of(handle.get()), FileEndOfFileInfo, &empty, sizeof empty))
        return last_os_error();
    return File{std::move(handle)};
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
    // The offset travels with the call, so reads from several threads never share a position.
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD const wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD count = 0;
    if (!::ReadFile(handle_of(m_handle.get()), buffer.data(), wanted, &count, &position)) {
        DWORD const error = ::GetLastError();
        // Reading at or past the end is an empty read, as pread answers.
        if (error == ERROR_HANDLE_EOF)
            return std::size_t{0};
        return os_error(static_cast<int>(error));
    }
    return static_cast<std::size_t>(count);
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(m_handle.get()), &size))
        return last_os_error();
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> File::write_all(std::span<std::byte const> bytes) {
    // The handle is only ever written from its start onwards, so its own position is the end of
    // what was written.
    while (!bytes.empty()) {
        DWORD const wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_of(m_handle.get()), bytes.data(), wanted, &written, nullptr))
            return last_os_error();
        bytes = bytes.subspan(written);
    }
    return {};
}

Result<void> File::add_execute_permission(std::uint32_t /*unix_mode*/) {
    // Windows decides what may run by the file, not by a mode bit.
    return {};
}

Result<void> File::close() {
    if (!::CloseHandle(handle_of(m_handle.release())))
        return last_os_error();
    return {};
}

} // namespace platform
