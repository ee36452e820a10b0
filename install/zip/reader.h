#pragma once

#include "common/result.h"
#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace install::zip {

// Details of "invalid Zip archive: {}".
inline constexpr std::string_view NO_DIRECTORY_END = "Could not find central directory end";
inline constexpr std::string_view INVALID_ZIP64_END = "Invalid ZIP64 central directory end";
inline constexpr std::string_view DIRECTORY_OUT_OF_RANGE = "Central directory lies outside the file";
inline constexpr std::string_view INVALID_CENTRAL_HEADER = "Invalid central directory header";
inline constexpr std::string_view INVALID_ZIP64_EXTRA = "Invalid ZIP64 extra field";
inline constexpr std::string_view INVALID_LOCAL_HEADER = "Invalid local file header";
inline constexpr std::string_view DATA_OUT_OF_RANGE = "Entry data lies outside the file";
inline constexpr std::string_view DATA_TOO_LONG = "Entry data is longer than its recorded size";
inline constexpr std::string_view DATA_TOO_SHORT = "Entry data is shorter than its recorded size";
inline constexpr std::string_view ENTRIES_OVERLAP = "Entries overlap one another";
// Details of "unsupported Zip archive: {}".
inline constexpr std::string_view UNSUPPORTED_METHOD = "Compression method not supported";
inline constexpr std::string_view PASSWORD_REQUIRED = "Password required to decrypt file";

// One entry as the central directory records it.
struct EntryInfo {
    std::string name; // decoded: UTF-8 when flagged, code page 437 otherwise
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;

    bool is_folder() const;
    bool is_encrypted() const { return (flags & 0x0001) != 0; }
    // The Unix mode (type and permission bits) of an entry made on Unix, nothing otherwise.
    std::optional<std::uint32_t> unix_mode() const;
};

class InputBuffer;
class CompressedSource;
class Decoder;
class DecoderMemory;

// The decompressed bytes of one entry, checked on the way: never more than the recorded size,
// not fewer either, and the CRC-32 at the end.
class EntryReader {
public:
    EntryReader(EntryInfo const& entry, InputBuffer& input, std::uint64_t data_offset, DecoderMemory& memory);
    ~EntryReader();
    EntryReader(EntryReader const&) = delete;
    EntryReader& operator=(EntryReader const&) = delete;

    // Fills `out` with the next bytes; 0 once the entry has ended and its checksum matched.
    // Failures: "invalid Zip archive: {}" for damaged data, "i/o error: {}" for a failed read,
    // "Invalid checksum" for a CRC-32 mismatch.
    Result<std::size_t> read(std::span<std::byte> out);

private:
    std::uint64_t m_remaining;
    std::uint32_t m_expected_crc;
    std::uint32_t m_crc = 0;
    bool m_finished = false;
    std::unique_ptr<CompressedSource> m_source;
    std::unique_ptr<Decoder> m_decoder;
};

// An open archive with its central directory read and its layout checked: no two entries share
// bytes of the file (local header and data), so that no byte is unpacked twice and the recorded
// sizes bound what the archive can put on the disk. Failures of open(): "invalid Zip archive: {}"
// or "i/o error: {}".
class Archive {
public:
    static Result<std::unique_ptr<Archive>> open(platform::File file);
    ~Archive();
    Archive(Archive const&) = delete;
    Archive& operator=(Archive const&) = delete;

    std::size_t entry_count() const noexcept { return m_entries.size(); }
    EntryInfo const& entry(std::size_t index) const { return m_entries.at(index); }

    // Opens entry `index` without a password: "unsupported Zip archive: {}" for an encrypted
    // entry or an unknown method, "invalid Zip archive: {}" for a damaged local header or data
    // position. At most one entry reader is used at a time.
    Result<std::unique_ptr<EntryReader>> open_entry(std::size_t index);

private:
    Archive(platform::File file, std::uint64_t size);
    Result<void> read_directory();
    Result<void> check_layout();

    platform::File m_file;
    std::unique_ptr<InputBuffer> m_input;
    std::unique_ptr<DecoderMemory> m_decoder_memory;
    std::vector<EntryInfo> m_entries;
};

} // namespace install::zip
