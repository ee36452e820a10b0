#pragma once

#include "common/result.h"
#include "platform/handle.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// Files: whole small records read and written in one piece, and open files for the archive.
namespace platform {

// Asks the file system for the path's attributes, following links: success when it answers.
Result<void> query_attributes(std::filesystem::path const& path);

// The largest file read_file reads: it serves only the launcher's small records.
inline constexpr std::uint64_t SMALL_FILE_LIMIT = 1u << 20;

// Reads a whole small file (a record of the launcher's own), following links. Anything but a
// regular file fails without waiting on it (a FIFO, a pipe or a device never blocks the caller): a
// folder with "Is a directory (os error 21)", anything else with "Invalid argument (os error 22)";
// a file larger than SMALL_FILE_LIMIT with "File too large (os error 27)". Windows gives the
// system's texts for ERROR_DIRECTORY_NOT_SUPPORTED (336), ERROR_INVALID_PARAMETER (87) and
// ERROR_FILE_TOO_LARGE (223).
Result<std::string> read_file(std::filesystem::path const& path);

// Who may read a file the launcher creates. OwnerOnly is for files that hold tokens. On Windows
// both give the file the folder's inherited access list: the launcher's files lie in the user's
// LocalAppData, which only the user (and SYSTEM and the administrators) may enter.
enum class Access { Default, OwnerOnly };

// Writes a whole small file: the bytes go to a new file in the same folder, which then replaces
// the path in one step (Windows: MoveFileExW, replacing and written through). A crash leaves
// either the old content or the new one, and whatever stood at the path (a link included) is
// replaced, never followed. A folder at the path fails with "Is a directory (os error 21)"
// (Windows: ERROR_DIRECTORY_NOT_SUPPORTED, 336); on any failure the path is left as it was and
// no other file remains. Windows: when the old file is in use (held open without delete sharing,
// so that the rename is refused), the file is written in place instead: opened, emptied, written
// and flushed, with the texts of that open and write (a failure part-way through may then leave
// a damaged file); no draft remains either way.
Result<void> write_file(std::filesystem::path const& path, std::string_view bytes, Access access = Access::Default);

// Removes a file (not a folder).
Result<void> remove_file(std::filesystem::path const& path);

// Whether opening a path may follow a symbolic link in its last component (Windows: any reparse
// point, junctions included).
enum class Links { Follow, DoNotFollow };

// Gives a file's handle back to the system (files_posix.cpp, files_windows.cpp).
struct CloseFile {
    void operator()(std::intptr_t handle) const noexcept;
};

// An open file with positional reads and appending writes. Move-only; closes on destruction.
class File {
public:
    // Never waits on what it opens: anything but a file or a folder (a FIFO, a device, a socket)
    // fails with "Invalid argument (os error 22)" (Windows: any file opens without waiting).
    static Result<File> open_for_reading(std::filesystem::path const& path, Links links = Links::Follow);
    // Creates the file, or empties it when it exists.
    static Result<File> create_for_writing(std::filesystem::path const& path, Access access = Access::Default,
                                           Links links = Links::Follow);

    // Reads up to buffer.size() bytes at `offset`; answers the count, 0 at the end of the file.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) const;
    Result<std::uint64_t> size() const;
    // Writes every byte after those already written.
    Result<void> write_all(std::span<std::byte const> bytes);
    // Adds execute permission where the Unix mode of an archive entry grants it (owner, group,
    // other bits of `unix_mode` & 0111). Does nothing on systems without such bits.
    Result<void> add_execute_permission(std::uint32_t unix_mode);
    // Closes the file, reporting a failure the system notices only then.
    Result<void> close();

    bool is_open() const noexcept { return m_handle.valid(); }

private:
    // A folder creates files by name in itself.
    friend class Folder;
    explicit File(UniqueHandle<CloseFile> handle) noexcept : m_handle(std::move(handle)) {}
    UniqueHandle<CloseFile> m_handle;
};

// The name a whole-file write puts its draft under, beside `path`: ".<name>.<16 random hex
// digits>.tmp", so that nobody can have guessed it.
Result<std::filesystem::path> draft_path(std::filesystem::path const& path);

} // namespace platform
