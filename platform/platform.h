#pragma once

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// The per-user private temporary folder, created when absent (Linux: <tmp>/com.fernhollow.
// mistvalelauncher-<uid>, <tmp> being $TMPDIR when absolute, else /tmp; mode 0700, owned by the
// user and not a link; a folder of ours open to others is narrowed to 0700). $XDG_RUNTIME_DIR is
// not used: it is a small RAM-backed folder that cannot hold a build archive. Fails with the OS
// text when the name is taken by a link or a file ("Not a directory (os error 20)") or by another
// user's folder ("Permission denied (os error 13)"). Windows: the temporary folder the system
// gives the user (GetTempPath2W where it exists, else GetTempPathW), which already lies in the
// user's own profile; no folder of ours is added below it.
Result<std::filesystem::path> private_temp_folder();

// Creates the folder and every missing folder above it; an existing folder is success.
Result<void> create_directories(std::filesystem::path const& folder);

// Asks the file system for the path's attributes, following links: success when it answers.
Result<void> query_attributes(std::filesystem::path const& path);

// Reads a whole file.
Result<std::string> read_file(std::filesystem::path const& path);

// Who may read a file the launcher creates. OwnerOnly is for files that hold tokens. On Windows
// both give the file the folder's inherited access list: the launcher's files lie in the user's
// LocalAppData, which only the user (and SYSTEM and the administrators) may enter.
enum class Access { Default, OwnerOnly };

// Creates the file or empties it, writes all bytes and closes it.
Result<void> write_file(std::filesystem::path const& path, std::string_view bytes, Access access = Access::Default);

// Removes a file (not a folder).
Result<void> remove_file(std::filesystem::path const& path);

// Whether opening a path may follow a symbolic link in its last component (Windows: any reparse
// point, junctions included).
enum class Links { Follow, DoNotFollow };

// An open file with positional reads and appending writes. Move-only; closes on destruction.
class File {
public:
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
// environment and standard streams inherited. Answers once the process exists; nothing is kept
// and the child is reaped without the caller waiting. Windows: CreateProcessW with the quoted
// path as the whole command line, inheriting no handles, both returned handles closed at once.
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

} // namespace platform
