/*
 * Tests the unpacking's LZMA and XZ decoders by comparing their results with liblzma's or with the
 * data that was compressed. Streams come from liblzma's encoders, from ZIP archives on disk, from
 * damaged copies and from a small hand-written range encoder. The fixture runs a stream through
 * the decoder under test, while run_liblzma drives the reference for both formats and turns its
 * status codes into the unpacking's error texts, so both sides end as an Outcome of data and
 * error. Tests on intact archive entries also require the reference to succeed, since two equal
 * failures would otherwise pass.
 */
#include "decoder_outcome.h"
#include "install/zip/decoders.h"
#include "install/zip/errors.h"
#include "support/user_folders.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <lzma.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The LZMA and XZ decoders against liblzma, the reference they must match: the same bytes for
// every stream liblzma decodes, and for every damaged one the same text as the unpacking gave
// when it decoded with liblzma, after no bytes that liblzma did not give before it.
namespace {

namespace fs = std::filesystem;
namespace zip = install::zip;

fs::path const GENERATED = ZIP_TEST_ARCHIVES;
fs::path const THIRD_PARTY = ZIP_THIRD_PARTY_ARCHIVES;

using ziptest::Outcome;
using ziptest::OUTPUT_LIMIT;

// How the unpacking drove liblzma: everything at once with LZMA_FINISH; a stream that stops
// making progress has ended early when its input is used up and is damaged otherwise.
Outcome run_liblzma(lzma_stream& stream, std::string_view input, std::string_view corrupt) {
    Outcome outcome;
    std::vector<std::uint8_t> buffer(65536);
    stream.next_in = reinterpret_cast<std::uint8_t const*>(input.data());
    stream.avail_in = input.size();
    for (;;) {
        // Remembered so that the check further down can tell a stalled call from one that used
        // input without filling any output.
        std::size_t const input_before = stream.avail_in;
        stream.next_out = buffer.data();
        stream.avail_out = buffer.size();
        lzma_ret const status = lzma_code(&stream, LZMA_FINISH);
        // Output is kept before the status is looked at, so bytes that liblzma delivers in the
        // same call as an error still count as part of the outcome.
        outcome.data.append(reinterpret_cast<char const*>(buffer.data()), buffer.size() - stream.avail_out);
        if (status == LZMA_STREAM_END)
            break;
        // LZMA_BUF_ERROR only says that this call could make no progress, so it is left to the
        // progress check below, which tells truncation from damage. Any other unexpected status
        // means the stream is bad.
        if (status != LZMA_OK && status != LZMA_BUF_ERROR) {
            outcome.error = zip::invalid_archive(corrupt);
            break;
        }
        // Nothing read and nothing written: another round would change nothing, so without this
        // exit the loop would never end on a cut stream.
        if (stream.avail_in == input_before && stream.avail_out == buffer.size()) {
            outcome.error = zip::invalid_archive(stream.avail_in == 0 ? zip::TRUNCATED_DATA : corrupt);
            break;
        }
        // Stops a damaged stream from growing without bound. The test comes after the append, so
        // the data can pass OUTPUT_LIMIT by up to one buffer, and the error stays empty.
        if (outcome.data.size() > OUTPUT_LIMIT)
            break;
    }
    // All ways out of the loop lead here, so the decoder state that the caller set up is freed
    // exactly once; callers must not use the stream afterwards.
    lzma_end(&stream);
    return outcome;
}

// A ZIP LZMA entry: the 9-byte header, then the raw stream.
Outcome decode_lzma_with_liblzma(std::string_view entry, bool end_marker, std::uint64_t size) {
    if (entry.size() < 9)
        return {"", zip::invalid_archive(zip::TRUNCATED_DATA)};
    // The step through unsigned char matters where char is signed: a byte 0x80 would otherwise
    // widen to 0xFFFFFF80 and spoil the values put together below.
    auto const byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(entry[i])); };
    std::uint32_t properties = byte(4);
    // Bytes 2 and 3 hold the length of the properties, low byte first, which is 5 for LZMA: one
    // packed byte and a four-byte dictionary size. The packed byte is (pb * 5 + lp) * 9 + lc with
    // lc below 9 and lp and pb below 5, so 224 is its largest value.
    if ((byte(2) | (byte(3) << 8)) != 5 || properties >= 9 * 5 * 5)
        return {"", zip::invalid_archive(zip::INVALID_LZMA_HEADER)};
    lzma_options_lzma options{};
    // Unpacks the byte from the lowest factor up. For 0x5d, which is 93: 93 % 9 gives lc 3, 93 / 9
    // leaves 10, 10 % 5 gives lp 0 and 10 / 5 gives pb 2.
    options.lc = properties % 9;
    properties /= 9;
    options.lp = properties % 5;
    options.pb = properties / 5;
    std::uint32_t const dictionary = byte(5) | (byte(6) << 8) | (byte(7) << 16) | (byte(8) << 24);
    // No match can reach back further than the data is long, so a window larger than the entry's
    // size is cut down to it. With size 100 and a 1 MiB dictionary this gives 4096; a header that
    // asks for a gigabyte does not make liblzma allocate one for a small entry.
    options.dict_size =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(dictionary, std::max<std::uint64_t>(size, 4096)));
    // The header itself may name a dictionary below liblzma's minimum, even 0, so the value is
    // raised once more after the cut.
    options.dict_size = std::max<std::uint32_t>(options.dict_size, LZMA_DICT_SIZE_MIN);
    // Lets a stream whose size is known still finish with an end marker instead of failing on it.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // With the marker flag set the size is withheld, so only the marker can end the stream;
    // without it, decoding ends at the recorded size. liblzma takes the 64-bit value as two
    // halves.
    std::uint64_t const known = end_marker ? LZMA_VLI_UNKNOWN : size;
    options.ext_size_low = static_cast<std::uint32_t>(known);
    options.ext_size_high = static_cast<std::uint32_t>(known >> 32);
    std::array<lzma_filter, 2> filters{{{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}}};
    lzma_stream stream = LZMA_STREAM_INIT;
    // Also catches settings that pass the range check above but that liblzma refuses, such as lc
    // and lp adding up to more than 4.
    if (lzma_raw_decoder(&stream, filters.data()) != LZMA_OK)
        return {"", zip::invalid_archive(zip::INVALID_LZMA_HEADER)};
    return run_liblzma(stream, entry.substr(9), zip::CORRUPT_LZMA);
}

