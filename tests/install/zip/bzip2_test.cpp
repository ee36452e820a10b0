#include "decoder_outcome.h"
#include "install/zip/decoders.h"
#include "install/zip/errors.h"
#include "support/user_folders.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The BZIP2 decoder against libbz2, the reference it must match: the same bytes for every stream
// libbz2 decodes, and for every damaged one the same text as the unpacking gave when it decoded
// with libbz2, after no bytes that libbz2 did not give before it.
namespace {

namespace fs = std::filesystem;
namespace zip = install::zip;

fs::path const GENERATED = ZIP_TEST_ARCHIVES;
fs::path const THIRD_PARTY = ZIP_THIRD_PARTY_ARCHIVES;

using ziptest::Outcome;
using ziptest::OUTPUT_LIMIT;

bool starts_stream(std::string_view bytes) {
    return bytes.size() >= 4 && bytes.substr(0, 3) == "BZh" && bytes[3] >= '1' && bytes[3] <= '9';
}

// libbz2 as the unpacking used it: its failures are damage, a stream that stops making progress
// with its input used up ends early; further streams are decoded when they follow.
Outcome decode_with_libbz2(std::string_view stream) {
    Outcome outcome;
    std::vector<char> buffer(65536);
    std::size_t offset = 0;
    for (;;) {
        bz_stream state{};
        if (BZ2_bzDecompressInit(&state, 0, 0) != BZ_OK)
            return {outcome.data, "init failed"};
        state.next_in = const_cast<char*>(stream.data() + offset);
        state.avail_in = static_cast<unsigned>(stream.size() - offset);
        for (;;) {
            unsigned const input_before = state.avail_in;
            state.next_out = buffer.data();
            state.avail_out = static_cast<unsigned>(buffer.size());
            int const status = BZ2_bzDecompress(&state);
            outcome.data.append(buffer.data(), buffer.size() - state.avail_out);
            if (status == BZ_STREAM_END)
                break;
            if (status != BZ_OK) {
                outcome.error = zip::invalid_archive(zip::CORRUPT_BZIP2);
                break;
            }
            if (state.avail_in == input_before && state.avail_out == buffer.size()) {
                outcome.error = zip::invalid_archive(state.avail_in == 0 ? zip::TRUNCATED_DATA : zip::CORRUPT_BZIP2);
                break;
            }
            if (outcome.data.size() > OUTPUT_LIMIT)
                break;
        }
        offset = stream.size() - state.avail_in;
        BZ2_bzDecompressEnd(&state);
        if (!outcome.error.empty() || outcome.data.size() > OUTPUT_LIMIT || !starts_stream(stream.substr(offset)))
            return outcome;
    }
}

std::string compress(std::string_view data, int block_size) {
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    auto length = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), block_size, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(length);
    return out;
}

// The CRC of BZIP2, bit by bit, to repair streams that a test changed on purpose.
std::uint32_t bzip2_crc(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char const c : data) {
        crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

std::uint64_t get_bits(std::string const& bytes, std::size_t position, unsigned count) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i, ++position)
        value = (value << 1) | ((static_cast<unsigned char>(bytes[position / 8]) >> (7 - position % 8)) & 1u);
    return value;
}

void set_bits(std::string& bytes, std::size_t position, unsigned count, std::uint64_t value) {
    for (unsigned i = 0; i < count; ++i, ++position) {
        auto const mask = static_cast<unsigned char>(0x80u >> (position % 8));
        auto& byte = reinterpret_cast<unsigned char&>(bytes[position / 8]);
        byte = ((value >> (count - 1 - i)) & 1u) != 0 ? byte | mask : byte & ~mask;
    }
}

// Gives a one-block stream a new block CRC, and the stream CRC that follows from it.
void set_single_block_crc(std::string& stream, std::uint32_t crc) {
    set_bits(stream, 80, 32, crc);
    std::size_t const total = stream.size() * 8;
    for (std::size_t padding = 0; padding < 8; ++padding) {
        std::size_t const end_marker = total - padding - 80;
        if (get_bits(stream, end_marker, 48) == 0x177245385090u) {
            set_bits(stream, end_marker + 48, 32, crc);
            return;
        }
    }
    throw std::runtime_error("no end marker");
}

class Bzip2Decoder : public testing::Test {
protected:
    // Decodes through the unpacking's own decoder, handing it `chunk` bytes of room at a time.
    Outcome decode(std::string_view stream, std::size_t chunk = 65536) {
        zip::DecoderMemory memory;
        return ziptest::decode_stream(
            m_folders.root() / "stream.bz2", stream,
            [&](zip::CompressedSource& source) { return zip::make_bzip2_decoder(source, memory); }, chunk);
    }

    void expect_same_as_libbz2(std::string_view stream, std::size_t chunk = 65536) {
        ziptest::expect_same_outcome(decode(stream, chunk), decode_with_libbz2(stream));
    }

    test_support::TemporaryUserFolders m_folders;
};

TEST_F(Bzip2Decoder, DecodesEveryBlockSizeLikeLibbz2) {
    for (auto const& [label, data] : ziptest::sample_inputs()) {
        for (int block_size = 1; block_size <= 9; ++block_size) {
            SCOPED_TRACE(label + " at block size " + std::to_string(block_size));
            std::string const stream = compress(data, block_size);
            Outcome const ours = decode(stream);
            EXPECT_EQ(ours.error, "");
            EXPECT_TRUE(ours.data == data);
            EXPECT_TRUE(decode_with_libbz2(stream).data == data);
        }
    }
    // Room for the output a few bytes at a time, so that runs and blocks end between two reads.
    std::string const text = ziptest::sample_input("text").substr(0, 40000);
    std::string const stream = compress(text, 1);
    for (std::size_t chunk : {1u, 3u, 255u, 4099u}) {
        SCOPED_TRACE(chunk);
        EXPECT_TRUE(decode(stream, chunk).data == text);
    }
}

