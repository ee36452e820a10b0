#include "install/zip/extract.h"
#include "support/user_folders.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Deflate64 streams written bit by bit with the fixed codes, so that the parts where Deflate64
// differs from Deflate (length symbol 285, distance symbols 30 and 31) are hit on purpose.
namespace {

namespace fs = std::filesystem;

class BitWriter {
public:
    // Extra bits and header fields: least significant bit first.
    void bits(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            bit((value >> i) & 1u);
    }
    // Huffman codes: most significant bit first.
    void code(std::uint32_t value, unsigned length) {
        for (unsigned i = length; i-- > 0;)
            bit((value >> i) & 1u);
    }
    void fixed_literal(unsigned symbol) {
        if (symbol < 144)
            code(0x30 + symbol, 8);
        else if (symbol < 256)
            code(0x190 + symbol - 144, 9);
        else if (symbol < 280)
            code(symbol - 256, 7);
        else
            code(0xC0 + symbol - 280, 8);
    }
    void fixed_distance(unsigned symbol) { code(symbol, 5); }
    void align() {
        while (m_used != 0)
            bit(0);
    }
    void byte(std::uint8_t value) { m_bytes.push_back(static_cast<char>(value)); }
    std::string const& bytes() {
        align();
        return m_bytes;
    }

private:
    void bit(std::uint32_t value) {
        if (m_used == 0)
            m_bytes.push_back(0);
        m_bytes.back() = static_cast<char>(static_cast<std::uint8_t>(m_bytes.back()) | (value << m_used));
        m_used = (m_used + 1) % 8;
    }
    std::string m_bytes;
    unsigned m_used = 0;
};

class Deflate64 : public testing::Test {
protected:
    // Unpacks one Deflate64 entry; answers its bytes, or the error text prefixed with "error: ".
    std::string unpack(std::string const& stream, std::string const& expected_data) {
        ziptest::Entry const entry{.name = "out.bin", .data = expected_data, .method = 9, .compressed_bytes = stream};
        fs::path const archive = m_root / "a.zip";
        ziptest::write_file(archive, ziptest::make_zip({entry}));
        fs::path const install = m_root / "game";
        fs::remove_all(install);
        auto result = install::zip::extract_archive(archive, install);
        if (!result)
            return "error: " + result.error();
        return ziptest::read_file(install / "out.bin");
    }

    test_support::TemporaryUserFolders m_folders;
    fs::path m_root = m_folders.root();
};

TEST_F(Deflate64, LengthSymbol285Takes16ExtraBits) {
    BitWriter writer;
    writer.bits(1, 1); // final block
    writer.bits(1, 2); // fixed codes
    writer.fixed_literal('a');
    writer.fixed_literal(285);
    writer.bits(997, 16); // length 3 + 997; plain Deflate would read 258 and no extra bits
    writer.fixed_distance(0);
    writer.fixed_literal(256);
    std::string const expected(1001, 'a');
    EXPECT_EQ(unpack(writer.bytes(), expected), expected);
}

TEST_F(Deflate64, DistanceSymbols30And31ReachBeyond32KiB) {
    std::string history;
    for (int i = 0; i < 60000; ++i)
        history.push_back(static_cast<char>((i * 7) % 251));
    BitWriter writer;
    writer.bits(0, 1); // a stored block, not final
    writer.bits(0, 2);
    writer.align();
    writer.bits(60000, 16);
    writer.bits(static_cast<std::uint16_t>(~60000u), 16);
    for (char c : history)
        writer.byte(static_cast<std::uint8_t>(c));
    writer.bits(1, 1); // final block, fixed codes
    writer.bits(1, 2);
    writer.fixed_literal(264); // length 10
    writer.fixed_distance(30); // 32769 + 7231 = 40000
    writer.bits(7231, 14);
    writer.fixed_literal(264); // length 10
    writer.fixed_distance(31); // 49153 + 10000 = 59153
    writer.bits(10000, 14);
    writer.fixed_literal(256);
    // The first copy starts 40000 back from 60000: at 20000. The second starts 59153 back from
    // 60010: at 857.
    std::string expected = history + history.substr(20000, 10) + history.substr(857, 10);
    EXPECT_EQ(unpack(writer.bytes(), expected), expected);
}

TEST_F(Deflate64, RejectsDamagedStreams) {
    struct Case {
        std::string_view label;
        std::string stream;
        std::string error;
    };
    BitWriter bad_length;
    bad_length.bits(1, 1);
    bad_length.bits(0, 2);
    bad_length.align();
    bad_length.bits(3, 16);
    bad_length.bits(3, 16); // should be ~3
    bad_length.byte('a');
    bad_length.byte('b');
    bad_length.byte('c');

    BitWriter too_far;
    too_far.bits(1, 1);
    too_far.bits(1, 2);
    too_far.fixed_literal('a');
    too_far.fixed_literal(257);
    too_far.fixed_distance(1); // distance 2 with one byte written
    too_far.fixed_literal(256);

    BitWriter reserved;
    reserved.bits(1, 1);
    reserved.bits(3, 2); // block type 3 does not exist

    BitWriter cut;
    cut.bits(1, 1);
    cut.bits(1, 2);
    cut.fixed_literal('a');
    cut.fixed_literal('b'); // no end-of-block code follows

    Case const cases[] = {
        {"stored length check", bad_length.bytes(), "error: invalid Zip archive: Corrupt Deflate64 data"},
        {"distance before the start", too_far.bytes(), "error: invalid Zip archive: Corrupt Deflate64 data"},
        {"reserved block type", reserved.bytes(), "error: invalid Zip archive: Corrupt Deflate64 data"},
        {"cut short", cut.bytes(), "error: invalid Zip archive: Compressed data ends early"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(unpack(c.stream, "abcd"), c.error);
    }
}

} // namespace
