/*
 * Unpacks archives with extract_archive and compares the error text and the files on disk with
 * what is expected. The archives come from three places: make_zip builds them in memory, helpers
 * here patch single bytes of such an archive, and two folders hold ready-made ones. ZipExtract
 * gives the tests a root folder with the archive and the install folder side by side, so a test
 * can see whether anything landed outside the install folder. ZipExtractOnASmallDisk moves the
 * install folder onto a small mounted disk. Refusals that must come before any writing are checked
 * by the install folder being absent or unchanged; failures in the middle of an archive are
 * checked by the entries on either side.
 */
#include "install/zip/extract.h"
#include "install/zip/reader.h"
#include "platform/platform.h"
#include "support/file_kinds.h"
#include "support/os_error.h"
#include "support/small_disk.h"
#include "support/user_folders.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using install::zip::extract_archive;
using ziptest::Entry;
using ziptest::make_zip;
using ziptest::read_file;
using ziptest::write_file;

// Both paths are macros that the build has to define. GENERATED also holds the unpacked originals,
// in src and deflate64, which the tests compare against.
fs::path const GENERATED = ZIP_TEST_ARCHIVES;
fs::path const THIRD_PARTY = ZIP_THIRD_PARTY_ARCHIVES;

// These texts are compared in full, so a change of wording in the unpacking code has to be made
// here as well.
std::string const PASSWORD_REQUIRED = "unsupported Zip archive: Password required to decrypt file";
std::string const UNSUPPORTED_METHOD = "unsupported Zip archive: Compression method not supported";

// Each test unpacks in a folder of its own, inside user folders of its own.
class ZipExtract : public testing::Test {
protected:
    // create_directory makes one level only, so the folder above must exist by now. m_install is
    // left unmade on purpose: many tests take its absence as proof that a refused archive wrote
    // nothing.
    void SetUp() override { fs::create_directory(m_root); }

    // The file name is the same on every call, so a second call replaces the bytes behind a path
    // returned earlier. Unpack one archive before asking for the next.
    fs::path archive(std::string_view bytes) {
        fs::path const path = m_root / "archive.zip";
        write_file(path, bytes);
        return path;
    }

    // The order of these members matters: they are initialised from top to bottom, m_root from
    // m_folders and m_install from m_root.
    test_support::TemporaryUserFolders m_folders;
    fs::path m_root = m_folders.root() / "unpacking";
    fs::path m_install = m_root / "game";
};

// Turns success into an empty string, so that one comparison covers both outcomes and a failing
// test prints the error text it got instead of a bare false.
std::string error_of(Result<void> const& result) {
    return result ? std::string{} : result.error();
}

// Every file and folder below `folder`, relative, with folders marked by a trailing slash and
// files mapped to their bytes.
std::map<std::string, std::optional<std::string>> tree(fs::path const& folder) {
    // A map keeps its keys sorted, so two trees compare equal whatever order the file system lists
    // them in.
    std::map<std::string, std::optional<std::string>> items;
    // A missing folder gives the same empty map as an empty one. A test that needs to tell them
    // apart has to ask fs::exists itself.
    if (!fs::exists(folder))
        return items;
    for (auto const& item : fs::recursive_directory_iterator(folder)) {
        // generic_u8string gives forward slashes on every platform, so the expected names can be
        // written one way. It returns char8_t characters, which are copied one by one into a plain
        // string of the same UTF-8 bytes.
        auto const generic = fs::relative(item.path(), folder).generic_u8string();
        std::string const relative{generic.begin(), generic.end()};
        // Links are asked about first because is_directory follows them: a link to a folder would
        // otherwise be listed as a real folder. The iterator does not descend into linked folders
        // by default, so nothing behind a link is listed either.
        if (item.is_symlink())
            items[relative] = std::string{"<link>"};
        else if (item.is_directory())
            items[relative + "/"] = std::nullopt;
        else
            items[relative] = read_file(item.path());
    }
    return items;
}

// Execute bits and links are Linux's: Windows has no mode bits, and making links there needs a
// privilege players lack.
bool is_executable(fs::path const& path) {
    // Octal 0100 is the owner's execute bit; the bits for group and others are not looked at. Mode
    // 0750 gives 0100 and counts as executable, 0644 gives 0 and does not.
    return (test_support::permission_bits(path) & 0100) != 0;
}

TEST_F(ZipExtract, UnpacksArchivesMadeByRealToolsExactly) {
    auto const expected = tree(GENERATED / "src");
    // Without this check a missing src folder would give an empty tree, and an archive that
    // unpacked to nothing would then match it.
    ASSERT_FALSE(expected.empty());
    for (auto const* name :
         {"infozip_stored.zip", "infozip_deflate.zip", "infozip_descriptors.zip", "infozip_zip64.zip", "7z_deflate.zip",
          "7z_bzip2.zip", "7z_lzma.zip", "python_lzma.zip", "python_bzip2.zip"}) {
        SCOPED_TRACE(name);
        // A folder per archive, since in a shared one the files of an earlier archive would stand
        // in for those a later one failed to write.
        fs::path const install = m_root / name;
        EXPECT_EQ(error_of(extract_archive(GENERATED / name, install)), "");
        auto actual = tree(install);
        // Python's zipfile writes no folder entries; folders then come from the files' parents.
        EXPECT_EQ(actual, expected);
    }
}

TEST_F(ZipExtract, KeepsTheExecuteBitOfUnixEntriesOnly) {
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    ASSERT_EQ(error_of(extract_archive(GENERATED / "infozip_deflate.zip", m_install)), "");
    EXPECT_TRUE(is_executable(m_install / "Mistvale.exe"));
    EXPECT_FALSE(is_executable(m_install / "readme.txt"));

    // The four entries differ in their host and in the file type within their mode. dos.exe has
    // the mode 0100755 but is marked as made on DOS, so the mode must not count. untyped has 0755
    // without a file type and still gets its execute bit. link.so has 0120777, the type of a
    // symbolic link, and its execute bits must not pass to the plain file written for it.
    Entry dos{.name = "dos.exe", .data = "MZ", .version_made_by = ziptest::MADE_ON_DOS, .unix_mode = 0100755};
    Entry unix_tool{.name = "tool", .data = "#!/bin/sh\n", .unix_mode = 0100750};
    Entry untyped{.name = "untyped", .data = "x", .unix_mode = 0755};
    Entry link{.name = "link.so", .data = "target.so", .unix_mode = 0120777};
    ASSERT_EQ(error_of(extract_archive(archive(make_zip({dos, unix_tool, untyped, link})), m_install)), "");
    EXPECT_FALSE(is_executable(m_install / "dos.exe"));
    EXPECT_TRUE(is_executable(m_install / "tool"));
    EXPECT_TRUE(is_executable(m_install / "untyped"));
    // A link entry becomes a plain file holding the link text; no link is ever made.
    EXPECT_FALSE(fs::is_symlink(m_install / "link.so"));
    EXPECT_EQ(read_file(m_install / "link.so"), "target.so");
    EXPECT_FALSE(is_executable(m_install / "link.so"));
}