TEST_F(Bzip2Decoder, DecodesWhatOtherEncodersWrite) {
    std::vector<std::pair<std::string, std::string>> streams;
    for (auto const& item : fs::directory_iterator(GENERATED / "bz2"))
        streams.emplace_back(item.path().filename().string(), ziptest::read_file(item.path()));
    for (auto const& archive : {GENERATED / "7z_bzip2.zip", GENERATED / "python_bzip2.zip",
                                THIRD_PARTY / "test_read_format_zip_bzip2_multi.zipx"}) {
        auto const entries = ziptest::entries_with_method(ziptest::read_file(archive), 12);
        ASSERT_FALSE(entries.empty()) << archive;
        for (std::size_t i = 0; i < entries.size(); ++i)
            streams.emplace_back(archive.filename().string() + " #" + std::to_string(i), entries[i].data);
    }
    ASSERT_GE(streams.size(), 8u);
    for (auto const& [label, stream] : streams) {
        SCOPED_TRACE(label);
        Outcome const reference = decode_with_libbz2(stream);
        ASSERT_EQ(reference.error, "");
        expect_same_as_libbz2(stream);
    }
}

// Old encoders could mark a block as randomised; nothing writes one today, so a block is marked
// here and given the CRC of what libbz2 makes of it.
TEST_F(Bzip2Decoder, UndoesRandomisedBlocksLikeLibbz2) {
    for (auto const& [label, data] : ziptest::sample_inputs()) {
        if (data.size() < 1000)
            continue;
        SCOPED_TRACE(label);
        std::string stream = compress(data.substr(0, 90000), 1);
        ASSERT_EQ(get_bits(stream, 112, 1), 0u);
        set_bits(stream, 112, 1, 1);
        // Marked, the block decodes to other bytes, which fail the CRC of the original ones.
        Outcome const marked = decode_with_libbz2(stream);
        ASSERT_EQ(marked.error, zip::invalid_archive(zip::CORRUPT_BZIP2));
        ASSERT_FALSE(marked.data == data.substr(0, 90000));
        expect_same_as_libbz2(stream);
        set_single_block_crc(stream, bzip2_crc(marked.data));
        Outcome const repaired = decode_with_libbz2(stream);
        ASSERT_EQ(repaired.error, "");
        expect_same_as_libbz2(stream);
    }
}

TEST_F(Bzip2Decoder, FailsOnDamageAsLibbz2Did) {
    std::string text;
    for (int i = 0; text.size() < 2500; ++i)
        text += "entry " + std::to_string(i * 31 % 97) + " aaaaaaaaaa\n";
    std::string const one_block = compress(text, 1);
    std::string const two_streams = compress("first stream\n", 9) + one_block;

    std::vector<std::pair<std::string, std::string>> damaged;
    // Cut short anywhere, in the first stream and in the second.
    for (std::size_t length = 0; length < one_block.size(); ++length)
        damaged.emplace_back("first " + std::to_string(length) + " bytes", one_block.substr(0, length));
    for (std::size_t length = two_streams.size() - one_block.size(); length < two_streams.size(); length += 7)
        damaged.emplace_back("two streams cut at " + std::to_string(length), two_streams.substr(0, length));
    // One bit flipped: every bit of the headers, tables and end, and a spread of the codes.
    for (std::size_t bit = 0; bit < one_block.size() * 8; ++bit) {
        if (bit >= 8 * 60 && bit + 8 * 12 < one_block.size() * 8 && bit % 5 != 0)
            continue;
        std::string flipped = one_block;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
        damaged.emplace_back("bit " + std::to_string(bit) + " flipped", flipped);
    }
    // Stream CRC and header fields out of their ranges.
    std::string block_size_zero = one_block;
    block_size_zero[3] = '0';
    damaged.emplace_back("block size 0", block_size_zero);
    std::string block_crc = one_block;
    block_crc[12] = static_cast<char>(block_crc[12] ^ 1);
    damaged.emplace_back("block CRC", block_crc);
    std::string origin = one_block;
    set_bits(origin, 113, 24, 0xFFFFFF);
    damaged.emplace_back("origin beyond the block", origin);
    damaged.emplace_back("garbage after the stream", one_block + "garbage");
    damaged.emplace_back("a damaged stream after a good one", one_block + "BZh9" + std::string(20, '\x31'));
    damaged.emplace_back("not BZIP2", "BZh9 not really");

    for (auto const& [label, stream] : damaged) {
        SCOPED_TRACE(label);
        expect_same_as_libbz2(stream);
    }

    // A flipped bit among the codes gives other bytes, in an order that a damaged block may walk
    // in cycles; with the CRC of what libbz2 makes of them, both must give those bytes.
    std::size_t repaired = 0;
    for (std::size_t bit = 8 * 60; bit + 8 * 12 < one_block.size() * 8; bit += 3) {
        std::string stream = one_block;
        stream[bit / 8] = static_cast<char>(stream[bit / 8] ^ (0x80 >> (bit % 8)));
        Outcome const reference = decode_with_libbz2(stream);
        if (reference.error != zip::invalid_archive(zip::CORRUPT_BZIP2) || reference.data.empty())
            continue;
        SCOPED_TRACE("bit " + std::to_string(bit) + " flipped, CRC repaired");
        set_single_block_crc(stream, bzip2_crc(reference.data));
        if (!decode_with_libbz2(stream).error.empty())
            continue;
        ++repaired;
        expect_same_as_libbz2(stream);
    }
    EXPECT_GT(repaired, 0u);
}

} // namespace
