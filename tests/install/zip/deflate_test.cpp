#include "install/zip/extract.h"
#include "platform/platform.h"
#include "support/environment.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

// Deflate entries of every block kind and size, and every kind of damage, through whichever
// inflater the test executable was built with (ISA-L's or zlib's): both must answer alike.
namespace {

namespace fs = std::filesystem;
using install::zip::extract_archive;
using ziptest::deflate_raw;
using ziptest::Entry;
using ziptest::make_zip;
using ziptest::read_file;

std::string const ENDS_EARLY = "invalid Zip archive: Compressed data ends early";
std::string const CORRUPT = "invalid Zip archive: Corrupt Deflate data";

std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator{seed};
    std::string out(size, '\0');
    for (auto& byte : out)
        byte = static_cast<char>(generator() & 0xFF);
    return out;
}

// Lines of words: compresses well, with matches at every distance up to the window's 32 KiB.
std::string text(std::size_t size) {
    std::mt19937 generator{7};
    std::vector<std::string> const words = {"tide", "well", "mist", "vale", "ember", "hold", "launcher", "build"};
    std::string out;
    while (out.size() < size) {
        out += words[generator() % words.size()];
        out += generator() % 9 == 0 ? "\n" : " ";
    }
    out.resize(size);
    return out;
}

class ZipDeflate : public testing::Test {
protected:
    void SetUp() override { m_root = test_support::make_temporary_folder("zip-deflate"); }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(m_root, error);
    }

    // Unpacks "1.txt", then `entry`, then "3.txt" into a folder of its own; answers the error
    // text ("" for success) after checking that the first entry is always there and the last one
    // only after a success.
    std::string unpack_between_two(Entry const& entry, std::string_view label) {
        fs::path const folder = m_root / std::string{label};
        ziptest::write_file(m_root / "archive.zip",
                            make_zip({{.name = "1.txt", .data = "one"}, entry, {.name = "3.txt", .data = "three"}}));
        auto const result = extract_archive(m_root / "archive.zip", folder);
        EXPECT_EQ(read_file(folder / "1.txt"), "one");
        EXPECT_EQ(fs::exists(folder / "3.txt"), result.has_value());
        return result ? std::string{} : result.error();
    }

    fs::path m_root;
};

// The inflaters keep a 32 KiB window across calls and hand out what they decoded in pieces; an
// entry many times the copy buffer and the archive's input buffer checks that nothing is lost or
// repeated where a call, a block or a buffer ends.
TEST_F(ZipDeflate, UnpacksEveryBlockKindAcrossBufferBoundaries) {
    std::string const random = random_bytes(1536 * 1024, 1);
    std::string const long_text = text(3 * 1024 * 1024);
    std::string mixed = random.substr(0, 300 * 1024) + std::string(700 * 1024, '\0') + long_text.substr(0, 900 * 1024);
    struct Case {
        std::string_view label;
        std::string data;
        int level;
        int strategy;
    };
    Case const cases[] = {
        {"empty", "", 6, Z_DEFAULT_STRATEGY},
        {"one byte", "x", 6, Z_DEFAULT_STRATEGY},
        {"stored blocks of 64 KiB, several", random.substr(0, 200 * 1024), 0, Z_DEFAULT_STRATEGY},
        {"fixed codes", long_text.substr(0, 500 * 1024), 6, Z_FIXED},
        {"dynamic codes, 3 MiB out of a few hundred KiB", long_text, 6, Z_DEFAULT_STRATEGY},
        {"random data, larger than the input buffer", random, 6, Z_DEFAULT_STRATEGY},
        {"random, zeros and text in one stream", mixed, 1, Z_DEFAULT_STRATEGY},
        {"runs only (distance 1)", std::string(1024 * 1024, 'r'), 6, Z_RLE},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Entry const entry{.name = "big.bin",
                          .data = c.data,
                          .method = 8,
                          .compressed_bytes = deflate_raw(c.data, c.level, c.strategy)};
        ASSERT_EQ(unpack_between_two(entry, c.label), "");
        EXPECT_TRUE(read_file(m_root / std::string{c.label} / "big.bin") == c.data);
    }
}