Outcome decode_xz_with_liblzma(std::string_view entry) {
    lzma_stream stream = LZMA_STREAM_INIT;
    // UINT64_MAX lifts the memory limit. With no flags, and so without LZMA_CONCATENATED, decoding
    // ends after the first XZ stream and whatever follows it is not looked at.
    if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK)
        throw std::runtime_error("lzma_stream_decoder");
    return run_liblzma(stream, entry, zip::CORRUPT_XZ);
}

// Runs an encoder the caller has set up over all the data in one call, then frees it, also on
// failure. The output room is half as much again as the input plus 4096 bytes, 5596 for 1000
// bytes, which leaves space for headers and for data that does not shrink. Should it still not
// fit, the status is not LZMA_STREAM_END and the function throws rather than return a cut stream.
std::string encode(lzma_stream& stream, std::string_view data) {
    std::string out(data.size() + data.size() / 2 + 4096, '\0');
    stream.next_in = reinterpret_cast<std::uint8_t const*>(data.data());
    stream.avail_in = data.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream.avail_out = out.size();
    lzma_ret const status = lzma_code(&stream, LZMA_FINISH);
    lzma_end(&stream);
    if (status != LZMA_STREAM_END)
        throw std::runtime_error("lzma encoding");
    out.resize(out.size() - stream.avail_out);
    return out;
}

// The defaults pack into the properties byte 0x5d. liblzma accepts only settings where lc + lp is
// at most 4, so keep to that when adding some.
struct LzmaSettings {
    std::uint32_t lc = 3;
    std::uint32_t lp = 0;
    std::uint32_t pb = 2;
    std::uint32_t dictionary = 1 << 20;
    bool end_marker = false;
};

