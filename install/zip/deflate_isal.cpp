#include "install/zip/decoders.h"

#include "install/zip/errors.h"
#include "install/zip/stream_decoder.h"

#include <algorithm>
#include <cstdint>

#include <isa-l/igzip_lib.h>

namespace install::zip {

namespace {

// Raw Deflate through ISA-L's streaming inflater. It decodes the first part of each call into its
// own 64 KiB window buffer and copies it out, and only then straight into `out`; so it runs at its
// pace only when handed output space well beyond that window.
//
// A stream cut short and a stream that breaks the format get zlib's texts. On other damage the two
// inflaters may part: ISA-L decodes up to its window ahead of the output asked for, so it can meet
// damage that zlib only would after the entry's recorded size (where zlib first finds the data too
// long), and it accepts some code tables that zlib refuses (an incomplete distance code). Such an
// entry still fails, by its recorded size or its checksum, only under another of those texts.
class IsalDeflateDecoder final : public StreamDecoder {
public:
    // The state is about 90 KiB, most of it the window and the code tables that isal_inflate_init
    // does not need cleared, so it is left uninitialised rather than zeroed for every entry.
    explicit IsalDeflateDecoder(CompressedSource& source) : StreamDecoder(source), m_state(new inflate_state) {
        isal_inflate_init(m_state.get());
        // ISAL_DEFLATE: raw Deflate, as ZIP stores it, with no header, trailer or checksum.
        m_state->crc_flag = ISAL_DEFLATE;
    }

protected:
    Result<Step> step(std::span<std::byte const>& input, std::span<std::byte>& out, bool) override {
        // ISA-L counts in 32 bits; a larger piece is taken in parts, the rest on the next step.
        // It only reads through next_in, which its header declares without const.
        auto const input_given = static_cast<std::uint32_t>(std::min<std::size_t>(input.size(), UINT32_MAX));
        auto const output_given = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
        m_state->next_in = const_cast<std::uint8_t*>(reinterpret_cast<std::uint8_t const*>(input.data()));
        m_state->avail_in = input_given;
        m_state->next_out = reinterpret_cast<std::uint8_t*>(out.data());
        m_state->avail_out = output_given;
        int const status = isal_inflate(m_state.get());
        input = input.subspan(input_given - m_state->avail_in);
        out = out.subspan(output_given - m_state->avail_out);
        // Every failure of a raw stream is damage to it: an invalid block type or stored length,
        // a code outside the tables, or a distance reaching before the entry's first byte. What
        // the call wrote before failing is not to be trusted (the fast decoder writes ahead of
        // its checks), so it is dropped with the error. A stream cut short is no failure here:
        // isal_inflate answers ISAL_DECOMP_OK having kept what it could not use yet, and the
        // caller tells truncation by the missing progress.
        if (status < 0)
            return Error{invalid_archive(CORRUPT_DEFLATE)};
        // ISAL_BLOCK_FINISH: the final block is decoded and all of it handed out; bytes after it
        // are not the stream's.
        if (m_state->block_state == ISAL_BLOCK_FINISH)
            return Step::End;
        return Step::Continue;
    }
    std::string_view corrupt_text() const override { return CORRUPT_DEFLATE; }

private:
    std::unique_ptr<inflate_state> m_state;
};

} // namespace

std::unique_ptr<Decoder> make_deflate_decoder(CompressedSource& source) {
    return std::make_unique<IsalDeflateDecoder>(source);
}

} // namespace install::zip
