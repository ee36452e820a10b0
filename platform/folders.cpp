/*
 * Moves through a folder tree below one root and creates files in the folder reached.
 * FolderCursor::enter keeps the path shared with the previous target and takes the rest one name
 * at a time; create_file then works there. A bounded run of the deepest folders stays open between
 * calls.
 */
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
    // The deepest folder the current one and the target share, from the folders held when it is
    // one of them, else by its path.
    std::size_t const shared =
        std::mismatch(m_components.begin(), m_components.end(), components.begin(), components.end()).first -
        m_components.begin();
    // Depth, counted from 1, of the shallowest held folder: with 5 components and 3 held it is 3,
    // so a shared depth of 4 keeps the first two.
    std::size_t const first_held = m_components.size() - m_held.size() + 1;
    if (shared == 0) {
        m_held.clear();
    } else if (shared >= first_held) {
        m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(shared - first_held + 1), m_held.end());
    } else {
        m_held.clear();
        fs::path folder = m_root;
        for (auto const& name : components.first(shared))
            folder /= name;
        auto opened = Folder::open(folder);
        if (!opened) {
            m_components.clear();
            return std::move(opened).failure();
        }
        m_held.emplace_back();
        std::swap(m_held.back(), *opened);
    }
    m_components.assign(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(shared));
    for (std::size_t index = shared; index < components.size(); ++index) {
        auto made = current().make_folder(components[index]);
        if (!made) {
            // Both lists are emptied together, since the depths above are worked out from their
            // sizes; the next enter starts from the root.
            m_held.clear();
            m_components.clear();
            return std::move(made).failure();
        }
        m_held.emplace_back();
        std::swap(m_held.back(), *made);
        // The shallowest folder goes first; returning to it later means reopening it by path.
        if (m_held.size() > HELD_FOLDERS)
            m_held.pop_front();
        m_components.push_back(components[index]);
    }
    return {};
}

Result<File> FolderCursor::create_file(fs::path const& name) {
    if (!m_root_folder.is_open()) {
        // An empty target opens the root, creating it if needed.
        if (auto entered = enter({}); !entered)
            return std::move(entered).failure();
    }
    return current().create_file(name);
}

} // namespace platform