// Each kind of damage has its one text, whichever inflater meets it. The streams written by hand
// are read least significant bit first: the final-block bit, the two block-type bits, the block.
TEST_F(ZipDeflate, AnswersEveryDamageWithItsText) {
    std::string const long_text = text(2 * 1024 * 1024);
    std::string const deflated = deflate_raw(long_text, 6);
    std::string const random = random_bytes(200 * 1024, 2);
    std::string const stored = deflate_raw(random, 0);
    std::string flipped_literal = stored;
    flipped_literal[100 * 1024] = static_cast<char>(flipped_literal[100 * 1024] ^ 0x01);
    struct Case {
        std::string_view label;
        std::string data;
        std::string compressed;
        std::string error;
        std::optional<std::uint64_t> recorded_size = std::nullopt;
    };
    Case const cases[] = {
        // Truncated: the stream stops without its final block's end, wherever the cut falls.
        {"no data at all", long_text, "", ENDS_EARLY},
        {"cut inside the first block header", long_text, deflated.substr(0, 4), ENDS_EARLY},
        {"cut half-way", long_text, deflated.substr(0, deflated.size() / 2), ENDS_EARLY},
        {"cut one byte before the end", long_text, deflated.substr(0, deflated.size() - 1), ENDS_EARLY},
        {"cut between two stored blocks", random, stored.substr(0, 5 + 65535), ENDS_EARLY},
        {"cut inside a stored block", random, stored.substr(0, 5 + 1000), ENDS_EARLY},
        // Corrupt: the bytes break the format.
        {"block type 3", "data", std::string{"\x07\x00", 2}, CORRUPT},
        {"stored length without its complement", "hello", std::string{"\x01\x05\x00\x00\x00hello", 10}, CORRUPT},
        // A fixed-code match of length 3, distance 1, before any byte was written.
        {"distance before the first byte", "xxx", std::string{"\x03\x02\x00", 3}, CORRUPT},
        // Fixed-code literal/length symbol 286, which no stream may use.
        {"literal/length symbol 286", "x", std::string{"\x1b\x03\x00", 3}, CORRUPT},
        // A dynamic header whose four code-length codes all have length 1.
        {"over-subscribed code lengths", "x", std::string{"\x05\x00\x92\x04\x00\x00", 6}, CORRUPT},
        // Decodes, but to other bytes than the archive recorded.
        {"a flipped byte in a stored block", random, flipped_literal, "Invalid checksum"},
        // The stream and the directory disagree on the size.
        {"stream ends before the recorded size", long_text, deflated,
         "invalid Zip archive: Entry data is shorter than its recorded size", long_text.size() + 1},
        {"stream goes on past the recorded size", long_text, deflated,
         "invalid Zip archive: Entry data is longer than its recorded size", long_text.size() - 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Entry const entry{.name = "2.bin",
                          .data = c.data,
                          .method = 8,
                          .recorded_size = c.recorded_size,
                          .compressed_bytes = c.compressed};
        EXPECT_EQ(unpack_between_two(entry, c.label), c.error);
    }
}

// Bytes after the final block are not the entry's: ZIP bounds the entry by its recorded
// compressed size, and some writers pad it. They are left unread, as zlib's inflate leaves them.
TEST_F(ZipDeflate, IgnoresBytesAfterTheFinalBlock) {
    std::string const long_text = text(300 * 1024);
    std::string const deflated = deflate_raw(long_text, 6);
    struct Case {
        std::string_view label;
        std::string data;
        std::string compressed;
    };
    Case const cases[] = {
        {"one junk byte", long_text, deflated + "J"},
        {"a second stream", long_text, deflated + deflate_raw("more", 6)},
        {"64 KiB of zeros", long_text, deflated + std::string(64 * 1024, '\0')},
        {"junk after an empty stream", "", deflate_raw("", 6) + "junk"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Entry const entry{.name = "2.bin", .data = c.data, .method = 8, .compressed_bytes = c.compressed};
        ASSERT_EQ(unpack_between_two(entry, c.label), "");
        EXPECT_TRUE(read_file(m_root / std::string{c.label} / "2.bin") == c.data);
    }
}

} // namespace
