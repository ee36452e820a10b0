#pragma once

#include "common/result.h"
#include "install/zip/decoders.h"
#include "install/zip/input.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace install::zip {

// The loop every library-backed decoder shares: hand the library the current piece of compressed
// bytes, fetch the next piece when it is used up, and tell a stream that merely ran out of input
// (truncated: "Compressed data ends early") from one that stopped making progress with input left
// (the decoder's corrupt text) and from one that ended.
class StreamDecoder : public Decoder {
public:
    explicit StreamDecoder(CompressedSource& source) : m_source(source) {}

    Result<std::size_t> read(std::span<std::byte> out) final;

protected:
    enum class Step { Continue, End };

    // Decodes from `input` into `out`, advancing both past what was used. `input_done` says that
    // no compressed bytes follow `input`.
    virtual Result<Step> step(std::span<std::byte const>& input, std::span<std::byte>& out, bool input_done) = 0;
    virtual std::string_view corrupt_text() const = 0;

private:
    CompressedSource& m_source;
    std::span<std::byte const> m_input;
    bool m_input_done = false;
    bool m_ended = false;
};

} // namespace install::zip