// A ZIP LZMA entry as 7-Zip writes one: with the end marker or ending by the size alone.
std::string compress_lzma(std::string_view data, LzmaSettings const& settings) {
    lzma_options_lzma options{};
    // Fills in the match finder and the other encoder options that the settings do not cover; the
    // lines after it must follow, or the preset would overwrite them.
    if (lzma_lzma_preset(&options, 6))
        throw std::runtime_error("preset");
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    options.dict_size = settings.dictionary;
    // liblzma's LZMA1 encoder always writes the marker, its LZMA1EXT one never.
    std::array<lzma_filter, 2> filters{
        {{settings.end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters.data()) != LZMA_OK)
        throw std::runtime_error("lzma_raw_encoder");
    // The raw encoder writes no header, so the nine bytes are built here: two version bytes, the
    // properties length 5, the packed byte, then the dictionary size low byte first. A dictionary
    // of 4096 becomes 00 10 00 00.
    std::string header = {'\x09', '\x14', '\x05', '\x00'};
    header += static_cast<char>((settings.pb * 5 + settings.lp) * 9 + settings.lc);
    for (int shift = 0; shift < 32; shift += 8)
        header += static_cast<char>(settings.dictionary >> shift);
    return header + encode(stream, data);
}

// An XZ stream of LZMA2 blocks of `block_size` bytes (0: one block), with `check`.
std::string compress_xz(std::string_view data, lzma_check check, std::uint32_t dictionary = 1 << 20,
                        std::uint64_t block_size = 0, lzma_filter const* extra_filter = nullptr) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 6))
        throw std::runtime_error("preset");
    options.dict_size = dictionary;
    std::vector<lzma_filter> filters;
    if (extra_filter != nullptr)
        filters.push_back(*extra_filter);
    // liblzma wants LZMA2 last in the chain, so an extra filter such as delta goes in front of it,
    // and an entry with LZMA_VLI_UNKNOWN closes the list. The entries point at options, which must
    // therefore live until encoding is done.
    filters.push_back({LZMA_FILTER_LZMA2, &options});
    filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
    lzma_mt mt{};
    mt.threads = 1;
    mt.block_size = block_size;
    mt.filters = filters.data();
    mt.check = check;
    lzma_stream stream = LZMA_STREAM_INIT;
    // The plain encoder puts everything in one block. The multithreaded one is used for its block
    // splitting, with a single thread; given a block size of 0 it would pick a size itself, so
    // that case must not go to it.
    if (block_size == 0 ? lzma_stream_encoder(&stream, filters.data(), check) != LZMA_OK
                        : lzma_stream_encoder_mt(&stream, &mt) != LZMA_OK)
        throw std::runtime_error("xz encoder");
    return encode(stream, data);
}

