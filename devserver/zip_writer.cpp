/*
 * Builds ZIP archives on a seekable stream. The folder function lists and sorts a directory tree,
 * then feeds the items to a Writer. For a file the Writer puts down a provisional local header,
 * streams blocks through a fresh Encoder, and goes back to rewrite the header with checksum and
 * sizes. The running offset and the list of completed entries join these steps: finish turns them
 * into the central directory and end records, so it must come last.
 */
#include "devserver/zip_writer.h"

#define ZLIB_CONST
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <system_error>

namespace devserver::zip {
namespace {

constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
// In ZIP's narrow fields these all-ones values mean that the true value stands in a ZIP64 record.
// A real value equal to one of them must go there too, hence >= in the checks below.
constexpr std::uint32_t MAX32 = 0xFFFFFFFF;
constexpr std::uint16_t MAX16 = 0xFFFF;
// Version made by: Unix (3) in the high byte, so readers take the high half of the external
// attributes as a Unix mode; 6.3 of the application note in the low byte.
constexpr std::uint16_t VERSION_MADE_BY = (3 << 8) | 63;
constexpr std::uint16_t VERSION_ZIP64 = 45;
constexpr std::uint16_t FLAG_LZMA_END_MARKER = 1 << 1;
constexpr std::uint16_t FLAG_UTF8_NAME = 1 << 11;
constexpr std::uint32_t MSDOS_DIRECTORY = 0x10;
// Files this large get ZIP64 room in their local header up front: the header is written before
// the compressed size is known, and no method here grows data by anywhere near the margin left.
constexpr std::uint64_t ZIP64_LOCAL_THRESHOLD = 0xF0000000;
constexpr std::size_t READ_BLOCK = 64 * 1024;

// ZIP fields are little-endian whatever the host is: 0x1234 is appended as 34 12. The wider
// helpers put their low half first through this one.
void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}
void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value & MAX32));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}
std::uint32_t clamp32(std::uint64_t value) {
    return value >= MAX32 ? MAX32 : static_cast<std::uint32_t>(value);
}

// Ten times the version a reader needs for the method: 46 means 4.6. Callers take the larger of
// this and 45 for ZIP64, so Deflate goes from 20 to 45 while Bzip2 stays at 46.
std::uint16_t version_for(Method method) {
    switch (method) {
    case Method::Stored:
        return 10;
    case Method::Deflate:
        return 20;
    case Method::Bzip2:
        return 46;
    case Method::Lzma:
    case Method::Zstd:
    case Method::Xz:
        return 63;
    }
    return 20;
}

