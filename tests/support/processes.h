#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

// What a test can see of the programs it starts, and of paths they report. Linux shows this
// process's open descriptors and children and a program's standard streams through /proc;
// Windows shows none of these, so there the answers are empty and agree with each other, and the
// checks built on them hold trivially.
namespace test_support {

// This process's open descriptors, each with what it refers to; empty on Windows.
std::set<std::string> open_descriptors();

// Whether this process has no child at all, running or dead: a started program must be nobody's
// zombie of ours. Windows keeps no ended child for its parent to reap, so there it is always true.
bool has_no_children();

// What this process's standard input, output and error refer to, in the form the stand-in game
// records its own ("closed" for a closed one); empty texts on Windows, where it records none.
std::array<std::string, 3> standard_stream_targets();

// Whether `reported`, a path a program reported, names `expected`, spelled by hand with '/': the
// same text on Linux; on Windows the same path, whichever separators each uses.
bool is_same_path(std::string const& reported, std::string const& expected);

// `path`, spelled by hand with '/', with this system's own separator.
std::string with_native_separators(std::string path);

// Wakes a waiting test when a file is written into or moved into a folder.
class FolderWatch {
public:
    explicit FolderWatch(std::filesystem::path const& folder);
    ~FolderWatch();
    FolderWatch(FolderWatch const&) = delete;
    FolderWatch& operator=(FolderWatch const&) = delete;

    // Returns once something changed in the folder since the last call, or after `limit`.
    void wait(std::chrono::milliseconds limit);

private:
    // A descriptor on Linux, a change notification handle on Windows.
    std::intptr_t m_handle;
};

} // namespace test_support