// A minimal LZMA encoder (lc 3, lp 0, pb 2) for streams no real encoder writes: matches that
// reach before the first byte. It codes literals after literals and plain matches of length 2.
class HandMadeLzma {
public:
    // Codes the eight bits from the top down. The leading 1 in symbol gives every prefix of bits
    // its own probability. The table is picked by the top three bits of the byte before: after 'a'
    // (0x61) it is table 3, at offset 0x900. This plain form holds only while the last item was a
    // literal or nothing, since LZMA codes a literal after a match differently.
    void literal(std::uint8_t byte) {
        bit(m_is_match[m_state][m_position & 3], 0);
        std::uint16_t* probabilities = m_literals.data() + 0x300 * (m_previous >> 5);
        std::uint32_t symbol = 1;
        for (int i = 7; i >= 0; --i) {
            unsigned const b = (byte >> i) & 1u;
            bit(probabilities[symbol], b);
            symbol = (symbol << 1) | b;
        }
        m_state = 0;
        m_previous = byte;
        ++m_position;
    }
    // A match of length 2 whose distance is `distance` + 1 bytes back (`distance` below 4).
    void match(std::uint32_t distance) {
        bit(m_is_match[m_state][m_position & 3], 1);
        // Together these choose a new distance rather than a repeated one, and the short length
        // range that starts at 2; the three zero bits that follow then mean 2 + 0.
        bit(m_is_rep[m_state], 0);
        bit(m_length_choice, 0);
        std::uint32_t symbol = 1;
        for (int i = 0; i < 3; ++i) {
            bit(m_length_low[m_position & 3][symbol], 0);
            symbol <<= 1;
        }
        symbol = 1;
        // Distance slots take six bits, and slots 0 to 3 are the distance itself with no further
        // bits, which is why larger distances cannot be coded here. One slot table is enough
        // because LZMA picks it by match length, and that is fixed.
        for (int i = 5; i >= 0; --i) {
            unsigned const b = (distance >> i) & 1u;
            bit(m_distance_slot[symbol], b);
            symbol = (symbol << 1) | b;
        }
        // State 7 is what a match after literals leads to. m_previous is not updated, so a stream
        // is some literals and then at most one match.
        m_state = 7;
        m_position += 2;
    }
    // The ZIP entry: its header, then the flushed stream.
    std::string entry() {
        // Five shifts push out the held byte and the four bytes still in m_low. This ends the
        // stream, so call it once and last.
        for (int i = 0; i < 5; ++i)
            shift_low();
        // The length 9 is needed because the header contains zero bytes. It says lc 3, lp 0, pb 2,
        // the settings the coding methods are built on, and a dictionary of 65536.
        return std::string{"\x09\x14\x05\x00\x5d\x00\x00\x01\x00", 9} + m_out;
    }

private:
    // Codes one bit by splitting the range. The probability is the chance of a 0 in 2048ths, and
    // it moves by 1/32 of the way towards the bit just coded: from 1024 a 0 gives 1056, a 1 gives
    // 992. The decoder makes the same moves, so the order of calls and the choice of table must
    // match the format exactly.
    void bit(std::uint16_t& probability, unsigned value) {
        std::uint32_t const bound = (m_range >> 11) * probability;
        if (value == 0) {
            m_range = bound;
            probability = static_cast<std::uint16_t>(probability + ((2048 - probability) >> 5));
        } else {
            m_low += bound;
            m_range -= bound;
            probability = static_cast<std::uint16_t>(probability - (probability >> 5));
        }
        // Keeps at least 24 bits of range, so that the shift by 11 above leaves enough precision
        // for the next split.
        while (m_range < (1u << 24)) {
            m_range <<= 8;
            shift_low();
        }
    }
    // Moves the top byte of m_low out. A carry in bit 32 may still raise bytes already passed, so
    // one byte is held in m_cache, and 0xFF bytes are only counted, since a carry would ripple
    // through them. With cache 0x12, count 3 and m_low 0x105000000, it writes 13 00 00 and holds
    // 05.
    void shift_low() {
        if (m_low < 0xFF000000u || m_low >= (std::uint64_t{1} << 32)) {
            auto const carry = static_cast<std::uint8_t>(m_low >> 32);
            std::uint8_t pending = m_cache;
            do {
                m_out += static_cast<char>(static_cast<std::uint8_t>(pending + carry));
                pending = 0xFF;
            } while (--m_cache_size != 0);
            m_cache = static_cast<std::uint8_t>(m_low >> 24);
        }
        ++m_cache_size;
        m_low = (m_low & 0x00FFFFFFu) << 8;
    }

    std::uint64_t m_low = 0;
    std::uint32_t m_range = 0xFFFFFFFFu;
    std::uint8_t m_cache = 0;
    // Counts the held byte plus the 0xFF bytes waiting behind it. It starts at 1 for the initial
    // zero in m_cache, which becomes the zero byte that opens an LZMA range-coded stream.
    std::uint64_t m_cache_size = 1;
    std::string m_out;
    unsigned m_state = 0;
    std::uint32_t m_position = 0;
    std::uint8_t m_previous = 0;
    std::array<std::array<std::uint16_t, 4>, 12> m_is_match = filled<std::array<std::uint16_t, 4>, 12>();
    std::array<std::uint16_t, 12> m_is_rep = filled<std::uint16_t, 12>();
    std::uint16_t m_length_choice = 1024;
    std::array<std::array<std::uint16_t, 8>, 4> m_length_low = filled<std::array<std::uint16_t, 8>, 4>();
    std::array<std::uint16_t, 64> m_distance_slot = filled<std::uint16_t, 64>();
    std::array<std::uint16_t, 0x300 * 8> m_literals = filled<std::uint16_t, 0x300 * 8>();

    // Sets every probability to 1024, an even chance, which is where an LZMA decoder starts too.
    // It handles a flat array or one level of nesting.
    template <typename T, std::size_t N> static std::array<T, N> filled() {
        std::array<T, N> values{};
        if constexpr (std::is_same_v<T, std::uint16_t>)
            values.fill(1024);
        else
            for (auto& inner : values)
                inner.fill(1024);
        return values;
    }
};

