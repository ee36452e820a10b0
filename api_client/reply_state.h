#pragma once

#include "api_client/transfer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What has arrived of one exchange's reply and how far it has got: the head as its lines come in,
// the body read whole or handed on chunk by chunk, and the text of the failure that ended it. It
// knows neither curl nor the runtime: the exchange (exchange.h) feeds it what curl reports and
// does what it answers.
namespace api_client {

class ReplyState {
public:
    // Whole: the body is kept in memory up to the limit. Streamed: it is handed to the reader one
    // chunk at a time, and the transfer waits while the reader has not asked for the next one.
    enum class Mode { Whole, Streamed };
    // What became of bytes of the body.
    enum class Take {
        Stored,     // kept in the whole body
        ChunkReady, // gathered into the chunk the reader waits for: wake it
        Pause,      // the reader has not asked for them: pause the transfer, curl keeps them
        TooLarge,   // past the whole-body limit: refuse them, which ends the transfer
    };
    // How the transfer ended, as curl reports it.
    enum class End { Completed, TooManyRedirects, Broken };

    // `url`: the request's address, against which a Location is read.
    ReplyState(std::string url, std::size_t whole_body_limit, Mode mode);

    Mode mode() const noexcept { return m_mode; }
    bool head_final() const noexcept { return m_head_final; }
    ReplyHead const& head() const noexcept { return m_head; }
    bool finished() const noexcept { return m_finished; }
    std::optional<std::string> const& error() const noexcept { return m_error; }
    // The transfer is paused until the reader asks for the next chunk.
    bool paused() const noexcept { return m_paused; }

    // One line of a head as curl hands it over (status line, field or blank line). True for the
    // blank line that ends a head, final or interim; its status then goes to end_head.
    bool take_header_line(std::string_view line);
    // Ends the head whose blank line came last: an interim head (1xx but 101) is skipped, any
    // other is the final one. True when it was final.
    bool end_head(long status, std::optional<std::uint64_t> content_length);
    // Takes the head that is there as the final one (body bytes came, or the transfer completed).
    // A refused reply is read whole for its error text, whatever the caller wanted.
    void make_head_final(long status, std::optional<std::uint64_t> content_length);

    Take take_body(char const* data, std::size_t size);

    // A silence or a deadline ran out.
    void time_out() noexcept { m_failure = Failure::TimedOut; }
    // Ends the reply; answers true when the transfer completed without a final head, which the
    // caller then makes final. `effective_url` names the address in a failure's text.
    bool finish(End end, std::string const& effective_url);

    // The whole body once the reply has finished, or the failure's text.
    Result<std::string> take_whole_body();

    // Hands memory for the next chunk; kept when it has more room than the chunk.
    void offer_spare(std::vector<std::byte> spare);
    // The next chunk when one is gathered, the end (an empty chunk) or the failure when the reply
    // has finished; otherwise nothing, and the reader now waits for one.
    std::optional<Result<std::vector<std::byte>>> take_chunk();
    // The waiting reader is back while the transfer is paused: true when the transfer is to go
    // on now.
    bool resume() noexcept;

private:
    enum class Failure { None, TimedOut, TooLarge };

    std::string m_url;
    std::size_t m_whole_body_limit;
    Mode m_mode;

    std::optional<std::string> m_block_content_type;
    std::optional<std::string> m_block_location;
    // A whole head (up to its blank line) has arrived, final or not.
    bool m_head_complete = false;
    bool m_head_final = false;
    ReplyHead m_head;

    std::string m_body;
    std::vector<std::byte> m_chunk;
    bool m_consumer_waiting = false;
    bool m_paused = false;

    bool m_finished = false;
    Failure m_failure = Failure::None;
    std::optional<std::string> m_error;
};

// curl's receive buffer for downloads (curl's own ceiling is 10 MiB, its default 16 KiB), and the
// most one chunk gathers.
inline constexpr std::size_t DOWNLOAD_BUFFER_SIZE = 1024 * 1024;

} // namespace api_client
