#include "devserver/zip_writer.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

namespace {

using namespace devserver;
using test::run_shell;
using test::TemporaryFolder;

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(DIGITS[c >> 4]);
        out.push_back(DIGITS[c & 15]);
    }
    return out;
}

std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

// 2024-01-02 03:04:06 UTC: DOS time 0x1883, DOS date 0x5822.
std::chrono::system_clock::time_point const SAMPLE_TIME = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} +
                                                          std::chrono::hours{3} + std::chrono::minutes{4} +
                                                          std::chrono::seconds{6};

std::string one_entry_archive(zip::Options options) {
    std::stringstream out;
    zip::Writer writer{out, options};
    std::istringstream data{"123456789"};
    EXPECT_TRUE(writer.add_file("a.txt", data, 0644, SAMPLE_TIME, 9));
    auto const size = writer.finish();
    EXPECT_TRUE(size);
    auto bytes = out.str();
    EXPECT_EQ(size ? *size : 0, bytes.size());
    return bytes;
}

// Every byte worked out from the application note; CRC-32 of "123456789" is the standard check value CBF43926.
TEST(ZipWriter, StoredEntryHasExactHeadersDirectoryAndUnixMode) {
    std::string const expected = without_spaces(
        // local header: signature, version 1.0, flags, stored, time, date, CRC, sizes, name length, extra length
        "504b0304 0a00 0000 0000 8318 2258 2639f4cb 09000000 09000000 0500 0000 612e747874"
        "313233343536373839"
        // central header: made by Unix 6.3, needs 1.0, ..., external attributes 0100644 << 16, offset 0
        "504b0102 3f03 0a00 0000 0000 8318 2258 2639f4cb 09000000 09000000 0500 0000 0000 0000 0000 0000a481 00000000"
        "612e747874"
        // end of central directory: one entry, directory of 51 bytes at offset 44
        "504b0506 0000 0000 0100 0100 33000000 2c000000 0000");
    EXPECT_EQ(hex(one_entry_archive({zip::Method::Stored, zip::Zip64::Auto})), expected);
}

TEST(ZipWriter, ForcedZip64PutsSizesAndOffsetInExtraFieldsAndWritesZip64End) {
    std::string const expected = without_spaces(
        // local header: needs 4.5, sizes deferred to the 20-byte ZIP64 extra field
        "504b0304 2d00 0000 0000 8318 2258 2639f4cb ffffffff ffffffff 0500 1400 612e747874"
        "0100 1000 0900000000000000 0900000000000000"
        "313233343536373839"
        // central header: sizes and offset in a 24-byte ZIP64 extra field
        "504b0102 3f03 2d00 0000 0000 8318 2258 2639f4cb ffffffff ffffffff 0500 1c00 0000 0000 0000 0000a481 ffffffff"
        "612e747874"
        "0100 1800 0900000000000000 0900000000000000 0000000000000000"
        // ZIP64 end record at 143: directory of 79 bytes at 64
        "504b0606 2c00000000000000 3f03 2d00 00000000 00000000 0100000000000000 0100000000000000"
        "4f00000000000000 4000000000000000"
        // ZIP64 end locator, then the classic end record with every field saturated
        "504b0607 00000000 8f00000000000000 01000000"
        "504b0506 0000 0000 ffff ffff ffffffff ffffffff 0000");
    EXPECT_EQ(hex(one_entry_archive({zip::Method::Stored, zip::Zip64::Always})), expected);
}