// The same m_memory is handed to each decoder a test creates, so the many decodes within one test
// also exercise its use by one decoder after another.
class LzmaDecoders : public testing::Test {
protected:
    // Decodes through the unpacking's own decoder, handing it `chunk` bytes of room at a time.
    Outcome decode(zip::Method method, std::string_view stream, std::uint16_t flags = 0, std::uint64_t size = 0,
                   std::size_t chunk = 65536) {
        return ziptest::decode_stream(
            m_folders.root() / "stream", stream,
            [&](zip::CompressedSource& source) {
                return zip::make_decoder(static_cast<std::uint16_t>(method), flags, size, source, m_memory);
            },
            chunk);
    }

    void expect_lzma_like_liblzma(std::string_view entry, bool end_marker, std::uint64_t size,
                                  std::size_t chunk = 65536) {
        // Flag value 2 is the ZIP bit that says an LZMA entry ends with a marker; both decoders
        // are told the same thing.
        ziptest::expect_same_outcome(decode(zip::Method::Lzma, entry, end_marker ? 2 : 0, size, chunk),
                                     decode_lzma_with_liblzma(entry, end_marker, size));
    }

    void expect_xz_like_liblzma(std::string_view stream, std::size_t chunk = 65536) {
        ziptest::expect_same_outcome(decode(zip::Method::Xz, stream, 0, 0, chunk), decode_xz_with_liblzma(stream));
    }

    test_support::TemporaryUserFolders m_folders;
    zip::DecoderMemory m_memory;
};

TEST_F(LzmaDecoders, DecodeLzmaLikeLiblzmaForEverySetting) {
    LzmaSettings const settings[] = {
        {},
        {.end_marker = true},
        {.lc = 0, .lp = 2, .pb = 0},
        {.lc = 4, .lp = 0, .pb = 4, .end_marker = true},
        {.lc = 1, .lp = 3, .pb = 1},
        // A window far smaller than the data: matches reach across its wrap.
        {.dictionary = 4096},
        {.dictionary = 65536, .end_marker = true},
    };
    for (auto const& [label, data] : ziptest::sample_inputs()) {
        for (auto const& setting : settings) {
            SCOPED_TRACE(label + " lc " + std::to_string(setting.lc) + " lp " + std::to_string(setting.lp) + " pb " +
                         std::to_string(setting.pb) + " dictionary " + std::to_string(setting.dictionary) +
                         (setting.end_marker ? " with marker" : ""));
            std::string const entry = compress_lzma(data, setting);
            Outcome const ours = decode(zip::Method::Lzma, entry, setting.end_marker ? 2 : 0, data.size());
            EXPECT_EQ(ours.error, "");
            EXPECT_TRUE(ours.data == data);
            // Checks the reference as well, so that a wrong header or encoder setting in this test
            // is not mistaken for a fault in the decoder.
            EXPECT_TRUE(decode_lzma_with_liblzma(entry, setting.end_marker, data.size()).data == data);
        }
    }
    // Room for the output a few bytes at a time, so that matches end between two reads.
    std::string const text = ziptest::sample_input("text").substr(0, 40000);
    for (bool const end_marker : {false, true}) {
        std::string const entry = compress_lzma(text, {.dictionary = 4096, .end_marker = end_marker});
        // Rooms from a single byte up to 4099, just more than the 4096-byte dictionary, so a read
        // can be both shorter than a match and longer than the whole window.
        for (std::size_t chunk : {1u, 3u, 255u, 4099u}) {
            SCOPED_TRACE(chunk);
            EXPECT_TRUE(decode(zip::Method::Lzma, entry, end_marker ? 2 : 0, text.size(), chunk).data == text);
        }
    }
}

