#include "api_client/transfer.h"

#include "api_client/exchange.h"
#include "api_client/redirects.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace api_client {

namespace {

using Clock = Exchange::Clock;

// co_spawn hands its value through a default-constructed slot, which Result lacks.
template <class T> common::Task<std::optional<T>> optional_of(common::Task<T> task) {
    co_return co_await std::move(task);
}

// Runs `task` on `strand` and resumes the caller on its own executor with the task's value.
template <class T> common::Task<T> on_strand(Strand const& strand, common::Task<T> task) {
    auto value = co_await asio::co_spawn(strand, optional_of(std::move(task)), asio::use_awaitable);
    co_return std::move(*value);
}

} // namespace

bool is_success_status(long status) {
    return status >= 200 && status <= 299;
}

std::string with_url(std::string_view pattern, std::string_view url) {
    std::string text{pattern};
    if (auto at = text.find("{}"); at != std::string::npos)
        text.replace(at, 2, url);
    return text;
}

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

class DownloadReply::Transfer {
public:
    Transfer(std::shared_ptr<Exchange> exchange, ReplyHead head) : m_exchange(std::move(exchange)), m_head(head) {}
    ~Transfer() {
        // The exchange may be mid-way on its strand; it is dropped there.
        asio::post(m_exchange->strand(), [exchange = m_exchange] { exchange->release_network(); });
    }
    Transfer(Transfer const&) = delete;
    Transfer& operator=(Transfer const&) = delete;

    std::optional<std::uint64_t> content_length() const { return m_head.content_length; }

    common::Task<Result<std::vector<std::byte>>> next_chunk(std::vector<std::byte> spare) {
        auto exchange = m_exchange;
        co_return co_await on_strand(exchange->strand(), exchange->next_chunk(std::move(spare)));
    }

private:
    std::shared_ptr<Exchange> m_exchange;
    ReplyHead m_head;
};

DownloadReply::DownloadReply(std::unique_ptr<Transfer> transfer) : m_transfer(std::move(transfer)) {}
DownloadReply::DownloadReply(DownloadReply&&) noexcept = default;
DownloadReply& DownloadReply::operator=(DownloadReply&&) noexcept = default;
DownloadReply::~DownloadReply() = default;

std::optional<std::uint64_t> DownloadReply::content_length() const {
    return m_transfer ? m_transfer->content_length() : std::nullopt;
}

common::Task<Result<std::vector<std::byte>>> DownloadReply::next_chunk(std::vector<std::byte> spare) {
    if (!m_transfer)
        co_return std::vector<std::byte>{};
    co_return co_await m_transfer->next_chunk(std::move(spare));
}

namespace {

// The exchange that carries a request's final reply, with that reply's head.
struct FinalReply {
    std::shared_ptr<Exchange> exchange;
    ReplyHead head;
};

// Sends `request` and follows redirects, each over a new exchange, at most MAX_REDIRECTS in a
// row. All hops share one deadline for what is read whole.
common::Task<Result<FinalReply>> send_following_redirects(HttpRequest request, TransferLimits limits,
                                                          ReplyState::Mode mode) {
    auto executor = co_await asio::this_coro::executor;
    auto const deadline = Clock::now() + limits.whole_deadline;
    for (long redirects = 0;; ++redirects) {
        auto exchange = Exchange::create(executor, request, limits, mode, deadline);
        if (auto prepared = exchange->prepare(); !prepared)
            co_return Error{std::move(prepared).error()};
        auto head = co_await on_strand(exchange->strand(), exchange->wait_head());
        if (!head)
            co_return Error{std::move(head).error()};
        if (!head->location)
            co_return FinalReply{std::move(exchange), std::move(*head)};
        if (redirects == MAX_REDIRECTS)
            co_return Error{with_url(REDIRECT_FAILED, request.url)};
        request = redirected(request, head->status, *head->location);
    }
}

} // namespace

common::Task<Result<WholeReply>> fetch_whole(HttpRequest request, TransferLimits limits) {
    auto reply = co_await send_following_redirects(std::move(request), limits, ReplyState::Mode::Whole);
    if (!reply)
        co_return Error{std::move(reply).error()};
    auto body = co_await on_strand(reply->exchange->strand(), reply->exchange->read_body());
    co_return WholeReply{std::move(reply->head), std::move(body)};
}

common::Task<Result<DownloadReply>> fetch_streamed(HttpRequest request, TransferLimits limits) {
    auto reply = co_await send_following_redirects(std::move(request), limits, ReplyState::Mode::Streamed);
    if (!reply)
        co_return Error{std::move(reply).error()};
    auto const& head = reply->head;
    if (!is_success_status(head.status)) {
        // A refused reply is read whole for its error text (the exchange has been reading it so
        // since its head came in).
        auto body = co_await on_strand(reply->exchange->strand(), reply->exchange->read_body());
        co_return Error{server_error_text(head.status, head.content_type, body ? *body : std::string_view{})};
    }
    co_return DownloadReply{std::make_unique<DownloadReply::Transfer>(std::move(reply->exchange), head)};
}

} // namespace api_client
