/*
 * Maps a ZIP method number to a decoder and holds what the decoders share. StreamDecoder::read()
 * passes compressed pieces from the source to the virtual step(), which advances both spans past
 * what it consumed and produced; read() judges progress by how far they shrank. Stored and
 * Zstandard entries are decoded here on that loop, while other methods go to their own factories.
 * DecoderMemory keeps large blocks for reuse.
 */
#include "install/zip/decoders.h"

#include "install/zip/errors.h"
#include "install/zip/stream_decoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <zstd.h>
#include <zstd_errors.h>

namespace install::zip {

// Blocks still marked in use are freed too, so a decoder holding one must be gone first.
DecoderMemory::~DecoderMemory() {
    for (auto const& block : m_blocks)
        std::free(block.data);
}

void* DecoderMemory::allocate(std::size_t size) {
    if (size < LARGE_BLOCK)
        return std::malloc(size);
    // The smallest free block that fits; when none does, the free ones are given back before a
    // new one is taken, so that what is held stays about one dictionary.
    Block* best = nullptr;
    // With free blocks of 4 and 16 MiB, a request for 3 MiB takes the 4 MiB one, while 20 MiB fits
    // neither and frees both below.
    for (auto& block : m_blocks) {
        if (!block.in_use && block.size >= size && (best == nullptr || block.size < best->size))
            best = &block;
    }
    if (best != nullptr) {
        best->in_use = true;
        return best->data;
    }
    std::erase_if(m_blocks, [](Block const& block) {
        if (block.in_use)
            return false;
        std::free(block.data);
        return true;
    });
    void* data = std::malloc(size);
    if (data != nullptr)
        m_blocks.push_back({data, size, true});
    return data;
}

void DecoderMemory::release(void* data) {
    for (auto& block : m_blocks) {
        if (block.data == data) {
            block.in_use = false;
            return;
        }
    }
    // Not listed, so it came from the plain malloc for small sizes, or is nullptr, which free
    // ignores.
    std::free(data);
}

Result<std::size_t> StreamDecoder::read(std::span<std::byte> out) {
    if (m_ended)
        return std::size_t{0};
    auto rest = out;
    while (!rest.empty()) {
        if (m_input.empty() && !m_input_done) {
            auto more = m_source.next(m_input);
            if (!more)
                return Error{more.error()};
            m_input_done = !*more;
        }
        auto const input_before = m_input.size();
        auto const output_before = rest.size();
        auto step = this->step(m_input, rest, m_input_done);
        if (!step)
            return Error{step.error()};
        if (*step == Step::End) {
            m_ended = true;
            break;
        }
        // A step that moved neither span would repeat forever. Leftover input then means damage
        // and a finished source means truncation; an empty input with more to come just goes round
        // to fetch.
        if (m_input.size() == input_before && rest.size() == output_before) {
            if (m_input.empty() && m_input_done)
                return Error{invalid_archive(TRUNCATED_DATA)};
            if (!m_input.empty())
                return Error{invalid_archive(corrupt_text())};
        }
    }
    return out.size() - rest.size();
}

namespace {

class StoredDecoder final : public StreamDecoder {
public:
    using StreamDecoder::StreamDecoder;

protected:
    Result<Step> step(std::span<std::byte const>& input, std::span<std::byte>& out, bool input_done) override {
        // The end shows only when a step has room left: 8 stored bytes read 4 at a time give 4, 4
        // and then 0.
        if (input.empty() && input_done)
            return Step::End;
        auto const count = std::min(input.size(), out.size());
        if (count > 0)
            std::memcpy(out.data(), input.data(), count);
        input = input.subspan(count);
        out = out.subspan(count);
        return Step::Continue;
    }
    std::string_view corrupt_text() const override { return TRUNCATED_DATA; }
};

struct ZstdDeleter {
    void operator()(ZSTD_DStream* stream) const noexcept { ZSTD_freeDStream(stream); }
};

class ZstandardDecoder final : public StreamDecoder {
public:
    using StreamDecoder::StreamDecoder;

protected:
    Result<Step> step(std::span<std::byte const>& input, std::span<std::byte>& out, bool input_done) override {
        // Created on the first step, where a failed allocation can be returned as an Error.
        if (!m_stream) {
            m_stream.reset(ZSTD_createDStream());
            if (!m_stream)
                return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
        }
        // An entry may hold several frames back to back; it ends cleanly only at a frame's end.
        if (input.empty() && input_done && m_frame_complete)
            return Step::End;
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        std::size_t const status = ZSTD_decompressStream(m_stream.get(), &output, &in);
        input = input.subspan(in.pos);
        out = out.subspan(output.pos);
        if (ZSTD_isError(status)) {
            if (ZSTD_getErrorCode(status) == ZSTD_error_memory_allocation)
                return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
            return Error{invalid_archive(CORRUPT_ZSTANDARD)};
        }
        // Zero means the frame is decoded and fully flushed. While zstd still holds output the
        // status is nonzero, so running out of input does not end the entry yet.
        m_frame_complete = status == 0;
        return Step::Continue;
    }
    std::string_view corrupt_text() const override { return CORRUPT_ZSTANDARD; }

private:
    std::unique_ptr<ZSTD_DStream, ZstdDeleter> m_stream;
    bool m_frame_complete = false;
};

} // namespace

std::unique_ptr<Decoder> make_decoder(std::uint16_t method, std::uint16_t flags, std::uint64_t uncompressed_size,
                                      CompressedSource& source, DecoderMemory& memory) {
    switch (static_cast<Method>(method)) {
    case Method::Stored:
        return std::make_unique<StoredDecoder>(source);
    case Method::Deflate:
        return make_deflate_decoder(source);
    case Method::Deflate64:
        return make_deflate64_decoder(source);
    case Method::Bzip2:
        return make_bzip2_decoder(source, memory);
    case Method::Lzma:
        // Bit 1 of the flags: 0x0802 announces an end marker, 0x0800 does not.
        return make_lzma_decoder(source, memory, (flags & 0x0002) != 0, uncompressed_size);
    case Method::Zstandard:
        return std::make_unique<ZstandardDecoder>(source);
    case Method::Xz:
        return make_xz_decoder(source, memory);
    }
    // Method has a fixed underlying type, so the cast is valid for any number and an unlisted one
    // ends up here.
    return nullptr;
}

} // namespace install::zip