TEST_F(LzmaDecoders, DecodeWhatOtherEncodersWrite) {
    std::size_t lzma_count = 0;
    for (auto const& archive :
         {GENERATED / "7z_lzma.zip", GENERATED / "python_lzma.zip", THIRD_PARTY / "test_read_format_zip_7z_lzma.zip",
          THIRD_PARTY / "test_read_format_zip_lzma_stream_end.zipx"}) {
        for (auto const& entry : ziptest::entries_with_method(ziptest::read_file(archive), 14)) {
            SCOPED_TRACE(archive.filename().string() + " #" + std::to_string(lzma_count++));
            bool const end_marker = (entry.flags & 2) != 0;
            // The archives are intact, so liblzma has to accept them; otherwise the comparison
            // after it could pass on two equal errors.
            ASSERT_EQ(decode_lzma_with_liblzma(entry.data, end_marker, entry.size).error, "");
            expect_lzma_like_liblzma(entry.data, end_marker, entry.size);
        }
    }
    // Guards against the loop finding no entries and the test passing without decoding anything.
    EXPECT_GE(lzma_count, 5u);
    std::size_t xz_count = 0;
    for (auto const& entry :
         ziptest::entries_with_method(ziptest::read_file(THIRD_PARTY / "test_read_format_zip_xz_multi.zipx"), 95)) {
        SCOPED_TRACE("xz #" + std::to_string(xz_count++));
        ASSERT_EQ(decode_xz_with_liblzma(entry.data).error, "");
        expect_xz_like_liblzma(entry.data);
    }
    EXPECT_EQ(xz_count, 3u);
}

TEST_F(LzmaDecoders, DecodeXzLikeLiblzmaForEveryCheckAndBlockLayout) {
    lzma_options_delta delta{};
    // The filter keeps a pointer to these options, so they must outlive every compress_xz call
    // that uses it.
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = 4;
    lzma_filter const delta_filter{LZMA_FILTER_DELTA, &delta};
    lzma_filter const x86_filter{LZMA_FILTER_X86, nullptr};
    for (auto const& [label, data] : ziptest::sample_inputs()) {
        struct Layout {
            std::string name;
            std::string stream;
        };
        std::vector<Layout> const layouts = {
            {"none", compress_xz(data, LZMA_CHECK_NONE)},
            {"crc32", compress_xz(data, LZMA_CHECK_CRC32)},
            {"crc64", compress_xz(data, LZMA_CHECK_CRC64)},
            {"sha256", compress_xz(data, LZMA_CHECK_SHA256)},
            {"small window", compress_xz(data, LZMA_CHECK_CRC64, 4096)},
            {"blocks of 99999", compress_xz(data, LZMA_CHECK_CRC32, 1 << 20, 99999)},
            {"delta filter", compress_xz(data, LZMA_CHECK_CRC64, 1 << 20, 0, &delta_filter)},
            {"x86 filter", compress_xz(data, LZMA_CHECK_CRC64, 1 << 20, 0, &x86_filter)},
        };
        for (auto const& layout : layouts) {
            SCOPED_TRACE(label + ", " + layout.name);
            Outcome const ours = decode(zip::Method::Xz, layout.stream);
            EXPECT_EQ(ours.error, "");
            EXPECT_TRUE(ours.data == data);
        }
    }
    std::string const text = ziptest::sample_input("text").substr(0, 40000);
    // A full 40000 bytes make five blocks of 7001 and one of 4995, so the small rooms below also
    // meet block borders at uneven places.
    std::string const stream = compress_xz(text, LZMA_CHECK_CRC64, 4096, 7001);
    for (std::size_t chunk : {1u, 3u, 255u, 4099u}) {
        SCOPED_TRACE(chunk);
        EXPECT_TRUE(decode(zip::Method::Xz, stream, 0, 0, chunk).data == text);
    }
}