TEST(ZipWriter, FolderEntryCarriesDirectoryModeAndDosFolderBit) {
    std::stringstream out;
    zip::Writer writer{out, {zip::Method::Deflate, zip::Zip64::Auto}};
    ASSERT_TRUE(writer.add_folder("data/", 0755, SAMPLE_TIME));
    ASSERT_TRUE(writer.finish());
    auto const bytes = out.str();
    // The folder's local header is 35 bytes; its central header starts there.
    ASSERT_GT(bytes.size(), 35u + 46u);
    std::string_view const central{bytes.data() + 35, 46};
    EXPECT_EQ(hex(central.substr(0, 4)), "504b0102");
    EXPECT_EQ(hex(central.substr(6, 2)), "1400") << "a folder needs version 2.0";
    EXPECT_EQ(hex(central.substr(10, 2)), "0000") << "a folder is stored";
    EXPECT_EQ(hex(central.substr(38, 4)), "1000ed41") << "040755 << 16 | 0x10";
}

TEST(ZipWriter, EmptyFileIsStoredWhateverTheMethod) {
    for (auto const method : {zip::Method::Deflate, zip::Method::Xz, zip::Method::Zstd}) {
        SCOPED_TRACE(zip::method_name(method));
        std::stringstream out;
        zip::Writer writer{out, {method, zip::Zip64::Auto}};
        std::istringstream empty;
        ASSERT_TRUE(writer.add_file("e", empty, 0644, SAMPLE_TIME, 0));
        ASSERT_TRUE(writer.finish());
        // Local header and nothing after it before the central directory's signature.
        EXPECT_EQ(hex(out.str().substr(0, 35)),
                  without_spaces("504b0304 0a00 0000 0000 8318 2258 00000000 00000000 00000000 0100 0000 65 504b0102"));
    }
}

TEST(ZipWriter, ManyEntriesSwitchTheEndRecordsToZip64) {
    std::stringstream out;
    zip::Writer writer{out, {zip::Method::Stored, zip::Zip64::Auto}};
    for (int i = 0; i < 0xFFFF; ++i) {
        std::istringstream empty;
        // Not `"f" + std::to_string(i)`: g++ 12 at -O3 takes that for an overlapping memcpy
        // (a false -Wrestrict, GCC bug 105329).
        auto name = std::string{"f"}.append(std::to_string(i));
        ASSERT_TRUE(writer.add_file(name, empty, 0644, SAMPLE_TIME, 0));
    }
    ASSERT_TRUE(writer.finish());
    auto const bytes = out.str();
    std::string_view const end{bytes.data() + bytes.size() - 22, 22};
    EXPECT_EQ(hex(end.substr(0, 12)), "504b050600000000ffffffff");
    std::string_view const locator{bytes.data() + bytes.size() - 42, 20};
    EXPECT_EQ(hex(locator.substr(0, 4)), "504b0607");
    std::string_view const record{bytes.data() + bytes.size() - 42 - 56, 56};
    EXPECT_EQ(hex(record.substr(0, 4)), "504b0606");
    EXPECT_EQ(hex(record.substr(24, 16)), "ffff000000000000ffff000000000000") << "65535 entries";

    TemporaryFolder folder;
    test::write_bytes(folder.path() / "many.zip", bytes);
    EXPECT_EQ(run_shell("unzip -tqq '" + (folder.path() / "many.zip").string() + "'"), 0);
}

} // namespace

namespace devserver::zip {
// Names the parameter in test output instead of dumping its bytes.
void PrintTo(Options const& options, std::ostream* out) {
    *out << method_name(options.method) << "/" << zip64_name(options.zip64);
}
} // namespace devserver::zip

