#include "install/zip/extract.h"

#include "install/zip/names.h"
#include "install/zip/reader.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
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

// Links are followed: the archive cannot make any (none is ever created here), so a link in the
// install folder is one the user placed, for example to keep big data on another disk.
Result<void> write_entry(EntryReader& reader, Result<platform::File> file, EntryInfo const& entry,
                         std::span<std::byte> buffer) {
    if (!file)
        return std::move(file).failure();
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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// What the unpacking adds to the disk: the files and folders it creates, as a tree of the names
// below the install folder, and the space they take. Each name is asked of the disk once, and only
// where its folder exists, so a first install asks about the top level alone. Folder and empty
// file entries declare no bytes but each one costs the file system an inode (on Windows a file
// record), and a folder at least one block: an archive of 20 folder entries 1,980 deep, or of
// 3,000 empty files, would otherwise pass and use up the disk's inodes half-way.
class DiskCost {
public:
    DiskCost(std::filesystem::path const& install_folder, platform::DiskSpace const& space) : m_space(space) {
        std::error_code error;
        bool const exists = std::filesystem::is_directory(install_folder, error);
        m_nodes.push_back(Node{.folder = exists ? std::optional{install_folder} : std::nullopt, .file_size = 0});
        // The install folder itself, and any folder above it, may still be missing.
        for (std::filesystem::path current = install_folder; !std::filesystem::is_directory(current, error);
             current = current.parent_path()) {
            add_folder_cost();
            if (current.empty() || current == current.parent_path())
                break;
        }
    }

    void add_folder(std::span<std::string_view const> components) {
        std::size_t node = ROOT;
        for (auto component : components)
            node = child(node, component, Kind::Folder);
    }

    void add_file(std::span<std::string_view const> components, std::uint64_t size) {
        // A name with no component is the install folder itself, which no file can replace.
        if (components.empty())
            return;
        std::size_t node = ROOT;
        for (auto component : components.first(components.size() - 1))
            node = child(node, component, Kind::Folder);
        node = child(node, components.back(), Kind::File);
        std::uint64_t const added = round_up(size, m_space.block_size);
        // The space of the file it replaces comes back once, however often the archive names it.
        std::uint64_t const freed = round_up(std::exchange(m_nodes[node].file_size, 0), m_space.block_size);
        if (added > freed)
            m_bytes = saturating_add(m_bytes, added - freed);
    }

    bool fits() const { return m_bytes <= m_space.available && m_entries <= m_space.available_entries; }

private:
    static constexpr std::size_t ROOT = 0;
    enum class Kind { Folder, File };

    struct Node {
        // Set when the name is a folder on the disk already.
        std::optional<std::filesystem::path> folder;
        // The size of the file of that name on the disk, until a file entry has counted it.
        std::uint64_t file_size = 0;
    };

    struct Key {
        std::size_t parent;
        std::string_view name;
        bool operator==(Key const&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(Key const& key) const noexcept {
            return std::hash<std::string_view>{}(key.name) ^ (key.parent * 0x9E3779B97F4A7C15u);
        }
    };

    // The node of `name` in `parent`, made (and its cost counted) the first time it is named.
    std::size_t child(std::size_t parent, std::string_view name, Kind kind) {
        auto [found, added] = m_children.try_emplace(Key{parent, name}, m_nodes.size());
        if (!added)
            return found->second;
        Node node;
        bool on_disk = false;
        if (m_nodes[parent].folder) {
            std::filesystem::path path = *m_nodes[parent].folder / platform::path_from_text(name);
            std::error_code error;
            auto const status = std::filesystem::status(path, error);
            if (std::filesystem::is_directory(status)) {
                node.folder = std::move(path);
                on_disk = true;
            } else if (std::filesystem::is_regular_file(status)) {
                node.file_size = std::filesystem::file_size(path, error);
                if (error)
                    node.file_size = 0;
                on_disk = true;
            } else {
                on_disk = std::filesystem::exists(status);
            }
        }
        if (!on_disk) {
            if (kind == Kind::Folder)
                add_folder_cost();
            else
                add_entry_cost();
        }
        m_nodes.push_back(std::move(node));
        return found->second;
    }

    void add_entry_cost() {
        m_entries = saturating_add(m_entries, 1);
        m_bytes = saturating_add(m_bytes, m_space.entry_cost);
    }

    void add_folder_cost() {
        add_entry_cost();
        m_bytes = saturating_add(m_bytes, m_space.block_size);
    }

    platform::DiskSpace m_space;
    std::vector<Node> m_nodes;
    std::unordered_map<Key, std::size_t, KeyHash> m_children;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_entries = 0;
};

// Whether the disk can take what the unpacking adds, judged before anything is written: every
// file's recorded size (which the reader holds each entry to), rounded up to the disk's blocks,
// less what the file it replaces takes now, and what each new file and folder costs the file
// system (DiskCost). A build that fits only partly would otherwise stop half-way with the old game
// already overwritten, and one that is far too large (an archive that honestly declares 10 GiB)
// would first fill the player's disk.
Result<void> check_free_space(Archive const& archive, std::filesystem::path const& install_folder) {
    auto const space = disk_space_of(install_folder);
    if (!space)
        return {};
    DiskCost cost{install_folder, *space};
    for (std::size_t index = 0; index < archive.entry_count(); ++index) {
        EntryInfo const& entry = archive.entry(index);
        auto const relative = safe_relative_path(entry.name);
        if (!relative)
            continue;
        // Views into the entry's name, which the archive keeps as long as the check runs.
        auto const components = resolved_components(entry.name);
        if (entry.is_folder())
            cost.add_folder(components);
        else
            cost.add_file(components, entry.uncompressed_size);
    }
    if (!cost.fits())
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

    // Each folder is made, and each file created, by name in the folder last entered: a path from
    // the install folder down would have the system look up every folder on the way again, which
    // Wine does slowly enough to make a deep tree cost the square of its depth.
    platform::FolderCursor folders{install_folder};
    std::vector<std::filesystem::path> names;
    std::vector<std::byte> buffer(COPY_BUFFER_SIZE);
    for (std::size_t index = 0; index < (*archive)->entry_count(); ++index) {
        auto reader = (*archive)->open_entry(index);
        if (!reader)
            return Error{reader.error()};
        EntryInfo const& entry = (*archive)->entry(index);
        auto const relative = safe_relative_path(entry.name);
        if (!relative)
            continue;
        names.clear();
        for (auto component : resolved_components(*relative))
            names.push_back(platform::path_from_text(component));
        if (entry.is_folder()) {
            if (auto entered = folders.enter(names); !entered)
                return entered;
            continue;
        }
        if (names.empty()) {
            // A file named as the install folder itself ("." or "a/.."), which fails as writing
            // a folder does; only the folder above it is made.
            auto const target = join_entry_path(install_folder, *relative);
            if (target.has_parent_path()) {
                if (auto created = platform::create_directories(target.parent_path()); !created)
                    return created;
            }
            if (auto written = write_entry(**reader, platform::File::create_for_writing(target), entry, buffer);
                !written)
                return written;
            continue;
        }
        if (auto entered = folders.enter(std::span{names}.first(names.size() - 1)); !entered)
            return entered;
        if (auto written = write_entry(**reader, folders.create_file(names.back()), entry, buffer); !written)
            return written;
    }
    return {};
}

} // namespace install::zip
