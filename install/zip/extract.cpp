#include "install/zip/extract.h"

#include "install/zip/names.h"
#include "install/zip/reader.h"
#include "platform/platform.h"

#include <array>
#include <string>
#include <unordered_set>

namespace install::zip {

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = 8 * 1024;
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

Result<void> write_entry(EntryReader& reader, std::filesystem::path const& target, EntryInfo const& entry) {
    // Links are followed: the archive cannot make any (none is ever created here), so a link in the
    // install folder is one the user placed, for example to keep big data on another disk.
    auto file = platform::File::create_for_writing(target);
    if (!file)
        return Error{file.error()};
    std::array<std::byte, COPY_BUFFER_SIZE> buffer{};
    for (;;) {
        auto count = reader.read(buffer);
        if (!count)
            return Error{count.error()};
        if (*count == 0)
            break;
        if (auto written = file->write_all(std::span{buffer}.first(*count)); !written)
            return written;
    }
    if (auto mode = execute_mode(entry)) {
        if (auto added = file->add_execute_permission(*mode); !added)
            return added;
    }
    return file->close();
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

    FolderMaker folders;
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
        if (auto written = write_entry(**reader, target, entry); !written)
            return written;
    }
    return {};
}

} // namespace install::zip
