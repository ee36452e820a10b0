#include "install/zip/extract.h"

#include "install/zip/names.h"
#include "install/zip/reader.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/folders.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace install::zip {

namespace {

// Every entry streams from the archive to its file through this one buffer, so neither is ever held
// whole. Its size is the benchmark's pick (bench/unpack.sh): against 8 KiB it cut the system time
// of stored entries by a fifth and of Deflate entries by half (far fewer write calls), and ISA-L
// inflates at its pace only when it can write well beyond its own 64 KiB window. 256 KiB to 1 MiB
// measured alike, 4 MiB slower. Preallocating each file to its recorded size (fallocate) and
// read-ahead advice on the archive measured no gain and were left out.
constexpr std::size_t COPY_BUFFER_SIZE = 256 * 1024;
constexpr std::uint32_t FILE_TYPE_MASK = 0170000;
constexpr std::uint32_t REGULAR_FILE_TYPE = 0100000;

// Folders this run has already made sure of. Nothing else writes the install folder while it is
// unpacked and nothing here deletes, so a folder once there stays there; this spares thousands
// of entries in the same few folders a walk of mkdir calls each.
class FolderMaker {
public:
    Result<void> ensure(std::filesystem::path const& folder) {
        if (m_known.contains(folder.native()))
            return {};
        if (auto created = platform::create_directories(folder); !created)
            return created;
        m_known.insert(folder.native());
        return {};
    }

private:
    std::unordered_set<std::filesystem::path::string_type> m_known;
};

// Execute bits are the one attribute kept: without them the game and its helpers cannot start on
// Linux. Only regular files (or entries that give no type) qualify; a link entry's mode says
// nothing about the small file its target text becomes here.
std::optional<std::uint32_t> execute_mode(EntryInfo const& entry) {
    auto const mode = entry.unix_mode();
    if (!mode || (*mode & 0111) == 0)
        return std::nullopt;
    auto const type = *mode & FILE_TYPE_MASK;
    if (type != 0 && type != REGULAR_FILE_TYPE)
        return std::nullopt;
    return *mode;
}

Result<void> write_entry(EntryReader& reader, std::filesystem::path const& target, EntryInfo const& entry,
                         std::span<std::byte> buffer) {
    // Links are followed: the archive cannot make any (none is ever created here), so a link in the
    // install folder is one the user placed, for example to keep big data on another disk.
    auto file = platform::File::create_for_writing(target);
    if (!file)
        return Error{file.error()};
    for (;;) {
        auto count = reader.read(buffer);
        if (!count)
            return Error{count.error()};
        if (*count == 0)
            break;
        if (auto written = file->write_all(buffer.first(*count)); !written)
            return written;
    }
    if (auto mode = execute_mode(entry)) {
        if (auto added = file->add_execute_permission(*mode); !added)
            return added;
    }
    return file->close();
}

std::uint64_t round_up(std::uint64_t size, std::uint64_t block) {
    std::uint64_t const rest = size % block;
    if (rest == 0)
        return size;
    std::uint64_t const rounded = size + (block - rest);
    return rounded < size ? UINT64_MAX : rounded;
}

// The disk space of the nearest folder that exists on the way up to the root: the install folder
// itself may still be missing. Nothing when none answers; the unpacking then meets the problem
// and reports it in its own words.
std::optional<platform::DiskSpace> disk_space_of(std::filesystem::path const& folder) {
    for (std::filesystem::path current = folder;; current = current.parent_path()) {
        if (auto space = platform::disk_space(current))
            return *space;
        if (current.empty() || current == current.parent_path())
            return std::nullopt;
    }
}

// Whether the disk can take what the unpacking adds, judged before anything is written: every
// file's recorded size (which the reader holds each entry to), rounded up to the disk's blocks,
// less what the file it replaces takes now. A build that fits only partly would otherwise stop
// half-way with the old game already overwritten, and one that is far too large (an archive that
// honestly declares 10 GiB) would first fill the player's disk.
Result<void> check_free_space(Archive const& archive, std::filesystem::path const& install_folder) {
    std::uint64_t needed = 0;
    std::optional<platform::DiskSpace> space;
    // Whether each target's folder exists, asked once per folder: a file can only be replaced in a
    // folder that is there, and on a first install none is, which spares a question per file.
    std::unordered_map<std::filesystem::path::string_type, bool> folder_exists;
    for (std::size_t index = 0; index < archive.entry_count(); ++index) {
        EntryInfo const& entry = archive.entry(index);
        if (entry.is_folder() || entry.uncompressed_size == 0)
            continue;
        auto const relative = safe_relative_path(entry.name);
        if (!relative)
            continue;
        if (!space) {
            space = disk_space_of(install_folder);
            if (!space)
                return {};
        }
        std::uint64_t const added = round_up(entry.uncompressed_size, space->block_size);
        auto const target = join_entry_path(install_folder, *relative);
        auto [folder, unasked] = folder_exists.try_emplace(target.parent_path().native(), false);
        if (unasked) {
            std::error_code error;
            folder->second = std::filesystem::is_directory(target.parent_path(), error);
        }
        std::uint64_t freed = 0;
        if (folder->second) {
            std::error_code error;
            std::uint64_t const existing = std::filesystem::file_size(target, error);
            freed = error ? 0 : round_up(existing, space->block_size);
        }
        if (added > freed)
            needed = added - freed > UINT64_MAX - needed ? UINT64_MAX : needed + (added - freed);
    }
    if (space && needed > space->available)
        return platform::disk_full_error();
    return {};
}

} // namespace

Result<void> extract_archive(std::filesystem::path const& archive_path, std::filesystem::path const& install_folder) {
    // The archive waits in the temporary folder, where a link could swap in another file.
    auto file = platform::File::open_for_reading(archive_path, platform::Links::DoNotFollow);
    if (!file)
        return Error{file.error()};
    auto archive = Archive::open(std::move(*file));
    if (!archive)
        return Error{archive.error()};
    if (auto fits = check_free_space(**archive, install_folder); !fits)
        return fits;

    FolderMaker folders;
    std::vector<std::byte> buffer(COPY_BUFFER_SIZE);
    for (std::size_t index = 0; index < (*archive)->entry_count(); ++index) {
        auto reader = (*archive)->open_entry(index);
        if (!reader)
            return Error{reader.error()};
        EntryInfo const& entry = (*archive)->entry(index);
        auto const relative = safe_relative_path(entry.name);
        if (!relative)
            continue;
        auto const target = join_entry_path(install_folder, *relative);
        if (entry.is_folder()) {
            if (auto created = folders.ensure(target); !created)
                return created;
            continue;
        }
        if (target.has_parent_path()) {
            if (auto created = folders.ensure(target.parent_path()); !created)
                return created;
        }
        if (auto written = write_entry(**reader, target, entry, buffer); !written)
            return written;
    }
    return {};
}

} // namespace install::zip
