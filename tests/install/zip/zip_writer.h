#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Builds small ZIP archives in memory for the tests, with the damage a test asks for.
namespace ziptest {

inline constexpr std::uint16_t MADE_ON_UNIX = 0x0314;
inline constexpr std::uint16_t MADE_ON_DOS = 0x0014;

struct Entry {
    std::string name{};
    std::string data{};
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t version_made_by = MADE_ON_UNIX;
    std::uint32_t unix_mode = 0100644;
    std::optional<std::uint32_t> recorded_crc{};   // instead of the data's real CRC-32
    std::optional<std::uint64_t> recorded_size{};  // instead of the data's real size
    std::optional<std::string> compressed_bytes{}; // written as the entry's data instead of compressing `data`
};

enum class Zip64 { No, Yes };

// Compresses with the method's own library: 0 stored, 8 Deflate, 12 BZIP2, 93 Zstandard, 95 XZ.
std::string compress(std::uint16_t method, std::string_view data);
// Raw Deflate by zlib at `level` with `strategy` (Z_DEFAULT_STRATEGY 0, Z_FIXED 4): level 0 gives
// stored blocks, Z_FIXED fixed-code blocks, the others dynamic blocks.
std::string deflate_raw(std::string_view data, int level, int strategy = 0);
std::string make_zip(std::vector<Entry> const& entries, Zip64 zip64 = Zip64::No);

std::string read_file(std::filesystem::path const& path);
void write_file(std::filesystem::path const& path, std::string_view bytes);

} // namespace ziptest
