#pragma once

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The operating-system facilities the launcher uses, as plain functions. linux.cpp and
// windows.cpp each implement all of it; CMake compiles one. Every failure is one text in the
// shape "<system message> (os error N)".
namespace platform {

inline constexpr std::string_view UNKNOWN_PATH = "unknown path";

// Paths are UTF-8 text everywhere outside platform/. These two are the only crossings: Linux
// keeps the bytes as they are; Windows converts to and from UTF-16 (never the ANSI code page).
std::string path_text(std::filesystem::path const& path);
std::filesystem::path path_from_text(std::string_view text);

// The program's arguments after its own name, as paths. Linux takes argv's bytes as they are;
// Windows reads the command line as UTF-16 (CommandLineToArgvW), never through the ANSI code page
// that the char form of argv passes through, and leaves argv aside.
Result<std::vector<std::filesystem::path>> program_arguments(int argc, char** argv);

// "<message> (os error N)" for an OS error code (errno on Linux, GetLastError on Windows).
std::string os_error_text(int code);
// The same for the calling thread's last OS error.
std::string last_os_error_text();
// The same for a std::error_code from std::filesystem (system category codes).
std::string os_error_text(std::error_code const& error);

// The user's local application-data folder (Linux: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share; Windows: the known folder LocalAppData). Not created here. "unknown path"
// when none resolves.
Result<std::filesystem::path> local_data_folder();

// The per-user private temporary folder, created when absent. On Linux it lies in the user's
// cache folder, <cache>/com.fernhollow.mistvalelauncher, <cache> being $XDG_CACHE_HOME when
// absolute, else $HOME/.cache; "unknown path" when neither resolves. Being inside the user's own
// folders it is per user by construction, as Windows' temporary folder is, and nobody else can
// take its name first. It is made 0700 and must be a real folder owned by the user: a link or a
// file in its place fails with "Not a directory (os error 20)", another user's folder with
// "Permission denied (os error 13)". $XDG_RUNTIME_DIR is not used: it is a small RAM-backed
// folder that cannot hold a build archive. Windows: the temporary folder the system gives the
// user (GetTempPath2W where it exists, else GetTempPathW), which already lies in the user's own
// profile; no folder of ours is added below it.
Result<std::filesystem::path> private_temp_folder();

// Creates the folder and every missing folder above it; an existing folder is success.
Result<void> create_directories(std::filesystem::path const& folder);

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

// An open file with positional reads and appending writes. Move-only; closes on destruction.
class File {
public:
    // Never waits on what it opens: anything but a file or a folder (a FIFO, a device, a socket)
    // fails with "Invalid argument (os error 22)" (Windows: any file opens without waiting).
    static Result<File> open_for_reading(std::filesystem::path const& path, Links links = Links::Follow);
    // Creates the file, or empties it when it exists.
    static Result<File> create_for_writing(std::filesystem::path const& path, Access access = Access::Default,
                                           Links links = Links::Follow);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(File const&) = delete;
    File& operator=(File const&) = delete;
    ~File();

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

    bool is_open() const noexcept { return m_handle >= 0; }

private:
    explicit File(std::intptr_t handle) noexcept : m_handle(handle) {}
    std::intptr_t m_handle = -1;
};

// Protects bytes for the current user (authenticated encryption under a per-user key). On Linux
// the key lives in the Secret Service when the session runs an unlocked one (never started,
// unlocked or prompted for here; a few seconds at most), else in a 0600 key file under
// $XDG_CONFIG_HOME (or $HOME/.config)/com.fernhollow.mistvalelauncher.
Result<std::vector<std::uint8_t>> protect_data(std::span<std::uint8_t const> plain);
// Reverses protect_data, trying every key the user has; fails for bytes changed in any way, cut
// short or protected under another key (Linux: "Bad message (os error 74)"). Windows: the
// system's own protection (CryptProtectData) for the current user, without description,
// entropy or prompt.
Result<std::vector<std::uint8_t>> unprotect_data(std::span<std::uint8_t const> protected_bytes);

// Starts a program with argv of exactly its path, in `working_folder`, with the launcher's
// environment and standard streams inherited; no other descriptor or handle of the launcher
// reaches it. Answers once the process exists; nothing is kept and the child is reaped without
// the caller waiting. Windows: CreateProcessW with the quoted path as the whole command line,
// inheriting no handles, both returned handles closed at once.
Result<void> start_process(std::filesystem::path const& executable, std::filesystem::path const& working_folder);

// Fills `bytes` from the system's random generator (getrandom, BCryptGenRandom).
Result<void> fill_random(std::span<std::byte> bytes);

// Opens an address with the desktop's default handler (GIO; ShellExecuteExW on Windows).
Result<void> open_url(std::string const& url);

// A socket as the system names it: a descriptor on Linux, a SOCKET on Windows.
using SocketHandle = std::uintptr_t;
enum class SocketWait { Read, Write };
// Whether the socket is ready for `wait` at this moment (an error or a hang-up counts as ready).
bool socket_ready(SocketHandle socket, SocketWait wait);
// Closes a socket; answers 0, or -1 when the system refused, as curl's close callback does.
int close_socket(SocketHandle socket);

// Free space on the disk that holds `path`, as far as the calling user may use it (Windows:
// GetDiskFreeSpaceExW's space for the caller, quotas included; the cluster size from
// GetDiskFreeSpaceW on the volume's root).
struct DiskSpace {
    std::uint64_t available = 0;
    // The unit the disk hands out space in; a file takes its size rounded up to it.
    std::uint64_t block_size = 1;
    // How many more files and folders the disk can make: Linux's free inodes (statvfs f_favail),
    // UINT64_MAX where the file system keeps no such count (it reports no inodes at all, as
    // Btrfs does) or, as on Windows, takes each file's record out of `available`.
    std::uint64_t available_entries = UINT64_MAX;
    // What each new file or folder takes of `available` beyond its content: 0 on Linux, whose
    // inodes are counted apart; on Windows NTFS's file record of 1 KiB, which the master file
    // table takes from the free space as it grows.
    std::uint64_t entry_cost = 0;
};
Result<DiskSpace> disk_space(std::filesystem::path const& path);

// The operating system's text for a full disk: "No space left on device (os error 28)" on Linux
// (ENOSPC), the text of ERROR_DISK_FULL (112) on Windows.
std::string disk_full_text();

// An exclusive lock on a file, held as long as the object lives (also against other processes,
// and against a second lock of the same file in this process): flock() on Linux, LockFileEx on
// Windows. A link in place of the lock file is refused.
class FileLock {
public:
    // Creates the lock file when absent and takes the lock without waiting: nothing when someone
    // else holds it, the OS text when the file cannot be opened or locked.
    static Result<std::optional<FileLock>> try_lock(std::filesystem::path const& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(FileLock const&) = delete;
    FileLock& operator=(FileLock const&) = delete;
    ~FileLock();

private:
    explicit FileLock(std::intptr_t handle) noexcept : m_handle(handle) {}
    std::intptr_t m_handle = -1;
};

} // namespace platform
