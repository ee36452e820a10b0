#pragma once

#include "install/zip/decoders.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the decoder tests share: running a decoder over a stream written to a file, as the
// unpacking does, and comparing what it gives with what the reference library gives.
namespace ziptest {

// No stream of the decoder tests decodes to more; a damaged one that would is cut off there by
// the decoder and the reference alike.
inline constexpr std::size_t OUTPUT_LIMIT = 64 * 1024 * 1024;

struct Outcome {
    std::string data;
    std::string error;
};

using MakeDecoder = std::function<std::unique_ptr<install::zip::Decoder>(install::zip::CompressedSource&)>;

// Writes `stream` to `file` and decodes it with the decoder `make` gives, handing it `chunk` bytes
// of room at a time.
Outcome decode_stream(std::filesystem::path const& file, std::string_view stream, MakeDecoder const& make,
                      std::size_t chunk = 65536);

// The reference's bytes and error, and ours: the same error; the same bytes where the reference
// succeeded, and otherwise no byte that the reference did not give before its failure (a failing
// read hands out nothing, so of the bytes before a failure only those of the reads before it
// come out).
void expect_same_outcome(Outcome const& ours, Outcome const& reference);

// Inputs that take a compression format's corners, by name: "empty", "one byte", "four equal
// bytes", "all equal", "runs" (of 0 to 299 bytes), "incompressible", "text", and "far matches"
// (text between two copies of 70 000 incompressible bytes, which a match must reach back to).
std::vector<std::pair<std::string, std::string>> sample_inputs();
// The one named `name` in sample_inputs().
std::string sample_input(std::string_view name);

// An entry of an archive, found through its central directory.
struct ArchiveEntry {
    std::string data; // the compressed bytes
    std::uint16_t flags;
    std::uint64_t size; // uncompressed, as recorded
};

// Every entry of `archive` (its bytes) compressed with `method`.
std::vector<ArchiveEntry> entries_with_method(std::string const& archive, std::uint16_t method);

} // namespace ziptest
