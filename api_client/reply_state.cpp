#include "api_client/reply_state.h"

#include "api_client/redirects.h"
#include "common/ascii.h"

#include <algorithm>
#include <utility>

namespace api_client {

namespace {

std::string_view trim_header_value(std::string_view value) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && is_space(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && is_space(value.back()))
        value.remove_suffix(1);
    return value;
}

} // namespace

ReplyState::ReplyState(std::string url, std::size_t whole_body_limit, Mode mode)
    : m_url(std::move(url)), m_whole_body_limit(whole_body_limit), m_mode(mode) {}

bool ReplyState::take_header_line(std::string_view line) {
    // Lines after the final head are chunked trailers.
    if (m_head_final)
        return false;
    if (line.substr(0, 5) == "HTTP/") {
        m_block_content_type.reset();
        m_block_location.reset();
        return false;
    }
    if (line == "\r\n" || line == "\n") {
        m_head_complete = true;
        return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto name = line.substr(0, colon);
    if (common::ascii::equals_ignoring_case(name, "content-type") && !m_block_content_type)
        m_block_content_type = std::string{trim_header_value(line.substr(colon + 1))};
    else if (common::ascii::equals_ignoring_case(name, "location") && !m_block_location)
        m_block_location = std::string{trim_header_value(line.substr(colon + 1))};
    return false;
}

bool ReplyState::end_head(long status, std::optional<std::uint64_t> content_length) {
    // Interim replies (1xx but 101) are skipped; any other head is the final one.
    bool const interim = status >= 100 && status <= 199 && status != 101;
    if (interim)
        return false;
    make_head_final(status, content_length);
    return true;
}

void ReplyState::make_head_final(long status, std::optional<std::uint64_t> content_length) {
    m_head_final = true;
    m_head.status = status;
    m_head.content_type = m_block_content_type;
    m_head.content_length = content_length;
    // A Location that does not read as an address leaves the reply as it is.
    if (is_followed_redirect(m_head.status) && m_block_location)
        m_head.location = resolve_location(m_url, *m_block_location);
    if (!is_success_status(m_head.status))
        m_mode = Mode::Whole;
}

ReplyState::Take ReplyState::take_body(char const* data, std::size_t size) {
    if (m_mode == Mode::Whole) {
        if (m_body.size() + size > m_whole_body_limit) {
            m_failure = Failure::TooLarge;
            return Take::TooLarge;
        }
        m_body.append(data, size);
        return Take::Stored;
    }
    // Take one chunk per request of the reader; anything more stays with curl (and, once its
    // buffer is full, in the socket), so a slow reader slows the download instead of filling
    // memory. curl hands over what one receive brought in as several calls of at most 16 KiB;
    // they are gathered into one chunk (the reader wakes only after curl returns), since
    // pausing after each would make curl set the rest aside and copy it again on every resume.
    if (!m_consumer_waiting || (!m_chunk.empty() && m_chunk.size() + size > DOWNLOAD_BUFFER_SIZE)) {
        m_paused = true;
        return Take::Pause;
    }
    auto const* bytes = reinterpret_cast<std::byte const*>(data);
    if (m_chunk.empty())
        m_chunk.reserve(std::max(size, DOWNLOAD_BUFFER_SIZE));
    m_chunk.insert(m_chunk.end(), bytes, bytes + size);
    return Take::ChunkReady;
}

bool ReplyState::finish(End end, std::string const& effective_url) {
    m_finished = true;
    // curl ends a transfer well even when the connection closed inside the head; without a
    // complete head there is no reply.
    if (end == End::Completed && !m_head_final && !m_head_complete)
        end = End::Broken;
    if (end == End::Completed && m_failure == Failure::None)
        return !m_head_final;
    if (m_failure == Failure::TooLarge)
        m_error = std::string{DECODE_FAILED};
    else if (end == End::TooManyRedirects)
        m_error = with_url(REDIRECT_FAILED, effective_url);
    else if (!m_head_final)
        m_error = with_url(SEND_FAILED, effective_url);
    else if (m_failure == Failure::TimedOut)
        m_error = std::string{BODY_TIMED_OUT};
    else
        m_error = std::string{BODY_READ_FAILED};
    return false;
}

Result<std::string> ReplyState::take_whole_body() {
    if (m_error)
        return Error{*m_error};
    return std::move(m_body);
}

void ReplyState::offer_spare(std::vector<std::byte> spare) {
    // Nothing is gathered between two reads, so the chunk is still empty here and a spare with
    // room takes its place.
    if (m_chunk.empty() && spare.capacity() > m_chunk.capacity()) {
        spare.clear();
        m_chunk = std::move(spare);
    }
}

std::optional<Result<std::vector<std::byte>>> ReplyState::take_chunk() {
    if (!m_chunk.empty()) {
        m_consumer_waiting = false;
        std::vector<std::byte> chunk;
        chunk.swap(m_chunk);
        return Result<std::vector<std::byte>>{std::move(chunk)};
    }
    if (m_finished) {
        if (m_error)
            return Result<std::vector<std::byte>>{Error{*m_error}};
        return Result<std::vector<std::byte>>{std::vector<std::byte>{}};
    }
    m_consumer_waiting = true;
    return std::nullopt;
}

bool ReplyState::resume() noexcept {
    if (!m_paused)
        return false;
    m_paused = false;
    return true;
}

} // namespace api_client