TEST_F(ZipExtract, DecodesDeflate64WithReferencesBeyond32KiB) {
    fs::path const path = GENERATED / "7z_deflate64.zip";
    // The archive is first opened on its own to prove that it holds what this test is about. If it
    // were ever made again with another method or without far references, these checks would fail,
    // where the unpacking alone would still succeed.
    auto file = platform::File::open_for_reading(path);
    ASSERT_TRUE(file);
    auto archive_file = install::zip::Archive::open(std::move(*file));
    ASSERT_TRUE(archive_file);
    ASSERT_EQ((*archive_file)->entry_count(), 1u);
    auto const& entry = (*archive_file)->entry(0);
    EXPECT_EQ(entry.method, 9);
    // The data is random 40 KiB blocks, each three times: it only shrinks this much when the
    // encoder reached back 40 KiB.
    EXPECT_EQ(entry.uncompressed_size, 9u * 40960u);
    // Nine blocks make 368 640 bytes, so the limit is 184 320. Three different random blocks take
    // about 122 880 bytes however they are packed, and the six repeats add little if each is a
    // reference to an earlier copy.
    EXPECT_LT(entry.compressed_size, entry.uncompressed_size / 2);

    ASSERT_EQ(error_of(extract_archive(path, m_install)), "");
    EXPECT_EQ(read_file(m_install / "far.bin"), read_file(GENERATED / "deflate64" / "far.bin"));
}

TEST_F(ZipExtract, UnpacksXzAndZstandardEntries) {
    // The rows repeat after "row 96;", and 20 000 of them come to 137 930 bytes. That gives the
    // decoders output far longer than the one-line texts, from input that compresses well.
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "row " + std::to_string(i % 97) + ";";
    std::vector<Entry> const entries = {
        {.name = "xz.txt", .data = "packed with xz\n", .method = 95},
        {.name = "zstd.txt", .data = "packed with zstd\n", .method = 93},
        {.name = "data/big.xz.bin", .data = big, .method = 95},
        {.name = "data/big.zst.bin", .data = big, .method = 93},
        {.name = "empty.zst", .data = "", .method = 93},
        {.name = "bzip2.txt", .data = "packed with bzip2\n", .method = 12},
    };
    ASSERT_EQ(error_of(extract_archive(archive(make_zip(entries)), m_install)), "");
    EXPECT_EQ(read_file(m_install / "xz.txt"), "packed with xz\n");
    EXPECT_EQ(read_file(m_install / "zstd.txt"), "packed with zstd\n");
    EXPECT_EQ(read_file(m_install / "data/big.xz.bin"), big);
    EXPECT_EQ(read_file(m_install / "data/big.zst.bin"), big);
    EXPECT_EQ(read_file(m_install / "empty.zst"), "");
    EXPECT_EQ(read_file(m_install / "bzip2.txt"), "packed with bzip2\n");
}

// Each XZ entry gets a dictionary of several MiB, which the next entry's decoder takes over: every
// entry must still come out as its own bytes, none mixed with the one before it.
TEST_F(ZipExtract, UnpacksLargeXzEntriesOneAfterAnother) {
    std::vector<std::string> contents;
    // The sizes go up and then down, so a dictionary kept from one entry is too small for the next
    // one once and larger than needed afterwards. The last entry, of 100 bytes, follows ones of
    // more than a MiB, whose leftovers would show at once.
    for (std::size_t size : {1536u * 1024u, 3u * 1024u * 1024u, 1200u * 1024u, 100u}) {
        std::string data;
        // contents.size() is the index of the entry being built, as it is pushed only after the
        // loop. Entry 0 starts "0:0;0:7919;0:5831;" and entry 1 starts "1:0;1:7919;", so bytes
        // left over from another entry differ in every row. The last row may overshoot the size,
        // and the resize cuts it.
        for (std::size_t i = 0; data.size() < size; ++i)
            data += std::to_string(contents.size()) + ":" + std::to_string(i * 7919 % 10007) + ";";
        data.resize(size);
        contents.push_back(std::move(data));
    }
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < contents.size(); ++i)
        entries.push_back({.name = "part" + std::to_string(i) + ".bin", .data = contents[i], .method = 95});
    ASSERT_EQ(error_of(extract_archive(archive(make_zip(entries)), m_install)), "");
    for (std::size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(i);
        // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print both strings on
        // a mismatch, and they run to megabytes.
        EXPECT_TRUE(read_file(m_install / ("part" + std::to_string(i) + ".bin")) == contents[i]);
    }
}

TEST_F(ZipExtract, ReadsZip64DirectoryAndExtraFields) {
    // Contents of five and six bytes would never need ZIP64 records. Asking for them explicitly
    // takes the reader through that path without an archive of more than 4 GiB.
    std::vector<Entry> const entries = {
        {.name = "a.txt", .data = "first", .method = 8},
        {.name = "b/c.txt", .data = "second", .method = 0},
    };
    ASSERT_EQ(error_of(extract_archive(archive(make_zip(entries, ziptest::Zip64::Yes)), m_install)), "");
    EXPECT_EQ(read_file(m_install / "a.txt"), "first");
    EXPECT_EQ(read_file(m_install / "b/c.txt"), "second");
}

TEST_F(ZipExtract, SkipsUnsafeNamesSilentlyAndUnpacksTheRest) {
    std::vector<Entry> entries;
    // Each of these names is absolute, names a drive or a server, climbs above the install folder
    // or contains a NUL. The last one is built with its length of 8, because a plain literal would
    // end at the NUL and leave the harmless name "nul".
    for (std::string const& name :
         std::vector<std::string>{"../x.dll", "/abs.txt", "\\abs2.txt", "C:drive.txt", "c:\\drive2.txt",
                                  "\\\\server\\share\\x", "a/../../up.txt", std::string{"nul\0.txt", 8}}) {
        entries.push_back({.name = name, .data = "evil"});
    }
    // This name goes up but stays inside: it resolves to b.txt. The expected tree has no folder
    // "a", so a part of a name that ".." cancels must not be created on the way.
    entries.push_back({.name = "a/../b.txt", .data = "b"});
    // A backslash separates folders on every platform, so on Linux too this has to give a folder
    // "data" and not one file with a backslash in its name.
    entries.push_back({.name = "data\\level1.bin", .data = "level"});
    entries.push_back({.name = "keep.txt", .data = "kept"});
    ASSERT_EQ(error_of(extract_archive(archive(make_zip(entries)), m_install)), "");

    std::map<std::string, std::optional<std::string>> const expected = {
        {"b.txt", "b"}, {"data/", std::nullopt}, {"data/level1.bin", "level"}, {"keep.txt", "kept"}};
    EXPECT_EQ(tree(m_install), expected);
    // Nothing next to the install folder either: only the archive and the folder itself.
    std::vector<std::string> beside;
    for (auto const& item : fs::directory_iterator(m_root))
        beside.push_back(item.path().filename().string());
    // A folder listing comes in no set order, so it is sorted before it is compared.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"archive.zip", "game"}));
}

