#pragma once

#include "common/result.h"
#include "platform/files.h"
#include "platform/handle.h"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <span>
#include <vector>

// The user's folders the launcher keeps its files in, and making folders.
namespace platform {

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

// An open folder, in which folders and files are made by their name alone: the system then looks
// up that one name in the folder it holds, however deep the folder lies, where a whole path costs
// a lookup of every folder from the root down (Wine's, name by name without regard to case, slow
// enough to make a tree some hundreds of folders deep cost the square of its depth). Links are
// followed as a path's are. Each `name` is one component, as the system would name it (Windows:
// trailing dots and spaces already dropped, since they are taken literally here); anything else
// fails with "Invalid argument (os error 22)" (Windows: ERROR_INVALID_NAME, 123). Move-only.
class Folder {
public:
    // Holds no folder.
    Folder() noexcept = default;
    bool is_open() const noexcept { return m_handle.valid(); }

    // Opens a folder that exists (or a link to one); a file fails with "Not a directory (os
    // error 20)" (Windows: ERROR_DIRECTORY, 267).
    static Result<Folder> open(std::filesystem::path const& path);

    // Makes the folder `name` in this one and opens it, or opens the folder already there: one
    // system call on Windows, two on Linux. A file in its place fails with "File exists (os
    // error 17)" (Windows: ERROR_ALREADY_EXISTS, 183), as create_directories does.
    Result<Folder> make_folder(std::filesystem::path const& name) const;

    // Creates the file `name` in this folder for writing, or empties it when it exists, as
    // File::create_for_writing does with its defaults, with the same failures.
    Result<File> create_file(std::filesystem::path const& name) const;

private:
    explicit Folder(UniqueHandle<CloseFile> handle) noexcept : m_handle(std::move(handle)) {}
    UniqueHandle<CloseFile> m_handle;
};

// Makes folders and files below one root in the order an unpacking meets them. It keeps the
// folder it entered last open, with the folders above it up to HELD_FOLDERS levels, so that a
// folder made in any of them, or a file created in the current one, costs the system one name's
// lookup however deep it lies. A move further up than that opens the folder the move starts from
// by its path, once. The root itself, and every missing folder above it, is made by
// create_directories on the first entry.
class FolderCursor {
public:
    // How many levels of folders stay open at most: a tree some thousands of folders deep would
    // otherwise use up the process's descriptors.
    static constexpr std::size_t HELD_FOLDERS = 128;

    explicit FolderCursor(std::filesystem::path root) : m_root(std::move(root)) {}

    // Makes the folder `components` names below the root (each a component, as Folder takes them;
    // none for the root), with every missing folder on the way, and keeps it as the current one.
    // An existing folder is success. After a failure the cursor stands at the root.
    Result<void> enter(std::span<std::filesystem::path const> components);

    // Creates the file `name` in the current folder (see Folder::create_file); before any enter,
    // in the root, which is made first.
    Result<File> create_file(std::filesystem::path const& name);

private:
    // The folder entered last: the deepest one held, else the root.
    Folder const& current() const { return m_held.empty() ? m_root_folder : m_held.back(); }

    std::filesystem::path m_root;
    Folder m_root_folder;
    // The names of the current folder below the root, and the folders of its last levels down to
    // it (none while it is the root).
    std::vector<std::filesystem::path> m_components;
    std::deque<Folder> m_held;
};

// Whether `name` is one component to make in a folder: not empty, no separator, no root or drive,
// neither "." nor "..".
bool is_single_name(std::filesystem::path const& name);

} // namespace platform
