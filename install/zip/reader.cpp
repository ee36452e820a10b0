#include "install/zip/reader.h"

#include "install/zip/crc32.h"
#include "install/zip/decoders.h"
#include "install/zip/errors.h"
#include "install/zip/input.h"
#include "install/zip/names.h"

#include <algorithm>
#include <array>

namespace install::zip {

namespace {

constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;

constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t MAX_COMMENT = 0xFFFF;

constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
constexpr std::uint16_t UTF8_FLAG = 0x0800;
constexpr std::uint8_t UNIX_HOST = 3;

// Little-endian fields of a header held in memory.
class Fields {
public:
    explicit Fields(std::span<std::byte const> bytes) : m_bytes(bytes) {}
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(byte(at) | (byte(at + 1) << 8)); }
    std::uint32_t u32(std::size_t at) const { return u16(at) | (static_cast<std::uint32_t>(u16(at + 2)) << 16); }
    std::uint64_t u64(std::size_t at) const { return u32(at) | (static_cast<std::uint64_t>(u32(at + 4)) << 32); }

private:
    unsigned byte(std::size_t at) const { return static_cast<unsigned>(m_bytes[at]); }
    std::span<std::byte const> m_bytes;
};

// Fills the fields that the classic header holds as placeholders (all bits set) from the ZIP64
// extended information extra field, in the order the application note fixes.
Result<void> apply_zip64_extra(std::span<std::byte const> extra, EntryInfo& entry, bool size_placeholder,
                               bool compressed_placeholder, bool offset_placeholder) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        Fields fields{extra.subspan(at)};
        std::uint16_t const id = fields.u16(0);
        std::size_t const length = fields.u16(2);
        if (at + 4 + length > extra.size())
            break;
        if (id == ZIP64_EXTRA_ID) {
            Fields data{extra.subspan(at + 4, length)};
            std::size_t position = 0;
            auto take = [&](std::uint64_t& field) -> bool {
                if (position + 8 > length)
                    return false;
                field = data.u64(position);
                position += 8;
                return true;
            };
            if ((size_placeholder && !take(entry.uncompressed_size)) ||
                (compressed_placeholder && !take(entry.compressed_size)) ||
                (offset_placeholder && !take(entry.local_header_offset)))
                return Error{invalid_archive(INVALID_ZIP64_EXTRA)};
            return {};
        }
        at += 4 + length;
    }
    if (size_placeholder || compressed_placeholder || offset_placeholder)
        return Error{invalid_archive(INVALID_ZIP64_EXTRA)};
    return {};
}

} // namespace

bool EntryInfo::is_folder() const {
    return is_folder_name(name);
}

std::optional<std::uint32_t> EntryInfo::unix_mode() const {
    if ((version_made_by >> 8) != UNIX_HOST)
        return std::nullopt;
    return external_attributes >> 16;
}

Archive::Archive(platform::File file, std::uint64_t size)
    : m_file(std::move(file)), m_input(std::make_unique<InputBuffer>(m_file, size)),
      m_decoder_memory(std::make_unique<DecoderMemory>()) {}

Archive::~Archive() = default;

Result<std::unique_ptr<Archive>> Archive::open(platform::File file) {
    auto size = file.size();
    if (!size)
        return Error{io_error(size.error())};
    std::unique_ptr<Archive> archive{new Archive(std::move(file), *size)};
    if (auto read = archive->read_directory(); !read)
        return Error{read.error()};
    if (auto checked = archive->check_layout(); !checked)
        return Error{checked.error()};
    return archive;
}