namespace {

class FolderArchive : public ::testing::TestWithParam<zip::Options> {};

// Each method and ZIP64 mode must give an archive that independent readers accept whole, with the
// exact bytes and with the game's execute bit.
TEST_P(FolderArchive, IndependentReadersAcceptItAndKeepTheExecuteBit) {
    TemporaryFolder folder;
    auto const build = folder.path() / "build";
    std::string level(200'000, '\0');
    for (std::size_t i = 0; i < level.size(); ++i)
        level[i] = static_cast<char>((i * 31) ^ (i >> 7));
    test::write_bytes(build / "Mistvale.exe", "#!/bin/sh\necho game\n");
    std::filesystem::permissions(build / "Mistvale.exe", std::filesystem::perms{0755});
    test::write_bytes(build / "data" / "level1.bin", level);
    test::write_bytes(build / "data" / "empty.txt", "");
    test::write_bytes(build / "readme.txt", "hello\n");

    auto const archive = folder.path() / "build.zip";
    auto const info = zip::write_folder_archive(build, archive, GetParam());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->entries, 5u) << "Mistvale.exe, data/, data/empty.txt, data/level1.bin, readme.txt";
    EXPECT_EQ(info->size, std::filesystem::file_size(archive));

    // Appended rather than `"'" + archive.string()`, which g++ 12 at -O3 flags as an overlapping
    // memcpy (a false -Wrestrict, GCC bug 105329).
    auto const quoted = std::string{"'"}.append(archive.string()).append("'");
    EXPECT_EQ(run_shell("7zz t " + quoted + " > /dev/null"), 0);
    auto const out = folder.path() / "out";
    std::filesystem::create_directories(out);
    ASSERT_EQ(run_shell("bsdtar -xpf " + quoted + " -C '" + out.string() + "'"), 0);
    EXPECT_EQ(test::read_bytes(out / "data" / "level1.bin"), level);
    EXPECT_EQ(test::read_bytes(out / "data" / "empty.txt"), "");
    EXPECT_EQ(test::read_bytes(out / "Mistvale.exe"), "#!/bin/sh\necho game\n");
    struct stat status {};
    ASSERT_EQ(::stat((out / "Mistvale.exe").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((out / "readme.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0111, 0u);

    // Info-ZIP's unzip 6.0 knows stored, Deflate and BZIP2 but not the newer methods.
    auto const method = GetParam().method;
    if (method == zip::Method::Stored || method == zip::Method::Deflate || method == zip::Method::Bzip2) {
        EXPECT_EQ(run_shell("unzip -tqq " + quoted), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, FolderArchive,
                         ::testing::Values(zip::Options{zip::Method::Stored, zip::Zip64::Auto},
                                           zip::Options{zip::Method::Deflate, zip::Zip64::Auto},
                                           zip::Options{zip::Method::Bzip2, zip::Zip64::Auto},
                                           zip::Options{zip::Method::Lzma, zip::Zip64::Auto},
                                           zip::Options{zip::Method::Zstd, zip::Zip64::Auto},
                                           zip::Options{zip::Method::Xz, zip::Zip64::Auto},
                                           zip::Options{zip::Method::Stored, zip::Zip64::Always},
                                           zip::Options{zip::Method::Deflate, zip::Zip64::Always}),
                         [](::testing::TestParamInfo<zip::Options> const& options) {
                             return std::string{zip::method_name(options.param.method)} + "_" +
                                    std::string{zip::zip64_name(options.param.zip64)};
                         });

TEST(ZipWriter, LeavesOutLinksSoTheArchiveCannotReachOutsideTheFolder) {
    TemporaryFolder folder;
    auto const build = folder.path() / "build";
    test::write_bytes(build / "inside.txt", "in");
    test::write_bytes(folder.path() / "secret.txt", "outside");
    std::filesystem::create_symlink(folder.path() / "secret.txt", build / "link.txt");
    std::filesystem::create_directory_symlink(folder.path(), build / "linked-folder");

    auto const archive = folder.path() / "build.zip";
    ASSERT_TRUE(zip::write_folder_archive(build, archive, {}));
    auto const listing = folder.path() / "listing.txt";
    ASSERT_EQ(run_shell("unzip -Z1 '" + archive.string() + "' > '" + listing.string() + "'"), 0);
    EXPECT_EQ(test::read_bytes(listing), "inside.txt\n");
}

TEST(ZipWriter, MissingBuildFolderIsAnErrorNotAnEmptyArchive) {
    TemporaryFolder folder;
    auto const result = zip::write_folder_archive(folder.path() / "absent", folder.path() / "a.zip", {});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("absent"), std::string::npos) << result.error();
}

} // namespace
