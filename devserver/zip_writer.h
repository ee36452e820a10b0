#pragma once

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A streaming ZIP writer for the stand-in server's build archives. It writes local headers, file
// data and the central directory after the PKWARE application note, patching each local header
// once its data is written (so the output must be seekable and no data descriptors are used),
// switching to ZIP64 records where a size, an offset or the entry count needs them, and recording
// Unix modes so that unpackers that honour them keep the game's execute bit.
namespace devserver::zip {

enum class Method : std::uint16_t {
    Stored = 0,
    Deflate = 8,
    Bzip2 = 12,
    Lzma = 14,
    Zstd = 93,
    Xz = 95,
};

// Auto uses ZIP64 records only where a value does not fit the classic fields; Always writes them
// for every entry and for the end of the directory, which lets small test archives exercise a
// reader's ZIP64 path.
enum class Zip64 { Auto, Always };

struct Options {
    Method method = Method::Deflate;
    Zip64 zip64 = Zip64::Auto;

    bool operator==(Options const&) const = default;
};

std::optional<Method> method_from_name(std::string_view name);
std::string_view method_name(Method method);
std::optional<Zip64> zip64_from_name(std::string_view name);
std::string_view zip64_name(Zip64 zip64);

inline constexpr std::string_view ENTRY_GREW_PAST_LIMIT =
    "file grew past 4 GiB while being archived without ZIP64 room in its local header";
inline constexpr std::string_view ARCHIVE_WRITE_FAILED = "cannot write the archive";
inline constexpr std::string_view ENTRY_READ_FAILED = "cannot read a file of the build folder";
inline constexpr std::string_view ENCODER_FAILED = "the compressor failed";

// Unix file type bits as ZIP's external attributes carry them (high 16 bits).
inline constexpr std::uint32_t UNIX_REGULAR_FILE = 0100000;
inline constexpr std::uint32_t UNIX_DIRECTORY = 0040000;

class Writer {
public:
    // `out` must be seekable and positioned at its start; the writer owns neither it nor the inputs.
    Writer(std::ostream& out, Options options);

    // A folder entry: `name` ends with a slash. `permissions` are the Unix permission bits.
    Result<void> add_folder(std::string name, std::uint32_t permissions, std::chrono::system_clock::time_point time);

    // A file entry with the bytes read from `data` until its end. `size_hint` is the size the file had
    // when listed; it decides whether the local header reserves room for ZIP64 sizes.
    Result<void> add_file(std::string name, std::istream& data, std::uint32_t permissions,
                          std::chrono::system_clock::time_point time, std::uint64_t size_hint);

    // Writes the central directory and the end records; answers the archive's total size.
    Result<std::uint64_t> finish();

private:
    struct Entry {
        std::string name;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        std::uint16_t version_needed = 0;
        std::uint16_t dos_time = 0;
        std::uint16_t dos_date = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t uncompressed = 0;
        std::uint64_t offset = 0;
        std::uint32_t external_attributes = 0;
        bool zip64_local = false;
    };

    Result<void> write(std::string_view bytes);
    Result<void> patch(std::uint64_t at, std::string_view bytes);
    std::string local_header(Entry const& entry) const;

    std::ostream& m_out;
    Options m_options;
    std::uint64_t m_offset = 0;
    std::vector<Entry> m_entries;
};

struct ArchiveInfo {
    std::uint64_t size = 0;
    std::size_t entries = 0;
};

// Writes every folder and regular file below `folder` into a new archive at `archive`, names
// relative to `folder` with slashes, in byte order of their names. Symbolic links and special
// files are left out, so the archive never reaches outside the folder.
Result<ArchiveInfo> write_folder_archive(std::filesystem::path const& folder, std::filesystem::path const& archive,
                                         Options const& options);

} // namespace devserver::zip