Result<void> Archive::check_layout() {
    // Several directory entries that point at one local record, or an entry whose data runs over
    // the next one's, would have the same compressed bytes unpacked again and again: an archive of
    // 100 KB could put gigabytes on the disk while every entry keeps to its recorded size. Each
    // entry's bytes are its local header and its data, found as open_entry finds them. An entry
    // whose local header cannot be read is left out here; open_entry reports it in its turn.
    struct Span {
        std::uint64_t start;
        std::uint64_t end;
    };
    std::vector<Span> spans;
    spans.reserve(m_entries.size());
    std::uint64_t const file_size = m_input->file_size();
    for (auto const& entry : m_entries) {
        if (entry.local_header_offset > file_size - std::min<std::uint64_t>(file_size, LOCAL_HEADER_SIZE))
            continue;
        // One small read straight from the file: a pass through the large input buffer would
        // refill all of it for every entry of a big build.
        std::array<std::byte, LOCAL_HEADER_SIZE> header{};
        std::size_t filled = 0;
        while (filled < header.size()) {
            auto count = m_file.read_at(entry.local_header_offset + filled, std::span{header}.subspan(filled));
            if (!count)
                return Error{io_error(count.error())};
            if (*count == 0)
                break;
            filled += *count;
        }
        Fields fields{header};
        if (filled < header.size() || fields.u32(0) != LOCAL_HEADER_SIGNATURE)
            continue;
        std::uint64_t const data_offset =
            entry.local_header_offset + LOCAL_HEADER_SIZE + fields.u16(26) + fields.u16(28);
        if (data_offset > file_size || entry.compressed_size > file_size - data_offset)
            continue;
        spans.push_back({entry.local_header_offset, data_offset + entry.compressed_size});
    }
    std::sort(spans.begin(), spans.end(), [](Span const& a, Span const& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].start < spans[i - 1].end)
            return Error{invalid_archive(ENTRIES_OVERLAP)};
    }
    return {};
}

namespace {

// Where the central directory lies and how many entries it holds, as the end records say.
struct DirectoryPlace {
    std::uint64_t entry_count = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

struct EndRecord {
    std::uint64_t position = 0;
    DirectoryPlace directory;
};

// The end of central directory record and the classic figures it holds.
Result<EndRecord> find_end_record(InputBuffer& input) {
    std::uint64_t const file_size = input.file_size();
    if (file_size < END_SIZE)
        return Error{invalid_archive(NO_DIRECTORY_END)};

    // The end record is the last thing in the file but for the archive comment, which may hold up
    // to 64 KiB of anything. So the record is found by scanning backwards from the last place it
    // could start, over at most that many bytes, and the first signature whose comment length
    // fits inside the file wins.
    std::size_t const tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, END_SIZE + MAX_COMMENT));
    std::uint64_t const tail_start = file_size - tail_size;
    std::vector<std::byte> tail(tail_size);
    auto tail_read = input.read_exact(tail_start, tail);
    if (!tail_read)
        return Error{tail_read.error()};
    if (!*tail_read)
        return Error{invalid_archive(NO_DIRECTORY_END)};
    std::optional<std::size_t> end_at;
    for (std::size_t at = tail_size - END_SIZE + 1; at-- > 0;) {
        Fields fields{std::span{tail}.subspan(at)};
        if (fields.u32(0) == END_SIGNATURE && at + END_SIZE + fields.u16(20) <= tail_size) {
            end_at = at;
            break;
        }
    }
    if (!end_at)
        return Error{invalid_archive(NO_DIRECTORY_END)};

    Fields end{std::span{tail}.subspan(*end_at)};
    return EndRecord{tail_start + *end_at, {end.u16(10), end.u32(12), end.u32(16)}};
}

