/*
 * Serves reads at archive offsets from one buffered stretch of the file, which moves only when an
 * offset falls outside it. Both read_exact and CompressedSource::next draw on view, whose spans
 * point into that shared buffer. A piece must therefore be used up before the same InputBuffer is
 * asked for more, since a refill overwrites it.
 */
#include "install/zip/input.h"

#include "install/zip/errors.h"

#include <algorithm>
#include <cstring>

namespace install::zip {

namespace {
constexpr std::string_view DATA_PAST_END = "Entry data runs past the end of the file";
}

InputBuffer::InputBuffer(platform::File const& file, std::uint64_t file_size)
    : m_file(file), m_file_size(file_size),
      m_buffer(static_cast<std::size_t>(std::min<std::uint64_t>(CAPACITY, file_size))) {}

Result<void> InputBuffer::fill(std::uint64_t offset) {
    m_start = offset;
    // Cleared first, so after a failed read the length covers only bytes this fill brought in, not
    // old ones under the new offset.
    m_length = 0;
    while (m_length < m_buffer.size() && m_start + m_length < m_file_size) {
        auto count = m_file.read_at(m_start + m_length, std::span{m_buffer}.subspan(m_length));
        if (!count)
            return Error{io_error(count.error())};
        // The file ended before its recorded size; what was read so far stays usable.
        if (*count == 0)
            break;
        m_length += *count;
    }
    return {};
}

Result<std::span<std::byte const>> InputBuffer::view(std::uint64_t offset, std::uint64_t limit) {
    if (offset < m_start || offset >= m_start + m_length) {
        if (offset >= m_file_size)
            return std::span<std::byte const>{};
        if (auto filled = fill(offset); !filled)
            return Error{filled.error()};
        if (m_length == 0)
            return std::span<std::byte const>{};
    }
    auto const skip = static_cast<std::size_t>(offset - m_start);
    // May be short of the limit mid-file: with m_start 1000, m_length 500, offset 1400 and limit
    // 300, skip is 400 and count 100.
    auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(m_length - skip, limit));
    return std::span<std::byte const>{m_buffer}.subspan(skip, count);
}

Result<bool> InputBuffer::read_exact(std::uint64_t offset, std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto piece = view(offset + done, out.size() - done);
        if (!piece)
            return Error{piece.error()};
        // Bytes copied by earlier rounds stay in `out`.
        if (piece->empty())
            return false;
        std::memcpy(out.data() + done, piece->data(), piece->size());
        done += piece->size();
    }
    return true;
}

Result<bool> CompressedSource::next(std::span<std::byte const>& piece) {
    if (m_remaining == 0)
        return false;
    auto view = m_input.view(m_offset, m_remaining);
    if (!view)
        return Error{view.error()};
    // The reader checked the data's range against the file size when it opened the entry, so
    // this only happens when the file shrinks underneath us.
    if (view->empty())
        return Error{invalid_archive(DATA_PAST_END)};
    m_offset += view->size();
    m_remaining -= view->size();
    piece = *view;
    return true;
}

} // namespace install::zip
