#include "platform/folders.h"

#include <algorithm>
#include <utility>

namespace platform {

namespace fs = std::filesystem;

bool is_single_name(fs::path const& name) {
    return !name.empty() && !name.has_root_path() && !name.has_parent_path() && name != "." && name != "..";
}

Result<void> FolderCursor::enter(std::span<fs::path const> components) {
    if (!m_root_folder.is_open()) {
        if (auto created = platform::create_directories(m_root); !created)
            return created;
        auto opened = Folder::open(m_root);
        if (!opened)
            return std::move(opened).failure();
        std::swap(m_root_folder, *opened);
    }
    // The names the current folder shares with the target: below the current folder one name at
    // a time, anywhere else from the root down.
    bool const below_current =
        std::mismatch(m_components.begin(), m_components.end(), components.begin(), components.end()).first ==
        m_components.end();
    std::size_t const kept = below_current ? m_components.size() : 0;
    Folder folder = below_current ? std::move(m_current) : Folder{};
    m_current = Folder{};
    m_components.clear();
    for (std::size_t index = kept; index < components.size(); ++index) {
        auto made = (folder.is_open() ? folder : m_root_folder).make_folder(components[index]);
        if (!made)
            return std::move(made).failure();
        // The folder it was made in closes with `made`.
        std::swap(folder, *made);
    }
    m_current = std::move(folder);
    m_components.assign(components.begin(), components.end());
    return {};
}

Result<File> FolderCursor::create_file(fs::path const& name) {
    if (!m_root_folder.is_open()) {
        if (auto entered = enter({}); !entered)
            return std::move(entered).failure();
    }
    return (m_current.is_open() ? m_current : m_root_folder).create_file(name);
}

} // namespace platform