// Damage of every kind, judged by what liblzma makes of the same bytes.
TEST_F(LzmaDecoders, FailOnDamageAsLiblzmaDid) {
    std::string text;
    // The numbers run through 97 values before they repeat, so the text has both short and distant
    // matches yet compresses to little, which keeps a decode for every cut and flipped bit
    // affordable.
    for (int i = 0; text.size() < 3000; ++i)
        text += "entry " + std::to_string(i * 31 % 97) + " aaaaaaaaaa\n";
    for (bool const end_marker : {false, true}) {
        std::string const entry = compress_lzma(text, {.end_marker = end_marker});
        std::vector<std::pair<std::string, std::string>> damaged;
        for (std::size_t length = 0; length < entry.size(); ++length)
            damaged.emplace_back("first " + std::to_string(length) + " bytes", entry.substr(0, length));
        // Each bit of the first 25 bytes, the header and the start of the stream, is flipped, then
        // every third one. Bit 0 is the top bit of byte 0; bit 10 is mask 0x20 in byte 1.
        for (std::size_t bit = 0; bit < entry.size() * 8; bit += (bit < 200 ? 1 : 3)) {
            std::string flipped = entry;
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
            damaged.emplace_back("bit " + std::to_string(bit) + " flipped", flipped);
        }
        std::string properties_size = entry;
        properties_size[2] = 6;
        damaged.emplace_back("properties size 6", properties_size);
        // 225 and 255 lie past the largest packed value. 49 is lc 4, lp 0, pb 1 and 90 is lc 0, lp
        // 0, pb 2: both allowed, but not what the data was coded with. 13 is lc 4 with lp 1, whose
        // sum liblzma refuses.
        for (int const properties : {225, 255, 5 * 9 + 4, 1 * 9 + 4, 2 * 45}) {
            std::string changed = entry;
            changed[4] = static_cast<char>(properties);
            damaged.emplace_back("properties " + std::to_string(properties), changed);
        }
        std::string first_byte = entry;
        first_byte[9] = 1;
        damaged.emplace_back("range coder's first byte not zero", first_byte);
        damaged.emplace_back("garbage after the data", entry + "garbage");
        for (auto const& [label, stream] : damaged) {
            SCOPED_TRACE((end_marker ? "with marker, " : "") + label);
            expect_lzma_like_liblzma(stream, end_marker, text.size());
        }
        // The recorded size disagrees with the data: shorter, longer, zero.
        for (std::uint64_t const size : {std::uint64_t{0}, std::uint64_t{100}, text.size() - 1, text.size() + 1}) {
            SCOPED_TRACE((end_marker ? "with marker, size " : "size ") + std::to_string(size));
            expect_lzma_like_liblzma(entry, end_marker, size);
            // Tells both decoders the wrong way of ending: a stream with a marker is read by size,
            // and one without is read as if a marker were to come.
            expect_lzma_like_liblzma(entry, !end_marker, size);
        }
    }

    // Matches that reach exactly to the first byte and one past it; the second must fail.
    for (std::uint32_t const distance : {0u, 1u, 2u}) {
        for (std::size_t const literals : {1u, 2u}) {
            SCOPED_TRACE("a match " + std::to_string(distance + 1) + " back after " + std::to_string(literals));
            HandMadeLzma stream;
            for (std::size_t i = 0; i < literals; ++i)
                stream.literal(static_cast<std::uint8_t>('a' + i));
            stream.match(distance);
            std::string const entry = stream.entry();
            Outcome const reference = decode_lzma_with_liblzma(entry, false, literals + 2);
            // One literal and distance 0 give "aaa", two literals and distance 1 give "abab". One
            // literal and distance 1 would copy from before the first byte, so liblzma must call
            // it corrupt.
            EXPECT_EQ(reference.error, distance < literals ? "" : zip::invalid_archive(zip::CORRUPT_LZMA));
            expect_lzma_like_liblzma(entry, false, literals + 2);
        }
    }

    for (lzma_check const check : {LZMA_CHECK_CRC32, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256}) {
        // The text is just over 3000 bytes, so there are three full blocks and a short fourth, and
        // the damage reaches block headers, checks and the index as well as the data.
        std::string const stream = compress_xz(text, check, 1 << 20, 1000);
        std::vector<std::pair<std::string, std::string>> damaged;
        for (std::size_t length = 0; length < stream.size(); ++length)
            damaged.emplace_back("first " + std::to_string(length) + " bytes", stream.substr(0, length));
        for (std::size_t bit = 0; bit < stream.size() * 8; bit += 1) {
            std::string flipped = stream;
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
            damaged.emplace_back("bit " + std::to_string(bit) + " flipped", flipped);
        }
        // The next three put extra bytes after a complete stream. The reference stops at the end
        // of the first one, so its outcome decides what the decoder under test must make of them.
        damaged.emplace_back("garbage after the stream", stream + "garbage");
        damaged.emplace_back("stream padding after the stream", stream + std::string(8, '\0'));
        damaged.emplace_back("a second stream", stream + stream);
        damaged.emplace_back("not xz at all", "not xz at all");
        for (auto const& [label, bytes] : damaged) {
            SCOPED_TRACE("check " + std::to_string(check) + ", " + label);
            expect_xz_like_liblzma(bytes);
        }
    }
}

} // namespace