// A ZIP64 locator right before the end record points at the ZIP64 end record, whose counts and
// offsets replace the classic ones (which then usually hold placeholders). Without a locator
// `directory` stays as it is.
Result<void> apply_zip64_end(InputBuffer& input, std::uint64_t end_position, DirectoryPlace& directory) {
    if (end_position < ZIP64_LOCATOR_SIZE)
        return {};
    std::array<std::byte, ZIP64_LOCATOR_SIZE> locator{};
    auto locator_read = input.read_exact(end_position - ZIP64_LOCATOR_SIZE, locator);
    if (!locator_read)
        return Error{locator_read.error()};
    if (!*locator_read || Fields{locator}.u32(0) != ZIP64_LOCATOR_SIGNATURE)
        return {};
    std::uint64_t const zip64_end_offset = Fields{locator}.u64(8);
    std::array<std::byte, ZIP64_END_SIZE> zip64_end{};
    if (zip64_end_offset > input.file_size() - ZIP64_END_SIZE)
        return Error{invalid_archive(INVALID_ZIP64_END)};
    auto zip64_read = input.read_exact(zip64_end_offset, zip64_end);
    if (!zip64_read)
        return Error{zip64_read.error()};
    Fields zip64{zip64_end};
    if (!*zip64_read || zip64.u32(0) != ZIP64_END_SIGNATURE)
        return Error{invalid_archive(INVALID_ZIP64_END)};
    directory = {zip64.u64(32), zip64.u64(40), zip64.u64(48)};
    return {};
}

// The directory's entries in its order, each record inside the directory's bounds.
Result<std::vector<EntryInfo>> read_entries(InputBuffer& input, DirectoryPlace const& directory) {
    std::uint64_t const file_size = input.file_size();
    if (directory.offset > file_size || directory.size > file_size - directory.offset)
        return Error{invalid_archive(DIRECTORY_OUT_OF_RANGE)};

    // The count comes from the file, so it only bounds the reservation by what the directory's
    // size can hold.
    std::vector<EntryInfo> entries;
    entries.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(directory.entry_count, directory.size / CENTRAL_HEADER_SIZE)));
    std::uint64_t const directory_end = directory.offset + directory.size;
    std::uint64_t position = directory.offset;
    std::vector<std::byte> variable;
    for (std::uint64_t index = 0; index < directory.entry_count; ++index) {
        std::array<std::byte, CENTRAL_HEADER_SIZE> header{};
        if (position + CENTRAL_HEADER_SIZE > directory_end)
            return Error{invalid_archive(INVALID_CENTRAL_HEADER)};
        auto header_read = input.read_exact(position, header);
        if (!header_read)
            return Error{header_read.error()};
        Fields fields{header};
        if (!*header_read || fields.u32(0) != CENTRAL_HEADER_SIGNATURE)
            return Error{invalid_archive(INVALID_CENTRAL_HEADER)};
        std::size_t const name_length = fields.u16(28);
        std::size_t const extra_length = fields.u16(30);
        std::size_t const comment_length = fields.u16(32);
        std::uint64_t const record_end = position + CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;
        if (record_end > directory_end)
            return Error{invalid_archive(INVALID_CENTRAL_HEADER)};
        variable.resize(name_length + extra_length);
        auto variable_read = input.read_exact(position + CENTRAL_HEADER_SIZE, variable);
        if (!variable_read)
            return Error{variable_read.error()};
        if (!*variable_read)
            return Error{invalid_archive(INVALID_CENTRAL_HEADER)};

        EntryInfo entry;
        entry.version_made_by = fields.u16(4);
        entry.flags = fields.u16(8);
        entry.method = fields.u16(10);
        entry.crc32 = fields.u32(16);
        entry.compressed_size = fields.u32(20);
        entry.uncompressed_size = fields.u32(24);
        entry.external_attributes = fields.u32(38);
        entry.local_header_offset = fields.u32(42);
        std::string_view const raw_name{reinterpret_cast<char const*>(variable.data()), name_length};
        entry.name = decode_entry_name(raw_name, (entry.flags & UTF8_FLAG) != 0);
        bool const size_placeholder = entry.uncompressed_size == 0xFFFFFFFF;
        bool const compressed_placeholder = entry.compressed_size == 0xFFFFFFFF;
        bool const offset_placeholder = entry.local_header_offset == 0xFFFFFFFF;
        if (size_placeholder || compressed_placeholder || offset_placeholder) {
            auto applied = apply_zip64_extra(std::span{variable}.subspan(name_length), entry, size_placeholder,
                                             compressed_placeholder, offset_placeholder);
            if (!applied)
                return Error{applied.error()};
        }
        entries.push_back(std::move(entry));
        position = record_end;
    }
    return entries;
}

} // namespace