// MS-DOS date and time, as UTC so that an archive's bytes do not depend on the server's time zone.
// Times before 1980 cannot be expressed and are written as 1980-01-01 00:00.
void dos_date_time(std::chrono::system_clock::time_point time, std::uint16_t& dos_date, std::uint16_t& dos_time) {
    using namespace std::chrono;
    // floor rounds towards the past, so the remainder is not negative even for times before 1970
    // and splits into valid hours, minutes and seconds.
    auto const day = floor<days>(time);
    year_month_day const ymd{day};
    hh_mm_ss const hms{floor<seconds>(time - day)};
    int const year = static_cast<int>(ymd.year());
    // Seven bits hold the year counted from 1980, so 2107 (127) is the last that fits; later years
    // get the same fallback as early ones.
    if (year < 1980 || year > 2107) {
        dos_date = (1 << 5) | 1;
        dos_time = 0;
        return;
    }
    // Year from bit 9, month from bit 5, day from bit 0: 2024-03-15 packs 44, 3 and 15 into
    // 0x586F.
    dos_date = static_cast<std::uint16_t>(((year - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                          static_cast<unsigned>(ymd.day()));
    // Seconds are halved to fit five bits, so 13:45:31 is stored as 13:45:30, which is 0x6DAF.
    dos_time = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                          (hms.seconds().count() / 2));
}

bool is_ascii(std::string_view text) {
    // Without the cast a byte such as 0xC3 would be negative where char is signed, and would pass
    // as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One compressor per entry: takes input blocks and appends whatever output is ready.
class Encoder {
public:
    virtual ~Encoder() = default;
    // `input` may be empty; `finish` flushes everything that is left.
    virtual bool update(std::span<char> input, bool finish, std::string& out) = 0;
    // Bytes placed before the compressed stream (LZMA's properties header).
    virtual std::string prefix() { return {}; }
};

class StoredEncoder final : public Encoder {
public:
    bool update(std::span<char> input, bool, std::string& out) override {
        out.append(input.data(), input.size());
        return true;
    }
};

class DeflateEncoder final : public Encoder {
public:
    // Negative window bits ask zlib for raw deflate data without its own header and trailer, the
    // form ZIP entries hold. A failed set-up leaves m_ready false, which makes update fail.
    DeflateEncoder() { m_ready = deflateInit2(&m_stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~DeflateEncoder() override {
        if (m_ready)
            deflateEnd(&m_stream);
    }
    DeflateEncoder(DeflateEncoder const&) = delete;
    DeflateEncoder& operator=(DeflateEncoder const&) = delete;

    bool update(std::span<char> input, bool finish, std::string& out) override {
        if (!m_ready)
            return false;
        m_stream.next_in = reinterpret_cast<Bytef const*>(input.data());
        m_stream.avail_in = static_cast<uInt>(input.size());
        std::array<unsigned char, READ_BLOCK> buffer;
        for (;;) {
            m_stream.next_out = buffer.data();
            m_stream.avail_out = static_cast<uInt>(buffer.size());
            int const code = deflate(&m_stream, finish ? Z_FINISH : Z_NO_FLUSH);
            // Z_BUF_ERROR only means that a round could make no progress, so it is not treated as
            // a failure.
            if (code == Z_STREAM_ERROR)
                return false;
            out.append(reinterpret_cast<char const*>(buffer.data()), buffer.size() - m_stream.avail_out);
            // Without finish, spare room in the buffer shows that zlib has nothing more ready. A
            // full buffer may hide further output, so the loop goes round again even when the
            // input is used up.
            if (finish ? code == Z_STREAM_END : (m_stream.avail_in == 0 && m_stream.avail_out != 0))
                return true;
        }
    }

private:
    z_stream m_stream{};
    bool m_ready = false;
};

class Bzip2Encoder final : public Encoder {
public:
    Bzip2Encoder() { m_ready = BZ2_bzCompressInit(&m_stream, 9, 0, 0) == BZ_OK; }
    ~Bzip2Encoder() override {
        if (m_ready)
            BZ2_bzCompressEnd(&m_stream);
    }
    Bzip2Encoder(Bzip2Encoder const&) = delete;
    Bzip2Encoder& operator=(Bzip2Encoder const&) = delete;

    bool update(std::span<char> input, bool finish, std::string& out) override {
        if (!m_ready)
            return false;
        m_stream.next_in = input.data();
        m_stream.avail_in = static_cast<unsigned>(input.size());
        std::array<char, READ_BLOCK> buffer;
        for (;;) {
            m_stream.next_out = buffer.data();
            m_stream.avail_out = static_cast<unsigned>(buffer.size());
            int const code = BZ2_bzCompress(&m_stream, finish ? BZ_FINISH : BZ_RUN);
            if (code != BZ_RUN_OK && code != BZ_FINISH_OK && code != BZ_STREAM_END)
                return false;
            out.append(buffer.data(), buffer.size() - m_stream.avail_out);
            // bzip2 collects input in large blocks, so a round without finish may append nothing;
            // the data then comes out in a later call.
            if (finish ? code == BZ_STREAM_END : m_stream.avail_in == 0)
                return true;
        }
    }

private:
    bz_stream m_stream{};
    bool m_ready = false;
};

class ZstdEncoder final : public Encoder {
public:
    // Creation can return null. update then fails, and ZSTD_freeCCtx accepts null, so no ready
    // flag is needed.
    ZstdEncoder() : m_context(ZSTD_createCCtx()) {}
    ~ZstdEncoder() override { ZSTD_freeCCtx(m_context); }
    ZstdEncoder(ZstdEncoder const&) = delete;
    ZstdEncoder& operator=(ZstdEncoder const&) = delete;

    bool update(std::span<char> input, bool finish, std::string& out) override {
        if (m_context == nullptr)
            return false;
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        std::array<char, READ_BLOCK> buffer;
        for (;;) {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            std::size_t const left =
                ZSTD_compressStream2(m_context, &output, &in, finish ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(left))
                return false;
            out.append(buffer.data(), output.pos);
            // With ZSTD_e_end a result of 0 means that the frame is complete and flushed. Without
            // finish the result is only a hint, so the input position decides.
            if (finish ? left == 0 : in.pos == in.size)
                return true;
        }
    }

private:
    ZSTD_CCtx* m_context;
};

class LzmaFamilyEncoder final : public Encoder {
public:
    // Xz produces a complete .xz stream with its own CRC64, while Lzma produces a raw stream that
    // needs the bytes from prefix(). If a step fails, m_ready stays false and update reports it.
    explicit LzmaFamilyEncoder(Method method) {
        if (method == Method::Xz) {
            m_ready = lzma_easy_encoder(&m_stream, 6, LZMA_CHECK_CRC64) == LZMA_OK;
            return;
        }
        // ZIP's LZMA entries are raw LZMA1 data behind a small header of their own: the SDK version
        // (two bytes), the length of the properties (two bytes) and the 5 property bytes.
        if (lzma_lzma_preset(&m_options, 6))
            return;
        // LZMA_VLI_UNKNOWN ends the filter chain. Chain and properties share m_options, because a
        // reader sets up its decoder from the property bytes and could not decode a stream made
        // with other settings.
        std::array<lzma_filter, 2> filters{{{LZMA_FILTER_LZMA1, &m_options}, {LZMA_VLI_UNKNOWN, nullptr}}};
        lzma_filter properties{LZMA_FILTER_LZMA1, &m_options};
        if (lzma_properties_size(&m_properties_size, &properties) != LZMA_OK ||
            lzma_properties_encode(&properties, m_properties.data()) != LZMA_OK)
            return;
        m_ready = lzma_raw_encoder(&m_stream, filters.data()) == LZMA_OK;
        m_lzma1 = true;
    }
    // lzma_end accepts a stream that holds just LZMA_STREAM_INIT, so this works even when the
    // set-up stopped early.
    ~LzmaFamilyEncoder() override { lzma_end(&m_stream); }
    LzmaFamilyEncoder(LzmaFamilyEncoder const&) = delete;
    LzmaFamilyEncoder& operator=(LzmaFamilyEncoder const&) = delete;

    std::string prefix() override {
        if (!m_lzma1)
            return {};
        std::string header;
        header.push_back(static_cast<char>(LZMA_VERSION_MAJOR));
        header.push_back(static_cast<char>(LZMA_VERSION_MINOR));
        put16(header, static_cast<std::uint16_t>(m_properties_size));
        header.append(reinterpret_cast<char const*>(m_properties.data()), m_properties_size);
        return header;
    }

    bool update(std::span<char> input, bool finish, std::string& out) override {
        if (!m_ready)
            return false;
        m_stream.next_in = reinterpret_cast<std::uint8_t const*>(input.data());
        m_stream.avail_in = input.size();
        std::array<std::uint8_t, READ_BLOCK> buffer;
        for (;;) {
            m_stream.next_out = buffer.data();
            m_stream.avail_out = buffer.size();
            // For raw LZMA1, LZMA_FINISH also writes the end marker that FLAG_LZMA_END_MARKER
            // announces in the entry's flags.
            lzma_ret const code = lzma_code(&m_stream, finish ? LZMA_FINISH : LZMA_RUN);
            if (code != LZMA_OK && code != LZMA_STREAM_END)
                return false;
            out.append(reinterpret_cast<char const*>(buffer.data()), buffer.size() - m_stream.avail_out);
            if (finish ? code == LZMA_STREAM_END : m_stream.avail_in == 0)
                return true;
        }
    }

private:
    lzma_stream m_stream = LZMA_STREAM_INIT;
    lzma_options_lzma m_options{};
    std::array<std::uint8_t, 16> m_properties{};
    std::uint32_t m_properties_size = 0;
    bool m_ready = false;
    bool m_lzma1 = false;
};

std::unique_ptr<Encoder> make_encoder(Method method) {
    switch (method) {
    case Method::Stored:
        return std::make_unique<StoredEncoder>();
    case Method::Deflate:
        return std::make_unique<DeflateEncoder>();
    case Method::Bzip2:
        return std::make_unique<Bzip2Encoder>();
    case Method::Zstd:
        return std::make_unique<ZstdEncoder>();
    case Method::Lzma:
    case Method::Xz:
        return std::make_unique<LzmaFamilyEncoder>(method);
    }
    return nullptr;
}

struct MethodName {
    Method method;
    std::string_view name;
};
// Both lookups read this one table, so a name accepted by method_from_name comes back unchanged
// from method_name.
constexpr std::array<MethodName, 6> METHOD_NAMES{{{Method::Stored, "stored"},
                                                  {Method::Deflate, "deflate"},
                                                  {Method::Bzip2, "bzip2"},
                                                  {Method::Lzma, "lzma"},
                                                  {Method::Zstd, "zstd"},
                                                  {Method::Xz, "xz"}}};

} // namespace

std::optional<Method> method_from_name(std::string_view name) {
    for (auto const& entry : METHOD_NAMES)
        if (entry.name == name)
            return entry.method;
    return std::nullopt;
}

std::string_view method_name(Method method) {
    for (auto const& entry : METHOD_NAMES)
        if (entry.method == method)
            return entry.name;
    return "unknown";
}

std::optional<Zip64> zip64_from_name(std::string_view name) {
    if (name == "auto")
        return Zip64::Auto;
    if (name == "always")
        return Zip64::Always;
    return std::nullopt;
}

std::string_view zip64_name(Zip64 zip64) {
    return zip64 == Zip64::Always ? "always" : "auto";
}

// The stream stays the caller's and must outlive the Writer. It has to be seekable for patch, and
// binary, since newline translation would make the recorded offsets wrong.
Writer::Writer(std::ostream& out, Options options) : m_out(out), m_options(options) {}

// Bytes that extend the archive go through here, which keeps m_offset at the end of the data. It
// advances only after a successful write.
Result<void> Writer::write(std::string_view bytes) {
    m_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!m_out)
        return Error{std::string{ARCHIVE_WRITE_FAILED}};
    m_offset += bytes.size();
    return {};
}

// Overwrites bytes in place, then returns to the end without touching m_offset. `bytes` must be no
// longer than what was written at `at`, or it would run into the data that follows.
Result<void> Writer::patch(std::uint64_t at, std::string_view bytes) {
    m_out.seekp(static_cast<std::streamoff>(at));
    m_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    m_out.seekp(static_cast<std::streamoff>(m_offset));
    if (!m_out)
        return Error{std::string{ARCHIVE_WRITE_FAILED}};
    return {};
}

// add_file calls this before and after the data, and both results must have the same length. Only
// the name and zip64_local affect it, so neither may change in between: a 5-byte name gives 35
// bytes, or 55 with ZIP64 room.
std::string Writer::local_header(Entry const& entry) const {
    std::string header;
    put32(header, LOCAL_HEADER_SIGNATURE);
    put16(header, entry.version_needed);
    put16(header, entry.flags);
    put16(header, entry.method);
    put16(header, entry.dos_time);
    put16(header, entry.dos_date);
    put32(header, entry.crc);
    // With ZIP64 room these fields hold only the marker and the sizes go to the extra field.
    // Otherwise the casts lose nothing, because add_file refuses sizes from MAX32 up.
    put32(header, entry.zip64_local ? MAX32 : static_cast<std::uint32_t>(entry.compressed));
    put32(header, entry.zip64_local ? MAX32 : static_cast<std::uint32_t>(entry.uncompressed));
    put16(header, static_cast<std::uint16_t>(entry.name.size()));
    put16(header, static_cast<std::uint16_t>(entry.zip64_local ? 20 : 0));
    header += entry.name;
    if (entry.zip64_local) {
        put16(header, ZIP64_EXTRA_ID);
        put16(header, 16);
        put64(header, entry.uncompressed);
        put64(header, entry.compressed);
    }
    return header;
}

// The caller supplies the trailing slash that marks a folder. With no data to follow, one header
// is enough and nothing is patched.
Result<void> Writer::add_folder(std::string name, std::uint32_t permissions,
                                std::chrono::system_clock::time_point time) {
    Entry entry;
    entry.name = std::move(name);
    entry.flags = is_ascii(entry.name) ? 0 : FLAG_UTF8_NAME;
    entry.method = static_cast<std::uint16_t>(Method::Stored);
    entry.zip64_local = m_options.zip64 == Zip64::Always;
    entry.version_needed = entry.zip64_local ? VERSION_ZIP64 : 20;
    dos_date_time(time, entry.dos_date, entry.dos_time);
    entry.offset = m_offset;
    // The Unix type and mode fill the upper 16 bits, the MS-DOS attributes the lower ones. The
    // mask keeps `permissions` from disturbing the file type.
    entry.external_attributes = ((UNIX_DIRECTORY | (permissions & 07777)) << 16) | MSDOS_DIRECTORY;
    auto written = write(local_header(entry));
    if (!written)
        return written;
    m_entries.push_back(std::move(entry));
    return {};
}

// Works block by block, so memory use does not grow with the file. size_hint only decides on ZIP64
// room; the recorded sizes are counted while reading. An entry that fails is not listed in
// m_entries.
Result<void> Writer::add_file(std::string name, std::istream& data, std::uint32_t permissions,
                              std::chrono::system_clock::time_point time, std::uint64_t size_hint) {
    Entry entry;
    entry.name = std::move(name);
    entry.flags = is_ascii(entry.name) ? 0 : FLAG_UTF8_NAME;
    auto const method = m_options.method;
    if (method == Method::Lzma)
        entry.flags |= FLAG_LZMA_END_MARKER;
    entry.method = static_cast<std::uint16_t>(method);
    // The threshold leaves about 256 MiB below the 32-bit limit for growth. The choice falls here
    // because inserting the extra field later would shift the data behind the header.
    entry.zip64_local = m_options.zip64 == Zip64::Always || size_hint >= ZIP64_LOCAL_THRESHOLD;
    entry.version_needed = std::max(version_for(method), entry.zip64_local ? VERSION_ZIP64 : std::uint16_t{0});
    dos_date_time(time, entry.dos_date, entry.dos_time);
    entry.offset = m_offset;
    entry.external_attributes = (UNIX_REGULAR_FILE | (permissions & 07777)) << 16;

    auto const header = local_header(entry);
    auto written = write(header);
    if (!written)
        return written;

    auto encoder = make_encoder(method);
    // The prefix goes out with the first block and so counts towards the compressed size, as ZIP
    // expects.
    std::string out = encoder->prefix();
    std::vector<char> block(READ_BLOCK);
    std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
    for (;;) {
        data.read(block.data(), static_cast<std::streamsize>(block.size()));
        auto const got = static_cast<std::size_t>(data.gcount());
        // A short read at the end sets eofbit and failbit together, which is normal; failbit
        // without eofbit is a real error.
        if (data.bad() || (!data && !data.eof()))
            return Error{std::string{ENTRY_READ_FAILED}};
        crc = static_cast<std::uint32_t>(
            ::crc32(crc, reinterpret_cast<Bytef const*>(block.data()), static_cast<uInt>(got)));
        entry.uncompressed += got;
        // A block that is not full marks the end. A file of exactly 65536 bytes takes two rounds,
        // the second one empty and only flushing the encoder; an empty file takes one.
        bool const last = got < block.size();
        if (!encoder->update(std::span<char>{block.data(), got}, last, out))
            return Error{std::string{ENCODER_FAILED}};
        entry.compressed += out.size();
        written = write(out);
        if (!written)
            return written;
        out.clear();
        if (last)
            break;
    }
    entry.crc = crc;
    // The file may have grown after its size was read. Without ZIP64 room the header cannot hold
    // such sizes, so the entry is refused.
    if (!entry.zip64_local && (entry.compressed >= MAX32 || entry.uncompressed >= MAX32))
        return Error{std::string{ENTRY_GREW_PAST_LIMIT}};

    // Rewrite the whole header now that the checksum and sizes are known; its length is unchanged.
    auto patched = patch(entry.offset, local_header(entry));
    if (!patched)
        return patched;
    m_entries.push_back(std::move(entry));
    return {};
}

// Call this once, after the last entry. The current offset becomes the start of the central
// directory, and the returned value is the size of the whole archive.
Result<std::uint64_t> Writer::finish() {
    bool const always = m_options.zip64 == Zip64::Always;
    std::uint64_t const directory_offset = m_offset;
    for (auto const& entry : m_entries) {
        // The two sizes move to the extra field as a pair, the offset separately, so it carries
        // 16, 8 or 24 bytes of values. Their order is fixed, and the MAX32 markers tell readers
        // which ones are present.
        bool const sizes64 = always || entry.zip64_local || entry.compressed >= MAX32 || entry.uncompressed >= MAX32;
        bool const offset64 = always || entry.offset >= MAX32;
        std::string extra;
        if (sizes64 || offset64) {
            std::string values;
            if (sizes64) {
                put64(values, entry.uncompressed);
                put64(values, entry.compressed);
            }
            if (offset64)
                put64(values, entry.offset);
            put16(extra, ZIP64_EXTRA_ID);
            put16(extra, static_cast<std::uint16_t>(values.size()));
            extra += values;
        }
        // An entry may need ZIP64 here though its local header did not, such as a small file that
        // starts beyond 4 GiB.
        std::uint16_t const version_needed =
            std::max(entry.version_needed, (sizes64 || offset64) ? VERSION_ZIP64 : std::uint16_t{0});
        std::string header;
        put32(header, CENTRAL_HEADER_SIGNATURE);
        put16(header, VERSION_MADE_BY);
        put16(header, version_needed);
        put16(header, entry.flags);
        put16(header, entry.method);
        put16(header, entry.dos_time);
        put16(header, entry.dos_date);
        put32(header, entry.crc);
        put32(header, sizes64 ? MAX32 : static_cast<std::uint32_t>(entry.compressed));
        put32(header, sizes64 ? MAX32 : static_cast<std::uint32_t>(entry.uncompressed));
        put16(header, static_cast<std::uint16_t>(entry.name.size()));
        put16(header, static_cast<std::uint16_t>(extra.size()));
        put16(header, 0); // comment length
        put16(header, 0); // disk number start
        put16(header, 0); // internal attributes
        put32(header, entry.external_attributes);
        put32(header, offset64 ? MAX32 : static_cast<std::uint32_t>(entry.offset));
        header += entry.name;
        header += extra;
        auto written = write(header);
        if (!written)
            return Error{std::move(written).error()};
    }
    std::uint64_t const directory_size = m_offset - directory_offset;
    std::uint64_t const count = m_entries.size();
    // One value at its limit switches the whole end record to ZIP64: 65535 entries need it, 65534
    // do not.
    bool const end64 = always || count >= MAX16 || directory_size >= MAX32 || directory_offset >= MAX32;

    std::string tail;
    if (end64) {
        // Nothing in `tail` has been written yet, so m_offset is where the ZIP64 record will
        // start; the locator needs that position.
        std::uint64_t const record_offset = m_offset;
        put32(tail, ZIP64_END_SIGNATURE);
        // 2 + 2 + 4 + 4 + 4 * 8 = 44 bytes; the signature, this field and the locator are not
        // counted.
        put64(tail, 44); // size of the rest of this record
        put16(tail, VERSION_MADE_BY);
        put16(tail, VERSION_ZIP64);
        put32(tail, 0); // this disk
        put32(tail, 0); // disk holding the directory
        put64(tail, count);
        put64(tail, count);
        put64(tail, directory_size);
        put64(tail, directory_offset);
        put32(tail, ZIP64_LOCATOR_SIGNATURE);
        put32(tail, 0);
        put64(tail, record_offset);
        put32(tail, 1); // total number of disks
    }
    // The classic end record closes the archive in both cases, because readers look for it from
    // the end of the file. With ZIP64 its counts, size and offset are markers.
    put32(tail, END_SIGNATURE);
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, end64 ? MAX16 : static_cast<std::uint16_t>(count));
    put16(tail, end64 ? MAX16 : static_cast<std::uint16_t>(count));
    put32(tail, end64 ? MAX32 : clamp32(directory_size));
    put32(tail, end64 ? MAX32 : clamp32(directory_offset));
    put16(tail, 0); // comment length
    auto written = write(tail);
    if (!written)
        return Error{std::move(written).error()};
    // Buffered bytes can still fail to reach the file, so success is reported only after the
    // flush.
    m_out.flush();
    if (!m_out)
        return Error{std::string{ARCHIVE_WRITE_FAILED}};
    return m_offset;
}

// Lists the whole tree before opening the archive, so an error reported during the listing leaves
// an existing archive file untouched.
Result<ArchiveInfo> write_folder_archive(std::filesystem::path const& folder, std::filesystem::path const& archive,
                                         Options const& options) {
    namespace fs = std::filesystem;
    struct Item {
        std::string name;
        fs::path path;
        bool is_folder;
        fs::perms permissions;
        std::uint64_t size;
        fs::file_time_type time;
    };
    std::vector<Item> items;
    std::error_code error;
    fs::recursive_directory_iterator it{folder, fs::directory_options::none, error};
    if (error)
        return Error{"cannot list the build folder " + folder.string() + ": " + error.message()};
    for (fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error)
            return Error{"cannot list the build folder " + folder.string() + ": " + error.message()};
        // This looks at a link itself, not its target, so symbolic links are skipped below along
        // with devices and sockets.
        auto const status = it->symlink_status(error);
        if (error)
            return Error{"cannot inspect " + it->path().string() + ": " + error.message()};
        bool const is_folder = fs::is_directory(status);
        if (!is_folder && !fs::is_regular_file(status))
            continue;
        Item item;
        item.name = fs::relative(it->path(), folder, error).generic_string();
        if (error)
            return Error{"cannot name " + it->path().string() + ": " + error.message()};
        // The slash marks a folder entry and also sorts it ahead of its contents: "bin/" comes
        // before "bin/app".
        if (is_folder)
            item.name += '/';
        item.path = it->path();
        item.is_folder = is_folder;
        item.permissions = status.permissions();
        item.size = is_folder ? 0 : it->file_size(error);
        if (!error)
            item.time = it->last_write_time(error);
        if (error)
            return Error{"cannot inspect " + it->path().string() + ": " + error.message()};
        items.push_back(std::move(item));
    }
    // Directory iteration has no fixed order; sorting by name gives the same tree the same
    // sequence of entries.
    std::sort(items.begin(), items.end(), [](Item const& a, Item const& b) { return a.name < b.name; });

    std::ofstream out{archive, std::ios::binary | std::ios::trunc};
    if (!out)
        return Error{"cannot create the archive " + archive.string()};
    Writer writer{out, options};
    for (auto const& item : items) {
        auto const time = std::chrono::file_clock::to_sys(item.time);
        auto const mode = static_cast<std::uint32_t>(item.permissions) & 07777;
        auto const system_time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(time);
        if (item.is_folder) {
            auto added = writer.add_folder(item.name, mode, system_time);
            if (!added)
                return Error{std::move(added).error()};
            continue;
        }
        std::ifstream in{item.path, std::ios::binary};
        if (!in)
            return Error{"cannot open " + item.path.string()};
        // The size from the listing serves only as the hint, since the file may have changed
        // since.
        auto added = writer.add_file(item.name, in, mode, system_time, item.size);
        if (!added)
            return Error{std::move(added).error() + ": " + item.path.string()};
    }
    auto size = writer.finish();
    if (!size)
        return Error{std::move(size).error()};
    // The count covers folders as well as files.
    return ArchiveInfo{*size, items.size()};
}

} // namespace devserver::zip
