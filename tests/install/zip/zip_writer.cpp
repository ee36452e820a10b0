/*
 * Builds zip archives in memory for tests, either plain or in Zip64 form, and reads and writes
 * whole files as byte strings. make_zip packs each entry through compress, which picks a codec by
 * method number, then appends header and body to one string while the matching directory record
 * grows in a second. The directory goes after the last body and the end records close the archive.
 * An entry may override its recorded size, checksum or compressed bytes, so archives whose headers
 * contradict their contents can be made too. Failures are thrown as std::runtime_error.
 */
#include "zip_writer.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace ziptest {

namespace {

// Zip fields are little-endian, so the low byte goes first: 0x0102 becomes 02 01. Bits above the
// low 16 are dropped, and put32 relies on that order when it splits its value in two.
void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}
void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

} // namespace

// Negative window bits make zlib leave out its own header and checksum, since a zip body holds
// bare deflate data. The buffer is sized from deflateBound so that one Z_FINISH call can end the
// stream; any result but Z_STREAM_END is an error.
std::string deflate_raw(std::string_view data, int level, int strategy) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&stream, data.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

namespace {

std::string bzip2(std::string_view data) {
    // bzip2 can enlarge its input and wants room for 1% more plus 600 bytes. For 1000 bytes this
    // gives 1000 + 10 + 700 = 1710, cut to the real length afterwards.
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    auto length = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(length);
    return out;
}

std::string xz(std::string_view data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    // Both input and output: the encoder starts writing here and leaves it at the end of the
    // stream.
    std::size_t position = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<std::uint8_t const*>(data.data()),
                                data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &position,
                                out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
    out.resize(position);
    return out;
}

std::string zstandard(std::string_view data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t const length = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    // The result is either a length or an error code in the same integer, so it must be tested
    // before it is used to resize.
    if (ZSTD_isError(length))
        throw std::runtime_error("zstd");
    out.resize(length);
    return out;
}

} // namespace

std::string compress(std::uint16_t method, std::string_view data) {
    switch (method) {
    case 0:
        return std::string{data};
    case 8:
        return deflate_raw(data, 9);
    case 12:
        return bzip2(data);
    case 93:
        return zstandard(data);
    case 95:
        return xz(data);
    default:
        throw std::runtime_error("no compressor for this method");
    }
}

std::string make_zip(std::vector<Entry> const& entries, Zip64 zip64) {
    std::string archive;
    std::string directory;
    for (auto const& entry : entries) {
        // Supplied bytes bypass compress, so an entry can carry a method number that compress
        // would reject, or a deliberately damaged body.
        std::string const body = entry.compressed_bytes ? *entry.compressed_bytes : compress(entry.method, entry.data);
        // Checksum and size describe the uncompressed data, not the body. An entry with only
        // compressed_bytes and empty data therefore records 0 for both unless they are overridden.
        auto const crc = entry.recorded_crc.value_or(static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<Bytef const*>(entry.data.data()), static_cast<uInt>(entry.data.size()))));
        std::uint64_t const size = entry.recorded_size.value_or(entry.data.size());
        // Taken before the local header is appended, because the directory must point at that
        // header's first byte.
        std::uint64_t const offset = archive.size();
        bool const wide = zip64 == Zip64::Yes;

        std::string extra;
        if (wide) {
            put16(extra, 0x0001);
            // Three 64-bit values follow, 3 * 8 = 24 bytes. The uncompressed size comes first
            // here, whereas the 32-bit header fields put the compressed size first.
            put16(extra, 24);
            put64(extra, size);
            put64(extra, body.size());
            put64(extra, offset);
        }
        put32(archive, 0x04034b50);
        put16(archive, wide ? 45 : 20);
        put16(archive, entry.flags);
        put16(archive, entry.method);
        put32(archive, 0); // time and date
        put32(archive, crc);
        put32(archive, wide ? 0xFFFFFFFF : static_cast<std::uint32_t>(body.size()));
        put32(archive, wide ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
        put16(archive, static_cast<std::uint32_t>(entry.name.size()));
        put16(archive, 0);
        archive += entry.name;
        archive += body;

        put32(directory, 0x02014b50);
        put16(directory, entry.version_made_by);
        put16(directory, wide ? 45 : 20);
        put16(directory, entry.flags);
        put16(directory, entry.method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, wide ? 0xFFFFFFFF : static_cast<std::uint32_t>(body.size()));
        put32(directory, wide ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
        put16(directory, static_cast<std::uint32_t>(entry.name.size()));
        put16(directory, static_cast<std::uint32_t>(extra.size()));
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        // The upper half of the external attributes holds the Unix mode: octal 100755 is 0x81ED
        // and is stored as 0x81ED0000.
        put32(directory, entry.unix_mode << 16);
        put32(directory, wide ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
        directory += entry.name;
        directory += extra;
    }
    // Must be read before the directory is appended. One stored entry "a" holding "hi" takes 30 +
    // 1 + 2 bytes, so its directory starts at 33.
    std::uint64_t const directory_offset = archive.size();
    archive += directory;
    if (zip64 == Zip64::Yes) {
        std::uint64_t const zip64_end_offset = archive.size();
        put32(archive, 0x06064b50);
        // Counts what follows this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(archive, 44);
        put16(archive, 45);
        put16(archive, 45);
        put32(archive, 0);
        put32(archive, 0);
        put64(archive, entries.size());
        put64(archive, entries.size());
        put64(archive, directory.size());
        put64(archive, directory_offset);
        // The locator has a fixed length and sits right before the ordinary end record, so a
        // reader that has found that record can step back to it and learn where the Zip64 one
        // starts.
        put32(archive, 0x07064b50);
        put32(archive, 0);
        put64(archive, zip64_end_offset);
        put32(archive, 1);
    }
    bool const wide = zip64 == Zip64::Yes;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    // All ones sends the reader to the Zip64 record for the real value.
    put16(archive, wide ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put16(archive, wide ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put32(archive, wide ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
    put32(archive, wide ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
    put16(archive, 0);
    return archive;
}

std::string read_file(std::filesystem::path const& path) {
    // Binary mode keeps Windows from translating line endings and altering the bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces an existing file. The check after the write also catches a failed open, because the
// stream stays in its failed state.
void write_file(std::filesystem::path const& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace ziptest
