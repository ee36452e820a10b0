#include "install/zip/decoders.h"

#include "install/zip/errors.h"
#include "install/zip/stream_decoder.h"

#include <algorithm>
#include <climits>

// next_in of z_stream is const only when ZLIB_CONST is set before the header.
#define ZLIB_CONST
#include <zlib.h>

namespace install::zip {

namespace {

class ZlibDeflateDecoder final : public StreamDecoder {
public:
    explicit ZlibDeflateDecoder(CompressedSource& source) : StreamDecoder(source) {}
    ~ZlibDeflateDecoder() override {
        if (m_initialised)
            inflateEnd(&m_stream);
    }
    ZlibDeflateDecoder(ZlibDeflateDecoder const&) = delete;
    ZlibDeflateDecoder& operator=(ZlibDeflateDecoder const&) = delete;

protected:
    Result<Step> step(std::span<std::byte const>& input, std::span<std::byte>& out, bool) override {
        if (!m_initialised) {
            // Negative window bits: ZIP stores raw Deflate, without the zlib header and trailer.
            if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK)
                return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
            m_initialised = true;
        }
        // zlib counts in uInt; a larger piece is taken in parts, the rest on the next step.
        m_stream.next_in = reinterpret_cast<Bytef const*>(input.data());
        m_stream.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT_MAX));
        m_stream.next_out = reinterpret_cast<Bytef*>(out.data());
        m_stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
        uInt const input_given = m_stream.avail_in;
        uInt const output_given = m_stream.avail_out;
        int const status = inflate(&m_stream, Z_NO_FLUSH);
        input = input.subspan(input_given - m_stream.avail_in);
        out = out.subspan(output_given - m_stream.avail_out);
        switch (status) {
        case Z_STREAM_END:
            return Step::End;
        case Z_OK:
        // Z_BUF_ERROR means no progress was possible with this input; the caller fetches more
        // or reports the stream as truncated, so it is no corruption by itself.
        case Z_BUF_ERROR:
            return Step::Continue;
        case Z_MEM_ERROR:
            return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
        default:
            return Error{invalid_archive(CORRUPT_DEFLATE)};
        }
    }
    std::string_view corrupt_text() const override { return CORRUPT_DEFLATE; }

private:
    z_stream m_stream{};
    bool m_initialised = false;
};

} // namespace

std::unique_ptr<Decoder> make_deflate_decoder(CompressedSource& source) {
    return std::make_unique<ZlibDeflateDecoder>(source);
}

} // namespace install::zip