Result<void> Archive::read_directory() {
    auto end = find_end_record(*m_input);
    if (!end)
        return Error{end.error()};
    DirectoryPlace directory = end->directory;
    if (auto replaced = apply_zip64_end(*m_input, end->position, directory); !replaced)
        return Error{replaced.error()};
    auto entries = read_entries(*m_input, directory);
    if (!entries)
        return Error{entries.error()};
    m_entries = std::move(*entries);
    return {};
}

Result<std::unique_ptr<EntryReader>> Archive::open_entry(std::size_t index) {
    EntryInfo const& entry = m_entries.at(index);
    if (entry.is_encrypted())
        return Error{unsupported_archive(PASSWORD_REQUIRED)};

    std::array<std::byte, LOCAL_HEADER_SIZE> header{};
    if (entry.local_header_offset >
        m_input->file_size() - std::min<std::uint64_t>(m_input->file_size(), LOCAL_HEADER_SIZE))
        return Error{invalid_archive(INVALID_LOCAL_HEADER)};
    auto header_read = m_input->read_exact(entry.local_header_offset, header);
    if (!header_read)
        return Error{header_read.error()};
    Fields fields{header};
    if (!*header_read || fields.u32(0) != LOCAL_HEADER_SIGNATURE)
        return Error{invalid_archive(INVALID_LOCAL_HEADER)};
    // The local header's own sizes are ignored: with a data descriptor they are zero, and the
    // central directory is the record this reader trusts. Only where the data starts comes from it.
    std::uint64_t const data_offset = entry.local_header_offset + LOCAL_HEADER_SIZE + fields.u16(26) + fields.u16(28);
    std::uint64_t const file_size = m_input->file_size();
    if (data_offset > file_size || entry.compressed_size > file_size - data_offset)
        return Error{invalid_archive(DATA_OUT_OF_RANGE)};

    switch (static_cast<Method>(entry.method)) {
    case Method::Stored:
    case Method::Deflate:
    case Method::Deflate64:
    case Method::Bzip2:
    case Method::Lzma:
    case Method::Zstandard:
    case Method::Xz:
        break;
    default:
        return Error{unsupported_archive(UNSUPPORTED_METHOD)};
    }
    return std::make_unique<EntryReader>(entry, *m_input, data_offset, *m_decoder_memory);
}

EntryReader::EntryReader(EntryInfo const& entry, InputBuffer& input, std::uint64_t data_offset, DecoderMemory& memory)
    : m_remaining(entry.uncompressed_size), m_expected_crc(entry.crc32),
      m_source(std::make_unique<CompressedSource>(input, data_offset, entry.compressed_size)),
      m_decoder(make_decoder(entry.method, entry.flags, entry.uncompressed_size, *m_source, memory)) {}

EntryReader::~EntryReader() = default;

Result<std::size_t> EntryReader::read(std::span<std::byte> out) {
    if (m_finished || out.empty())
        return std::size_t{0};
    if (m_remaining > 0) {
        auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_remaining));
        auto count = m_decoder->read(out.first(wanted));
        if (!count)
            return Error{count.error()};
        if (*count == 0)
            return Error{invalid_archive(DATA_TOO_SHORT)};
        m_crc = update_crc32(m_crc, out.first(*count));
        m_remaining -= *count;
        return *count;
    }
    // The recorded size is reached: the stream must end here. Asking for one more byte tells a
    // stream that ends from one that would go on and fill the disk past what the directory says.
    std::array<std::byte, 1> probe{};
    auto extra = m_decoder->read(probe);
    if (!extra)
        return Error{extra.error()};
    if (*extra != 0)
        return Error{invalid_archive(DATA_TOO_LONG)};
    if (m_crc != m_expected_crc)
        return Error{std::string{INVALID_CHECKSUM}};
    m_finished = true;
    return std::size_t{0};
}

} // namespace install::zip