TEST_F(ZipExtract, CreatesFoldersFromEntriesAndAsParents) {
    // The explicit archive has an entry for the folder itself, the implied one only a file inside
    // it. Both must end in the same tree, which the loop below checks.
    ASSERT_EQ(error_of(extract_archive(archive(make_zip({{.name = "data/"}, {.name = "data/level1.bin", .data = "1"}})),
                                       m_root / "explicit")),
              "");
    ASSERT_EQ(
        error_of(extract_archive(archive(make_zip({{.name = "data/level1.bin", .data = "1"}})), m_root / "implied")),
        "");
    for (auto const* folder : {"explicit", "implied"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(fs::is_directory(m_root / folder / "data"));
        EXPECT_EQ(read_file(m_root / folder / "data/level1.bin"), "1");
    }
}

// Entries in the order zip -r writes a deep tree, then names that move up, aside and down again,
// each name once with slashes and once with backslashes, and ".." that leaves a folder by name.
TEST_F(ZipExtract, UnpacksATreeFarBeyondMaxPathWhicheverWayTheEntriesMove) {
    // Each level adds the five letters of "level" and a separator, so 150 levels make a name of
    // 900 characters before the install folder's own path is added. Windows' MAX_PATH is 260.
    constexpr int DEPTH = 150;
    // Gives the name of a folder with its trailing separator: chain(2, "/") is "level/level/". The
    // result can therefore stand as a folder entry or have a file name added to it directly.
    auto chain = [](int depth, char const* separator) {
        std::string name;
        for (int level = 0; level < depth; ++level)
            name += std::string{"level"} + separator;
        return name;
    };
    std::vector<Entry> entries;
    for (int depth = 1; depth <= DEPTH; ++depth)
        entries.push_back({.name = chain(depth, "/")});
    entries.push_back({.name = chain(DEPTH, "/") + "bottom.txt", .data = "bottom"});
    // From level 150 the entries jump up to level 75, step aside into a new folder there, return
    // to the top and go all the way down again. An unpacker that keeps its place between entries
    // has to find the right folder after every such move.
    entries.push_back({.name = chain(DEPTH / 2, "\\") + "middle.txt", .data = "middle"});
    entries.push_back({.name = chain(DEPTH / 2, "/") + "side/a.txt", .data = "side"});
    entries.push_back({.name = "top.txt", .data = "top"});
    entries.push_back({.name = chain(DEPTH, "\\") + "again.txt", .data = "again"});
    // The ".." takes away the 150th level, so up.txt belongs in level 149. The loop below looks
    // for it at DEPTH - 1.
    entries.push_back({.name = chain(DEPTH, "/") + "../up.txt", .data = "up"});
    ASSERT_EQ(error_of(extract_archive(archive(make_zip(entries)), m_install)), "");

    // Checked path by path: the C runtime's listing of a folder stops at MAX_PATH.
    fs::path folder = m_install;
    // folder grows by one level each time round, and the assertion stops at the first level that
    // is missing. After the loop it names level 150, where bottom.txt and again.txt are expected.
    for (int depth = 1; depth <= DEPTH; ++depth) {
        folder /= "level";
        ASSERT_TRUE(fs::is_directory(folder)) << depth;
        if (depth == DEPTH / 2) {
            EXPECT_EQ(read_file(folder / "middle.txt"), "middle");
            EXPECT_EQ(read_file(folder / "side" / "a.txt"), "side");
        }
        if (depth == DEPTH - 1) {
            EXPECT_EQ(read_file(folder / "up.txt"), "up");
        }
    }
    EXPECT_EQ(read_file(folder / "bottom.txt"), "bottom");
    EXPECT_EQ(read_file(folder / "again.txt"), "again");
    std::vector<std::string> top;
    for (auto const& item : fs::directory_iterator(m_install))
        top.push_back(item.path().filename().string());
    std::sort(top.begin(), top.end());
    // Only these two names may stand at the top. A name whose backslashes were not taken as
    // separators would show up here on Linux as one long file name.
    EXPECT_EQ(top, (std::vector<std::string>{"level", "top.txt"}));
    EXPECT_EQ(read_file(m_install / "top.txt"), "top");
}

TEST_F(ZipExtract, OverwritesOverExistingContentAndDeletesNothing) {
    fs::create_directories(m_install / "data");
    write_file(m_install / "old-only.txt", "from an earlier build");
    // The old content is longer than the new on purpose: a file opened for writing without being
    // cut to zero length would keep the old tail after "new".
    write_file(m_install / "data/level1.bin", "a much longer earlier version of the level");
    ASSERT_EQ(error_of(extract_archive(
                  archive(make_zip({{.name = "data/"}, {.name = "data\\level1.bin", .data = "new"}})), m_install)),
              "");
    EXPECT_EQ(read_file(m_install / "old-only.txt"), "from an earlier build");
    EXPECT_EQ(read_file(m_install / "data/level1.bin"), "new");
}

TEST_F(ZipExtract, EmptyArchiveSucceedsAndChangesNothing) {
    ASSERT_EQ(error_of(extract_archive(archive(make_zip({})), m_install)), "");
    // Success therefore does not mean that the install folder exists; with no entries nothing is
    // created, not even the folder.
    EXPECT_FALSE(fs::exists(m_install));
}

TEST_F(ZipExtract, RejectsFilesThatAreNotZipArchivesBeforeTouchingTheFolder) {
    struct Case {
        std::string_view label;
        std::string bytes;
        std::string error;
    };
    // An archive without entries is just its end record of 22 bytes. The last case keeps the first
    // 16 and writes the rest anew: a directory offset of 0x1000, which is 4096 and far past the
    // end, and a comment length of zero. The truncated case keeps 40 bytes, which is the local
    // record of 34 and the start of the central directory, so no end record is left to find.
    std::string const eocd_only = make_zip({});
    Case const cases[] = {
        {"empty file", "", "invalid Zip archive: Could not find central directory end"},
        {"text", "this is not an archive, just some text that is long enough",
         "invalid Zip archive: Could not find central directory end"},
        {"truncated", make_zip({{.name = "a", .data = "abc"}}).substr(0, 40),
         "invalid Zip archive: Could not find central directory end"},
        // An end record whose directory would start beyond the end of the file.
        {"directory outside", eocd_only.substr(0, 16) + std::string{"\x00\x10\x00\x00\x00\x00", 6},
         "invalid Zip archive: Central directory lies outside the file"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(error_of(extract_archive(archive(c.bytes), m_install)), c.error);
        // The cases share one install folder, so this check means something for a case only
        // because every case before it also left the folder unmade.
        EXPECT_FALSE(fs::exists(m_install));
    }
}

// Reads a little-endian number, as Zip stores them: the bytes 22 00 00 00 in hexadecimal give 34.
// Each byte goes through unsigned char first, since a char may be signed and 0xFF would then widen
// to 0xFFFFFFFF and fill the upper bytes. The caller must make sure that four bytes are there.
std::uint32_t get32(std::string const& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Overwrites two bytes in place, the low one first: 200 becomes C8 00. The string never grows, so
// both positions must already exist.
void set16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// Writes the low half first, to stay little-endian: 0xFFFFFF00 becomes 00 FF FF FF.
void set32(std::string& bytes, std::size_t at, std::uint32_t value) {
    set16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
    set16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Each record on the way to the entries, damaged in turn: the ZIP64 end record the locator
// leads to, a central header, and a ZIP64 placeholder without the extra field it stands for.
TEST_F(ZipExtract, RejectsDamagedDirectoryRecordsBeforeTouchingTheFolder) {
    std::string const plain = make_zip({{.name = "a", .data = "abc"}});
    std::string const wide = make_zip({{.name = "a", .data = "abc"}}, ziptest::Zip64::Yes);
    // One entry named "a" with three stored bytes: its local record takes 34 bytes, and the
    // central directory starts right after it.
    std::size_t const directory = 34;
    // Counted from the back: the last 22 bytes are the end record, which carries no comment here,
    // and the 20 before it are the ZIP64 locator. Eight bytes into the locator stands the offset
    // of the ZIP64 end record. That field is 64 bits wide, and the cases below change only its
    // lower half.
    std::size_t const locator_offset = wide.size() - 22 - 20 + 8;
    // The bytes are taken by value, so each case damages a copy of its own and differs from a good
    // archive in one field only.
    auto damaged = [](std::string bytes, auto change) {
        change(bytes);
        return bytes;
    };
    struct Case {
        std::string_view label;
        std::string bytes;
        std::string error;
    };
    // The offsets count from the start of a record. In a central header, 24 is the uncompressed
    // size and 28 the length of the name; 200 there reaches far past a directory that holds one
    // short record. In the end record, 10 is the total number of entries, raised from 1 to 2. The
    // locator offset 0 leads to the first local record, which exists but has another signature.
    Case const cases[] = {
        {"ZIP64 locator pointing past the end of the file",
         damaged(wide, [&](std::string& b) { set32(b, locator_offset, 0xFFFFFF00); }),
         "invalid Zip archive: Invalid ZIP64 central directory end"},
        {"ZIP64 locator pointing at another record",
         damaged(wide, [&](std::string& b) { set32(b, locator_offset, 0); }),
         "invalid Zip archive: Invalid ZIP64 central directory end"},
        {"central header without its signature", damaged(plain, [&](std::string& b) { b[directory] = 'X'; }),
         "invalid Zip archive: Invalid central directory header"},
        {"central record running past the directory",
         damaged(plain, [&](std::string& b) { set16(b, directory + 28, 200); }),
         "invalid Zip archive: Invalid central directory header"},
        {"more entries counted than the directory holds",
         damaged(plain, [&](std::string& b) { set16(b, b.size() - 22 + 10, 2); }),
         "invalid Zip archive: Invalid central directory header"},
        {"size placeholder without a ZIP64 extra field",
         damaged(plain, [&](std::string& b) { set32(b, directory + 24, 0xFFFFFFFF); }),
         "invalid Zip archive: Invalid ZIP64 extra field"},
    };
    // Both archives have to unpack while undamaged, or the errors below could have some other
    // cause. That creates the install folder, so it is removed again before the loop checks that
    // it stays absent.
    ASSERT_EQ(error_of(extract_archive(archive(plain), m_install)), "");
    ASSERT_EQ(error_of(extract_archive(archive(wide), m_install)), "");
    fs::remove_all(m_install);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(error_of(extract_archive(archive(c.bytes), m_install)), c.error);
        EXPECT_FALSE(fs::exists(m_install));
    }
}

// An archive whose central directory lists its only entry `copies` times, each copy under its own
// name, all pointing at the one local record: every copy unpacks the same compressed bytes again.
std::string with_directory_entries_repeated(std::string const& zip, std::size_t copies) {
    // This holds only for an archive without a comment, where the end record is exactly the last
    // 22 bytes. The sizes and offsets are read from its 32-bit fields, so a ZIP64 archive will not
    // do either.
    std::size_t const end_at = zip.size() - 22;
    std::uint32_t const directory_size = get32(zip, end_at + 12);
    std::uint32_t const directory_offset = get32(zip, end_at + 16);
    // The whole directory is taken as one record, which is right only as long as the archive has a
    // single entry.
    std::string const record = zip.substr(directory_offset, directory_size);
    std::string out = zip.substr(0, directory_offset);
    for (std::size_t copy = 0; copy < copies; ++copy) {
        std::string renamed = record;
        // The fixed part of a central header takes 46 bytes and the name follows it. Eight copies
        // of "a.bin" become "a.bin" to "h.bin"; the names differ so that the copies cannot be
        // refused merely for being duplicates.
        renamed[46] = static_cast<char>('a' + copy); // the name's first character
        out += renamed;
    }
    std::string end = zip.substr(end_at);
    // The end record has to agree with the longer directory, or the archive would be refused as
    // damaged before anything looked for overlaps. Both entry counts and the directory's size
    // change. Its offset stays, because the copies are added behind the first record.
    set16(end, 8, static_cast<std::uint16_t>(copies));
    set16(end, 10, static_cast<std::uint16_t>(copies));
    set32(end, 12, static_cast<std::uint32_t>(directory_size * copies));
    return out + end;
}

// The first entry's recorded compressed size stretched over the second entry's local record.
std::string with_first_entry_running_over_the_second(std::string zip) {
    std::size_t const end_at = zip.size() - 22;
    std::uint32_t const directory_offset = get32(zip, end_at + 16);
    // The first central record is 46 bytes and a one-letter name, with no extra field, so the
    // second starts 47 bytes in; 42 bytes further stands the offset of its local record.
    std::uint32_t const second_local = get32(zip, directory_offset + 46 + 1 + 42); // after a one-letter name
    // With the entries of the test below, the first local record is 30 + 1 + 19 = 50 bytes long,
    // so the second starts at 50. The recorded size grows from 19 to 50, and data that starts at
    // 31 now ends at 81, inside the second local record but still before the directory. Only the
    // overlap is therefore wrong with the layout.
    set32(zip, directory_offset + 20, second_local);
    return zip;
}

// An archive of a few hundred kilobytes that unpacked to hundreds of megabytes: the overlap is
// refused before anything is written.
TEST_F(ZipExtract, RefusesEntriesThatShareBytesOfTheArchive) {
    std::string const zeros(1024 * 1024, '\0');
    std::string const one_entry = make_zip({{.name = "a.bin", .data = zeros, .method = 8}});
    std::string const two_entries =
        make_zip({{.name = "a", .data = "first entry's bytes"}, {.name = "b", .data = "second"}});
    struct Case {
        std::string_view label;
        std::string bytes;
    };
    Case const cases[] = {
        {"eight directory entries, one local record", with_directory_entries_repeated(one_entry, 8)},
        {"two directory entries, one local record", with_directory_entries_repeated(one_entry, 2)},
        {"data running over the next local record", with_first_entry_running_over_the_second(two_entries)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(error_of(extract_archive(archive(c.bytes), m_install)),
                  "invalid Zip archive: Entries overlap one another");
        // The error alone would not show when the overlap was noticed. The missing folder shows
        // that it was before the first entry was written.
        EXPECT_FALSE(fs::exists(m_install));
    }
    // The untouched archives unpack as ever.
    ASSERT_EQ(error_of(extract_archive(archive(one_entry), m_install)), "");
    ASSERT_EQ(error_of(extract_archive(archive(two_entries), m_install)), "");
    EXPECT_EQ(read_file(m_install / "b"), "second");
}

// The unpack checks the install folder's disk before it writes anything, against the recorded
// sizes (which the reader holds every entry to), so neither a honest bomb nor a build that fits
// only partly fills the disk or leaves the old game half overwritten.
class ZipExtractOnASmallDisk : public ZipExtract {
protected:
    static constexpr std::uint64_t DISK_SIZE = 1024 * 1024;
    void SetUp() override {
        // The base comes first because it creates m_root, in which the disk is placed.
        ZipExtract::SetUp();
        m_disk.emplace(m_root / "disk", DISK_SIZE);
        // Where no small disk can be mounted, GTEST_SKIP leaves SetUp and the test body does not
        // run. TearDown still does, and puts the disk object away.
        if (!m_disk->mounted())
            GTEST_SKIP() << m_disk->skip_reason();
        // From here on the install folder lies on the small disk, while archive() still writes
        // beside it in m_root. The archive thus takes none of the space that the tests count.
        m_install = m_disk->folder() / "game";
    }
    void TearDown() override {
        // The disk lies inside m_root, so it has to go before the folders around it are cleared
        // away.
        m_disk.reset();
        ZipExtract::TearDown();
    }
    // An optional, because the disk can be made only after SetUp has created the folder it goes
    // into, not when the fixture is constructed.
    std::optional<test_support::SmallDisk> m_disk;
};

TEST_F(ZipExtractOnASmallDisk, RefusesWhatTheDiskCannotTakeBeforeWritingAnything) {
    std::string const old_game = std::string(300 * 1024, 'o');
    struct Case {
        std::string_view label;
        std::vector<Entry> entries;
    };
    // The first case is tiny as an archive, so only the recorded size can tell that it will not
    // fit. In the second, each file would fit the disk by itself, but together they need 1100 KiB
    // of 1024. Even with the 300 KiB of the old game given back, the sum is too large, so the
    // check has to add up all entries before the first is written.
    Case const cases[] = {
        {"one Deflate entry that honestly declares 16 MiB",
         {{.name = "Mistvale.exe", .data = std::string(16 * 1024 * 1024, '\0'), .method = 8}}},
        {"a build whose second half does not fit",
         {{.name = "Mistvale.exe", .data = std::string(500 * 1024, 'n')},
          {.name = "data/level1.bin", .data = std::string(600 * 1024, 'l')}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_install);
        fs::create_directories(m_install);
        write_file(m_install / "Mistvale.exe", old_game);
        fs::path const zip = archive(make_zip(c.entries));
        EXPECT_EQ(error_of(extract_archive(zip, m_install)), "No space left on device (os error 28)");
        // The whole tree is compared: the old game must have its old bytes, and there must be no
        // data folder left from an attempt.
        EXPECT_EQ(tree(m_install), (std::map<std::string, std::optional<std::string>>{{"Mistvale.exe", old_game}}));
    }
}

TEST_F(ZipExtractOnASmallDisk, CountsTheSpaceOfTheFilesItReplaces) {
    // 700 KiB on a 1 MiB disk: only what the new build adds beyond the old one must fit.
    fs::create_directories(m_install);
    write_file(m_install / "Mistvale.exe", std::string(700 * 1024, 'o'));
    // Besides the old game at most 324 KiB are free, so 720 KiB counted in full would be refused.
    // The new file needs only 20 KiB more than the one it replaces.
    std::string const new_game(720 * 1024, 'n');
    fs::path const zip = archive(make_zip({{.name = "Mistvale.exe", .data = new_game, .method = 8}}));
    ASSERT_EQ(error_of(extract_archive(zip, m_install)), "");
    EXPECT_EQ(read_file(m_install / "Mistvale.exe"), new_game);
}

// Folder entries and empty files declare no bytes, yet each takes an inode and a folder a block
// as well: bombs of them once passed the check, replaced the old game and then ran the disk out of
// inodes half-way. A file that replaces one already there takes no new inode.
TEST_F(ZipExtract, CountsTheInodesAndFolderBlocksOfEveryEntryBeforeWritingAnything) {
    // Every archive starts with a new Mistvale.exe, so an unpacking that begins before it has
    // counted everything shows in the old game's bytes. The other entries have no data; whether
    // one is an empty file or a folder depends on the slash at the end of the name that name_of
    // gives.
    auto const entries = [](std::size_t count, auto name_of) {
        std::vector<Entry> made{{.name = "Mistvale.exe", .data = "new"}};
        for (std::size_t i = 0; i < count; ++i)
            made.push_back({.name = name_of(i)});
        return made;
    };
    auto const empty_file = [](std::size_t i) { return "f/" + std::to_string(i); };
    auto const folder = [](std::size_t i) { return "f" + std::to_string(i) + "/"; };
    // One entry stands for 100 folders: the first and the 99 that the loop adds. Twenty of them
    // need 2000 inodes on a disk of 1000, though the archive has only 21 entries, so counting
    // entries is not enough; the parents that a name implies count too.
    auto const deep_folder = [](std::size_t i) {
        std::string name = "n" + std::to_string(i) + "/";
        for (int depth = 1; depth < 100; ++depth)
            name += "d/";
        return name;
    };
    struct Case {
        std::string_view label;
        std::uint64_t bytes;
        std::optional<std::uint64_t> inodes;
        std::size_t files_there; // f/0, f/1, ... beside the old game
        std::vector<Entry> entries;
        bool fits;
    };
    // Where inodes are to decide, the disk has 16 MiB, so bytes cannot be the reason. The last two
    // cases guard against counting too much: 400 new files fit into 500 inodes, and 480 replaced
    // ones fit only if the files already there are not counted a second time, which would make
    // 960.
    Case const cases[] = {
        {"3,000 empty files on a 500-inode disk", 16 << 20, 500, 0, entries(3000, empty_file), false},
        {"20 folder entries 100 deep on a 1,000-inode disk", 16 << 20, 1000, 0, entries(20, deep_folder), false},
        {"300 new folders of a block each on a 1 MiB disk", 1 << 20, std::nullopt, 0, entries(300, folder), false},
        {"400 empty files on a 500-inode disk", 16 << 20, 500, 0, entries(400, empty_file), true},
        {"480 files replaced on a 500-inode disk", 16 << 20, 500, 480, entries(480, empty_file), true},
    };
    std::size_t disks = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a new disk under a new name, so no inodes or blocks used by one case
        // count against the next. The disk lives until the end of its turn of the loop.
        test_support::SmallDisk const disk{m_root / ("disk-" + std::to_string(++disks)), c.bytes, c.inodes};
        if (!disk.mounted())
            GTEST_SKIP() << disk.skip_reason();
        fs::path const install = disk.folder() / "game";
        fs::create_directories(install / "f");
        write_file(install / "Mistvale.exe", "old");
        for (std::size_t i = 0; i < c.files_there; ++i)
            write_file(install / "f" / std::to_string(i), "x");
        auto const before = tree(install);
        fs::path const zip = archive(make_zip(c.entries));
        if (!c.fits) {
            EXPECT_EQ(error_of(extract_archive(zip, install)), "No space left on device (os error 28)");
            EXPECT_EQ(tree(install), before);
            continue;
        }
        EXPECT_EQ(error_of(extract_archive(zip, install)), "");
        EXPECT_EQ(read_file(install / "Mistvale.exe"), "new");
        // The 401 entries of the first fitting case give a tree of 402 items, since the folder f
        // exists without an entry of its own. With replaced files the sum is the same, because
        // every entry has the name of a file that was there before.
        EXPECT_EQ(tree(install).size(), c.entries.size() + 1); // and the folder f
    }
}

TEST_F(ZipExtract, RefusesAnArchivePathThatIsALink) {
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    // The link leads to an archive that would unpack without error, so the link itself is the only
    // possible reason for the refusal.
    fs::path const real = archive(make_zip({{.name = "a.txt", .data = "a"}}));
    test_support::make_symlink(real, m_root / "link.zip");
    EXPECT_EQ(error_of(extract_archive(m_root / "link.zip", m_install)),
              "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(fs::exists(m_install));
}

// Opening a FIFO in the archive's place waited for a writer that never came, and the installation
// with it; it is refused at once.
TEST_F(ZipExtract, RefusesAFifoInPlaceOfTheArchiveWithoutWaiting) {
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    fs::path const fifo = m_root / "archive.zip";
    test_support::make_fifo(fifo);
    // The unpacking runs on a thread of its own so that the test can give up waiting.
    // std::launch::async is needed: a deferred task would not start until get(), and wait_for
    // would report it as not ready at once.
    auto extracted = std::async(std::launch::async, [&] { return error_of(extract_archive(fifo, m_install)); });
    if (extracted.wait_for(std::chrono::seconds{10}) != std::future_status::ready) {
        // This has to come before FAIL leaves the test. The destructor of a future from std::async
        // waits for its task, so with the reader still blocked on the FIFO the test would hang
        // there instead of failing.
        test_support::release_fifo_readers(fifo);
        FAIL() << "unpacking waited on the FIFO";
    }
    EXPECT_EQ(extracted.get(), "Invalid argument (os error 22)");
    EXPECT_FALSE(fs::exists(m_install));
}

TEST_F(ZipExtract, MissingArchiveGivesTheSystemText) {
    EXPECT_TRUE(test_support::is_error(error_of(extract_archive(m_root / "absent.zip", m_install)),
                                       {"No such file or directory (os error 2)", 2}));
}

// Each failure stops at its entry: the entries before it are unpacked, none after it.
TEST_F(ZipExtract, StopsAtTheFirstDamagedEntry) {
    std::string const long_text(5000, 'z');
    std::string deflated = ziptest::compress(8, long_text);
    std::string corrupt_deflate = deflated;
    corrupt_deflate[0] = static_cast<char>(0xFF); // block type 3 does not exist
    struct Case {
        std::string_view label;
        Entry damaged;
        std::string error;
    };
    // Cut and corrupt data must be told apart, each with its own text. The two size cases record
    // 100 for 5000 bytes and 5 for 4 bytes, so the entry's real length is compared with the
    // recorded one in both directions.
    Case const cases[] = {
        {"checksum", {.name = "2.txt", .data = "data", .recorded_crc = 0x12345678}, "Invalid checksum"},
        {"encrypted", {.name = "2.txt", .data = "data", .flags = 0x0001}, PASSWORD_REQUIRED},
        {"unknown method",
         {.name = "2.txt", .data = "data", .method = 98, .compressed_bytes = "data"},
         UNSUPPORTED_METHOD},
        {"longer than recorded",
         {.name = "2.txt", .data = long_text, .method = 8, .recorded_size = 100},
         "invalid Zip archive: Entry data is longer than its recorded size"},
        {"shorter than recorded",
         {.name = "2.txt", .data = "data", .recorded_size = 5},
         "invalid Zip archive: Entry data is shorter than its recorded size"},
        {"truncated deflate",
         {.name = "2.txt", .data = long_text, .method = 8, .compressed_bytes = deflated.substr(0, 4)},
         "invalid Zip archive: Compressed data ends early"},
        {"corrupt deflate",
         {.name = "2.txt", .data = long_text, .method = 8, .compressed_bytes = corrupt_deflate},
         "invalid Zip archive: Corrupt Deflate data"},
        {"corrupt xz",
         {.name = "2.txt", .data = "data", .method = 95, .compressed_bytes = "not xz at all"},
         "invalid Zip archive: Corrupt XZ data"},
        {"corrupt zstd",
         {.name = "2.txt", .data = "data", .method = 93, .compressed_bytes = "not zstd at all"},
         "invalid Zip archive: Corrupt Zstandard data"},
        {"corrupt bzip2",
         {.name = "2.txt", .data = "data", .method = 12, .compressed_bytes = "BZh9 not really"},
         "invalid Zip archive: Corrupt BZIP2 data"},
        {"empty lzma data",
         {.name = "2.txt", .data = "data", .method = 14, .compressed_bytes = ""},
         "invalid Zip archive: Compressed data ends early"},
        {"corrupt lzma header",
         {.name = "2.txt",
          .data = "data",
          .method = 14,
          .compressed_bytes = std::string{"\x09\x14\x06\x00\x5d\x00\x00\x01\x00", 9}},
         "invalid Zip archive: Invalid LZMA properties header"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // A folder for each case; in a shared one, the 1.txt of an earlier case would hide that a
        // later one failed to write its own.
        fs::path const install = m_root / ("case-" + std::string{c.label});
        // The damaged entry stands between two good ones. What is left of 2.txt itself is not
        // checked, so a partly written file is neither demanded nor ruled out.
        std::vector<Entry> const entries = {
            {.name = "1.txt", .data = "one"}, c.damaged, {.name = "3.txt", .data = "three"}};
        EXPECT_EQ(error_of(extract_archive(archive(make_zip(entries)), install)), c.error);
        EXPECT_EQ(read_file(install / "1.txt"), "one");
        EXPECT_FALSE(fs::exists(install / "3.txt"));
    }
}

TEST_F(ZipExtract, StopsAtAnEncryptedEntryMadeBy7Zip) {
    EXPECT_EQ(error_of(extract_archive(GENERATED / "7z_encrypted.zip", m_install)), PASSWORD_REQUIRED);
    EXPECT_EQ(read_file(m_install / "1-first.txt"), "first\n");
    EXPECT_FALSE(fs::exists(m_install / "2-secret.txt"));
    EXPECT_FALSE(fs::exists(m_install / "3-third.txt"));
}

TEST_F(ZipExtract, RefusesPpmdMadeBy7ZipAfterTheEntriesBeforeIt) {
    fs::path const path = GENERATED / "7z_ppmd.zip";
    auto file = platform::File::open_for_reading(path);
    ASSERT_TRUE(file);
    auto archive_file = install::zip::Archive::open(std::move(*file));
    ASSERT_TRUE(archive_file);
    // The order of the entries is read from the archive and not assumed. The first entry with
    // method 98 divides the names into those that must be on disk and those that must not.
    std::vector<std::string> before, after;
    bool failed = false;
    for (std::size_t i = 0; i < (*archive_file)->entry_count(); ++i) {
        auto const& entry = (*archive_file)->entry(i);
        // Only the first such entry is the dividing one. Any later one with the same method goes
        // into the list of files that must be absent, like every other entry there.
        if (!failed && entry.method == 98) {
            failed = true;
            continue;
        }
        if (!entry.is_folder())
            (failed ? after : before).push_back(entry.name);
    }
    // These two checks keep the test from passing on an archive that has no such entry, or none
    // behind it, where the loops below would prove little.
    ASSERT_TRUE(failed);
    ASSERT_FALSE(after.empty());

    EXPECT_EQ(error_of(extract_archive(path, m_install)), UNSUPPORTED_METHOD);
    for (auto const& name : before)
        EXPECT_TRUE(fs::is_regular_file(m_install / platform::path_from_text(name))) << name;
    for (auto const& name : after)
        EXPECT_FALSE(fs::exists(m_install / platform::path_from_text(name))) << name;
}

TEST_F(ZipExtract, FileThatCannotBeCreatedGivesTheSystemText) {
    // A folder already stands where the second entry wants to write its file. Nothing is wrong
    // with the archive, so the error has to come from the system, and the unpacking stops there as
    // it does at a damaged entry.
    fs::create_directories(m_install / "busy.dll");
    std::vector<Entry> const entries = {
        {.name = "1.txt", .data = "one"}, {.name = "busy.dll", .data = "x"}, {.name = "3.txt", .data = "three"}};
    EXPECT_TRUE(test_support::is_error(error_of(extract_archive(archive(make_zip(entries)), m_install)),
                                       {"Is a directory (os error 21)", 5}));
    EXPECT_EQ(read_file(m_install / "1.txt"), "one");
    EXPECT_FALSE(fs::exists(m_install / "3.txt"));
}

TEST_F(ZipExtract, FolderBlockedByAFileGivesTheSystemText) {
    // The first entry writes "data" as a file, so the second cannot have a folder of that name.
    // The file must survive: it is not replaced by a folder to make room.
    std::vector<Entry> const entries = {{.name = "data", .data = "a file"}, {.name = "data/level1.bin", .data = "x"}};
    EXPECT_TRUE(test_support::is_error(error_of(extract_archive(archive(make_zip(entries)), m_install)),
                                       {"File exists (os error 17)", 183}));
    EXPECT_EQ(read_file(m_install / "data"), "a file");
}

TEST_F(ZipExtract, ExistingFolderEntryIsNoFailure) {
    fs::create_directories(m_install / "data");
    // Both names mean the same folder. The first entry meets one that was there before the
    // unpacking, the second one that this archive has already named.
    EXPECT_EQ(error_of(extract_archive(archive(make_zip({{.name = "data/"}, {.name = "data\\"}})), m_install)), "");
    EXPECT_TRUE(fs::is_directory(m_install / "data"));
}

// A name with ".." resolves by the name alone: a link the user put in the install folder does
// not turn "link/../x" into a path beside the install folder.
TEST_F(ZipExtract, DotDotNeverLeavesThroughALinkInTheInstallFolder) {
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    fs::create_directories(m_install);
    fs::create_directories(m_root / "elsewhere/deeper");
    // If the system resolved "link/..", it would follow the link to elsewhere/deeper and go up to
    // elsewhere, putting x.txt there. Resolved by name, "link" and ".." cancel out and x.txt lands
    // in the install folder. The two checks below look in both places.
    test_support::make_symlink(m_root / "elsewhere/deeper", m_install / "link");
    ASSERT_EQ(error_of(extract_archive(archive(make_zip({{.name = "link/../x.txt", .data = "x"}})), m_install)), "");
    EXPECT_EQ(read_file(m_install / "x.txt"), "x");
    EXPECT_FALSE(fs::exists(m_root / "elsewhere/x.txt"));
}

// The third-party corpus: what unpacking each archive must answer, and what it leaves.
TEST_F(ZipExtract, AnswersTheThirdPartyCorpusAsTabled) {
    struct Case {
        std::string_view file;
        test_support::ExpectedError error;                         // empty: success
        std::map<std::string, std::optional<std::string>> present; // nullopt: a folder
        std::vector<std::string> absent;
    };
    // The same text as PASSWORD_REQUIRED: an AES entry is to be answered like the other encrypted
    // ones.
    std::string const aes = "unsupported Zip archive: Password required to decrypt file";
    // An archive that fails can still list files that must be present, namely those of the entries
    // before the failure. Names are written as UTF-8 bytes, and path_from_text makes paths of
    // them.
    Case const cases[] = {
        {"test_read_format_zip.zip",
         "Invalid checksum",
         {{"dir/", std::nullopt}, {"file1", "hello\nhello\nhello\n"}},
         {}},
        {"test_read_format_zip_length_at_end.zip", "", {{"hello.txt", "hello\n"}}, {}},
        {"test_read_format_zip_7z_deflate.zip",
         "",
         {{"libxkbcommon-x11.so", "libxkbcommon-x11.so.0.0.0"}, {"libxkbcommon-x11.so.0", "libxkbcommon-x11.so.0.0.0"}},
         {}},
        {"test_read_format_zip_7z_lzma.zip",
         "",
         {{"_installdir/abc_tools/2000.9-beta11/samples/abc_measurement_analysis_sample/src/", std::nullopt}},
         {}},
        {"test_read_format_zip_ppmd8.zipx", UNSUPPORTED_METHOD, {}, {"vimrc"}},
        {"test_read_format_zip_symlink_unsupported_compression.zip", UNSUPPORTED_METHOD, {}, {"bad_symlink", "second"}},
        {"test_read_format_zip_encryption_partially.zip",
         PASSWORD_REQUIRED,
         {{"bar.txt", "\"data of bar.txt\" \r\n"}},
         {"foo.txt"}},
        {"test_read_format_zip_traditional_encryption_data.zip", PASSWORD_REQUIRED, {}, {"bar.txt", "foo.txt"}},
        {"test_read_format_zip_winzip_aes256.zip", aes, {}, {"README"}},
        {"test_read_format_zip_encryption_header.zip",
         "invalid Zip archive: Invalid central directory header",
         {},
         {""}},
        {"test_read_format_zip_zip64a.zip", "", {{"-", "file0\n"}}, {}},
        {"test_read_format_zip_with_invalid_traditional_eocd.zip", "", {{"test1.txt", ""}, {"test2.txt", ""}}, {}},
        {"test_read_format_zip_uncompressed_size_off_by_4gib.zip",
         "invalid Zip archive: Entry data is shorter than its recorded size",
         {},
         {}},
        {"test_read_format_zip_size_exceeds_declared_stored.zip",
         "invalid Zip archive: Entry data is longer than its recorded size",
         {},
         {"second"}},
        {"test_read_format_zip_size_exceeds_declared_deflate.zip",
         "invalid Zip archive: Entry data is longer than its recorded size",
         {},
         {"second"}},
        {"test_read_format_zip_malformed1.zip", "invalid Zip archive: Could not find central directory end", {}, {""}},
        {"test_read_format_zip_filename_utf8_jp.zip",
         "",
         {{"\xE8\xA1\xA8\xE3\x81\xA0\xE3\x82\x88/", std::nullopt},
          {"\xE8\xA1\xA8\xE3\x81\xA0\xE3\x82\x88/\xE4\xB8\x80\xE8\xA6\xA7\xE8\xA1\xA8.txt", std::nullopt},
          {"\xE8\xA1\xA8\xE3\x81\xA0\xE3\x82\x88/\xE6\xBC\xA2\xE5\xAD\x97.txt", std::nullopt}},
         {}},
        // Code page 866 names read as code page 437, since they are not flagged UTF-8.
        {"test_read_format_zip_filename_cp866.zip",
         "",
         {{"\xC3\x85\xC3\x89\xC3\xAA\xC3\xA9\xC3\xA0\xC3\x86", std::nullopt},
          {"\xC2\xBB\xCE\xB1\xC2\xBF\xC3\xB3\xC3\x91\xCE\x93", std::nullopt}},
         {}},
        {"test_read_format_zip_7075_utf8_paths.zip",
         "",
         {{"File 1.txt", std::nullopt},
          {"File 2 - \xC3\xB6.txt", std::nullopt},
          {"File 3 - \xC3\xA4.txt", std::nullopt},
          {"File 4 - \xC3\xA5.txt", std::nullopt}},
         {"File 2 - xx.txt", "File 4 - xx.txt"}},
        // Folders are told by the trailing separator only, so "def" (a folder by its MS-DOS
        // attribute) becomes an empty file and "def/foo" cannot get its folder.
        {"test_read_format_zip_msdos.zip",
         {"File exists (os error 17)", 183},
         {{"abc", ""}, {"def", ""}},
         {"def/foo", "ghi", "jkl"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path const install = m_root / c.file;
        // A wrong error does not end the case: what was left on disk is checked all the same and
        // helps to see what happened.
        EXPECT_TRUE(test_support::is_error(error_of(extract_archive(THIRD_PARTY / c.file, install)), c.error));
        for (auto const& [name, content] : c.present) {
            SCOPED_TRACE(name);
            // The slash at the end of the name decides whether a folder or a file is expected. For
            // a file, nullopt means that it must exist but its bytes are not compared, as with the
            // names that are there to test their encoding.
            if (name.ends_with('/')) {
                EXPECT_TRUE(fs::is_directory(install / platform::path_from_text(name)));
            } else {
                ASSERT_TRUE(fs::is_regular_file(install / platform::path_from_text(name)));
                if (content) {
                    EXPECT_EQ(read_file(install / platform::path_from_text(name)), *content);
                }
            }
        }
        for (auto const& name : c.absent) {
            SCOPED_TRACE(name);
            // "" stands for the install folder itself: nothing at all was created.
            EXPECT_FALSE(fs::exists(name.empty() ? install : install / platform::path_from_text(name)));
        }
    }
}

TEST_F(ZipExtract, CorpusEntriesHaveTheirRecordedSizesAndMethodsAgree) {
    struct Case {
        std::string_view file;
        std::map<std::string, std::uintmax_t> sizes;
    };
    Case const cases[] = {
        {"test_read_format_zip_high_compression.zip", {{"char.bin", 262304}}},
        {"test_read_format_zip_7z_deflate.zip", {{"libxkbcommon-x11.so.0.0.0", 50280}}},
        {"test_read_format_zip_lzma_stream_end.zipx", {{"vimrc", 912}}},
        {"test_read_format_zip_bzip2_multi.zipx", {{"smartd.conf", 6699}, {"ts.conf", 852}, {"vimrc", 912}}},
        {"test_read_format_zip_zstd_multi.zipx", {{"smartd.conf", 6699}, {"ts.conf", 852}, {"vimrc", 912}}},
        {"test_read_format_zip_xz_multi.zipx", {{"bash.bashrc", 2245}, {"pacman.conf", 2566}, {"profile", 6601}}},
        {"test_read_format_zip_7z_lzma.zip",
         {{"_installdir/abc_tools/2000.9-beta11/bin/abc_measurement_analysis_sample", 81},
          {"_installdir/abc_tools/2000.9-beta11/samples/abc_measurement_analysis_sample/src/"
           "abc_measurement_analysis_sample.py",
           250}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path const install = m_root / c.file;
        // An assertion, because the comparisons after the loop read the folders that these
        // archives were unpacked into and would mean nothing without them.
        ASSERT_EQ(error_of(extract_archive(THIRD_PARTY / c.file, install)), "");
        for (auto const& [name, size] : c.sizes) {
            SCOPED_TRACE(name);
            EXPECT_EQ(fs::file_size(install / platform::path_from_text(name)), size);
        }
    }
    // The BZIP2, Zstandard and LZMA archives hold the same files: the decoders must agree.
    for (auto const* name : {"smartd.conf", "ts.conf", "vimrc"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(m_root / "test_read_format_zip_bzip2_multi.zipx" / name),
                  read_file(m_root / "test_read_format_zip_zstd_multi.zipx" / name));
    }
    // The table lists only vimrc for the LZMA archive, so that is the one file compared across all
    // three decoders. With the loop above, equality to the BZIP2 copy also makes it equal to the
    // Zstandard one.
    EXPECT_EQ(read_file(m_root / "test_read_format_zip_bzip2_multi.zipx/vimrc"),
              read_file(m_root / "test_read_format_zip_lzma_stream_end.zipx/vimrc"));
    // The search gives npos when every byte is NUL, and that must not be so. The size check above
    // would be content with 262304 zeros, which is what a file extended to its length but never
    // filled would hold.
    EXPECT_EQ(read_file(m_root / "test_read_format_zip_high_compression.zip/char.bin").find_first_not_of('\0') ==
                  std::string::npos,
              false);
}

} // namespace
