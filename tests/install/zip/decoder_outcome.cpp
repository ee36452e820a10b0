/*
 * Runs a decoder over a stream stored in a file and gathers its bytes and error into an Outcome,
 * then compares such an outcome with a reference decoder's. It also supplies the input: samples
 * generated from a fixed seed, and compressed entries cut straight out of ZIP archives.
 */
#include "decoder_outcome.h"

#include "install/zip/input.h"
#include "platform/platform.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace ziptest {

// The chunk must be above 0, because a read that returns 0 bytes is taken as the end of the
// stream.
Outcome decode_stream(std::filesystem::path const& file, std::string_view stream, MakeDecoder const& make,
                      std::size_t chunk) {
    write_file(file, stream);
    auto opened = platform::File::open_for_reading(file);
    if (!opened)
        return {"", opened.error()};
    install::zip::InputBuffer input(*opened, stream.size());
    install::zip::CompressedSource source(input, 0, stream.size());
    auto decoder = make(source);
    Outcome outcome;
    std::vector<std::byte> buffer(chunk);
    // Tested before each read, so the data may pass the limit by up to one chunk. Stopping here
    // sets no error.
    while (outcome.data.size() <= OUTPUT_LIMIT) {
        auto count = decoder->read(buffer);
        if (!count) {
            outcome.error = count.error();
            break;
        }
        if (*count == 0)
            break;
        outcome.data.append(reinterpret_cast<char const*>(buffer.data()), *count);
    }
    return outcome;
}

void expect_same_outcome(Outcome const& ours, Outcome const& reference) {
    EXPECT_EQ(ours.error, reference.error);
    if (reference.error.empty()) {
        EXPECT_EQ(ours.data.size(), reference.data.size());
        EXPECT_TRUE(ours.data == reference.data);
    } else {
        // After a failure the decoder may have given less than the reference, but no other bytes:
        // "abc" passes against "abcdef", "abd" doesn't.
        EXPECT_LE(ours.data.size(), reference.data.size());
        EXPECT_TRUE(reference.data.starts_with(ours.data));
    }
}

std::vector<std::pair<std::string, std::string>> sample_inputs() {
    // The samples share one generator, so an added or removed draw changes those made after it.
    std::mt19937 random(26);
    std::string runs;
    while (runs.size() < 400000) {
        auto const length = random() % 300;
        runs.append(length, static_cast<char>(random() % 7));
    }
    std::string noise(250000, '\0');
    for (auto& c : noise)
        c = static_cast<char>(random());
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "line " + std::to_string(i * 7919 % 10007) + " of the changelog, fixed " + std::to_string(i % 13) +
                " things\n";
    // The noise repeats after 120000 bytes (70000 of noise, 50000 of text), so its matches lie
    // that far back.
    std::string far = noise.substr(0, 70000) + text.substr(0, 50000) + noise.substr(0, 70000) + runs.substr(0, 9000);
    return {{"empty", ""},
            {"one byte", "x"},
            {"four equal bytes", "aaaa"},
            {"all equal", std::string(600000, 'e')},
            {"runs", runs},
            {"incompressible", noise},
            {"text", text},
            {"far matches", far}};
}

std::string sample_input(std::string_view name) {
    for (auto& [label, data] : sample_inputs()) {
        if (label == name)
            return std::move(data);
    }
    throw std::invalid_argument("no sample input named " + std::string{name});
}

std::vector<ArchiveEntry> entries_with_method(std::string const& archive, std::uint16_t method) {
    auto const u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(archive[at]) |
                                        (static_cast<unsigned char>(archive[at + 1]) << 8));
    };
    auto const u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    std::size_t const end = archive.rfind(std::string{"PK\x05\x06", 4});
    std::vector<ArchiveEntry> entries;
    std::size_t at = u32(end + 16);
    for (std::size_t i = 0; i < u16(end + 10); ++i) {
        std::size_t const local = u32(at + 42);
        if (u16(at + 10) == method) {
            // The data follows the 30 fixed bytes of the local header, its name and its extra
            // field: at offset 0 with a 5-byte name and no extra field, it starts at 35. These
            // lengths come from the local header, as its extra field can differ from the central
            // one.
            std::size_t const data = local + 30 + u16(local + 26) + u16(local + 28);
            entries.push_back(
                {archive.substr(data, u32(at + 20)), static_cast<std::uint16_t>(u16(at + 8)), u32(at + 24)});
        }
        at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
    }
    return entries;
}

} // namespace ziptest
