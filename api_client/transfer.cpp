#include "api_client/transfer.h"

#include "common/ascii.h"
#include "platform/sockets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace asio = boost::asio;

namespace api_client {

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void initialise_curl_once() {
    // curl_global_init is not safe to race with itself or with handle creation.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_header_value(std::string_view value) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && is_space(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && is_space(value.back()))
        value.remove_suffix(1);
    return value;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_header(std::string_view line, std::string_view name) {
    auto colon = line.find(':');
    return colon != std::string_view::npos && common::ascii::equals_ignoring_case(line.substr(0, colon), name);
}

void remove_headers(std::vector<std::string>& headers, std::string_view name) {
    std::erase_if(headers, [&](std::string const& line) { return is_header(line, name); });
}

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

std::optional<Origin> origin_of(std::string const& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed{curl_url()};
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || text == nullptr)
            return std::nullopt;
        std::string value{text};
        curl_free(text);
        return value;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port)
        return std::nullopt;
    return Origin{*scheme, *host, *port};
}

// `location` read against `base`, as an absolute address.
std::optional<std::string> resolve_location(std::string const& base, std::string const& location) {
    std::unique_ptr<CURLU, CurlUrlDeleter> url{curl_url()};
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    std::string resolved{text};
    curl_free(text);
    return resolved;
}

bool same_origin(std::string const& a, std::string const& b) {
    auto first = origin_of(a);
    auto second = origin_of(b);
    return first && second && common::ascii::equals_ignoring_case(first->scheme, second->scheme) &&
           common::ascii::equals_ignoring_case(first->host, second->host) && first->port == second->port;
}

// The request a redirect leads to, made the way browsers and their kin make it: 303, and 301 or
// 302 after a POST, become a GET without body or content-type; 307 and 308 repeat method and
// body. The authorization header goes only to the scheme, host and port it was meant for.
HttpRequest redirected(HttpRequest const& previous, long status, std::string location) {
    HttpRequest next{std::move(location), previous.body, previous.headers};
    if (status == 303 || ((status == 301 || status == 302) && previous.body)) {
        next.body.reset();
        remove_headers(next.headers, "content-type");
    }
    if (!same_origin(previous.url, next.url))
        remove_headers(next.headers, "authorization");
    return next;
}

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

// curl's receive buffer for downloads (curl's own ceiling is 10 MiB, its default 16 KiB).
constexpr std::size_t DOWNLOAD_BUFFER_SIZE = 1024 * 1024;

// One request's curl handles and the Asio objects that drive them. Everything in here runs on
// m_strand, so curl never sees two threads at once; the callbacks curl makes come from inside
// curl calls made on the strand.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    enum class Mode { Whole, Streamed };

    // `deadline`: when everything that is read whole (the head, and a body read whole) must have
    // arrived; one point in time for all hops of a redirect chain.
    Exchange(asio::any_io_executor const& executor, HttpRequest request, TransferLimits limits, Mode mode,
             Clock::time_point deadline)
        : m_strand(asio::make_strand(executor)), m_request(std::move(request)), m_limits(limits), m_mode(mode),
          m_deadline(deadline), m_curl_timer(m_strand), m_idle_timer(m_strand), m_deadline_timer(m_strand),
          m_wake(m_strand) {}

    ~Exchange() { release_network(); }

    Exchange(Exchange const&) = delete;
    Exchange& operator=(Exchange const&) = delete;

    Strand const& strand() const { return m_strand; }

    // Creates the handles and sets every option; nothing is sent yet.
    Result<void> prepare() {
        initialise_curl_once();
        m_multi.reset(curl_multi_init());
        m_easy.reset(curl_easy_init());
        if (!m_multi || !m_easy)
            return Error{std::string{BUILDER_ERROR}};

        for (auto const& header : m_request.headers)
            if (!append_header(header.c_str()))
                return Error{std::string{BUILDER_ERROR}};
        // curl would offer "Expect: 100-continue" for large bodies; the launcher sends none.
        if (!append_header("Expect:"))
            return Error{std::string{BUILDER_ERROR}};

        CURLM* multi = m_multi.get();
        CURL* easy = m_easy.get();
        bool ok = curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Exchange::socket_callback) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Exchange::timer_callback) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this) == CURLM_OK;

        auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
        set(CURLOPT_URL, m_request.url.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // A fresh connection per request, closed at its end.
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
        // Redirects are followed one exchange at a time (fetch_whole, fetch_streamed), so that
        // each hop gets exactly the headers it should.
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_limits.connect_timeout.count()));
        set(CURLOPT_HTTPHEADER, m_headers.get());
        if (m_request.body) {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.body->size()));
            set(CURLOPT_POSTFIELDS, m_request.body->data());
        }
        set(CURLOPT_HEADERFUNCTION, &Exchange::header_callback);
        set(CURLOPT_HEADERDATA, this);
        // A download comes in pieces as large as curl's receive buffer, and each piece costs the
        // reader a hop to the disk writer; the default 16 KiB would make a 1 GiB build tens of
        // thousands of hops. curl caps the size at what it supports.
        if (m_mode == Mode::Streamed)
            set(CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_BUFFER_SIZE));
        set(CURLOPT_WRITEFUNCTION, &Exchange::write_callback);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_CLOSESOCKETFUNCTION, &Exchange::close_socket_callback);
        set(CURLOPT_CLOSESOCKETDATA, this);
        if (!ok)
            return Error{std::string{BUILDER_ERROR}};
        return {};
    }

    // Sends the request and waits for the final reply's head. A failure or a redirect ends the
    // exchange there: the body of a redirect is never read.
    common::Task<Result<ReplyHead>> wait_head() {
        if (!m_started)
            start();
        while (!m_head_final && !m_finished)
            co_await wait_for_news();
        if (!m_head_final) {
            release_network();
            co_return Error{m_error.value_or(std::string{BUILDER_ERROR})};
        }
        if (m_head.location)
            release_network();
        co_return m_head;
    }

    // The rest of the body read whole, after which the connection is dropped.
    common::Task<Result<std::string>> read_body() {
        auto body = co_await read_rest();
        release_network();
        co_return body;
    }

    common::Task<Result<std::vector<std::byte>>> next_chunk(std::vector<std::byte> spare) {
        // Nothing is gathered between two reads, so the chunk is still empty here and a spare
        // with room takes its place.
        if (m_chunk.empty() && spare.capacity() > m_chunk.capacity()) {
            spare.clear();
            m_chunk = std::move(spare);
        }
        for (;;) {
            if (!m_chunk.empty()) {
                m_consumer_waiting = false;
                std::vector<std::byte> chunk;
                chunk.swap(m_chunk);
                co_return chunk;
            }
            if (m_finished) {
                if (m_error)
                    co_return Error{*m_error};
                co_return std::vector<std::byte>{};
            }
            m_consumer_waiting = true;
            if (m_paused) {
                // The reader is back: let curl hand over what it held, and only now count the
                // server's silence again.
                m_paused = false;
                note_activity();
                curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
                check_finished();
                continue;
            }
            co_await wait_for_news();
        }
    }

    // Drops the handles and the connection; idempotent, and safe when the transfer is mid-way.
    void release_network() {
        if (m_released)
            return;
        m_released = true;
        boost::system::error_code ignored;
        m_idle_timer.cancel();
        m_deadline_timer.cancel();
        m_curl_timer.cancel();
        if (m_added)
            curl_multi_remove_handle(m_multi.get(), m_easy.get());
        m_added = false;
        m_easy.reset();
        m_multi.reset();
        m_headers.reset();
        // curl has closed every socket through close_socket_callback by now; one it somehow
        // kept is left to it where Asio can hand a socket back.
        for (auto& [fd, watch] : m_sockets) {
            watch->closed = true;
            watch->socket.cancel(ignored);
            (void)watch->socket.release(ignored);
        }
        m_sockets.clear();
    }

private:
    // Asio waits on a socket that curl made. The watch holds the socket from the moment curl first
    // reports it and closes it when curl asks to (close_socket_callback): Asio cannot always hand a
    // socket back (Windows before 8.1 and Wine cannot take it off the completion port).
    struct SocketWatch {
        SocketWatch(Strand const& strand, curl_socket_t handle) : socket(strand), fd(handle) {}
        asio::ip::tcp::socket socket;
        curl_socket_t fd;
        int wanted = 0;
        bool reading = false;
        bool writing = false;
        bool closed = false;
    };
    enum class Failure { None, TimedOut, TooLarge };

    bool append_header(char const* line) {
        curl_slist* grown = curl_slist_append(m_headers.get(), line);
        if (grown == nullptr)
            return false;
        (void)m_headers.release();
        m_headers.reset(grown);
        return true;
    }

    void start() {
        m_started = true;
        note_activity();
        if (curl_multi_add_handle(m_multi.get(), m_easy.get()) != CURLM_OK) {
            finish(CURLE_FAILED_INIT);
            return;
        }
        m_added = true;
        arm_idle_timer();
        arm_deadline_timer();
    }

    common::Task<void> wait_for_news() {
        m_wake.expires_at(Clock::time_point::max());
        boost::system::error_code ignored;
        co_await m_wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    void notify() { m_wake.cancel(); }

    void note_activity() { m_last_activity = Clock::now(); }

    void arm_idle_timer() {
        m_idle_timer.expires_at(m_last_activity + m_limits.idle_timeout);
        m_idle_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (!error)
                self->on_idle_timer();
        });
    }

    void on_idle_timer() {
        if (m_finished || m_released)
            return;
        auto now = Clock::now();
        // A transfer we paused waits for its reader, not for the server.
        if (m_paused)
            m_last_activity = now;
        if (now - m_last_activity < m_limits.idle_timeout) {
            arm_idle_timer();
            return;
        }
        m_failure = Failure::TimedOut;
        finish(CURLE_OPERATION_TIMEDOUT);
    }

    void arm_deadline_timer() {
        m_deadline_timer.expires_at(m_deadline);
        m_deadline_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (!error)
                self->on_deadline();
        });
    }

    void on_deadline() {
        // A download's body is past the deadline's reach: it may take hours and is guarded by
        // the silence timer alone.
        if (m_finished || m_released || (m_head_final && m_mode == Mode::Streamed))
            return;
        m_failure = Failure::TimedOut;
        finish(CURLE_OPERATION_TIMEDOUT);
    }

    void mark_head_final() {
        m_head_final = true;
        curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &m_head.status);
        m_head.content_type = m_block_content_type;
        curl_off_t length = -1;
        if (curl_easy_getinfo(m_easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            m_head.content_length = static_cast<std::uint64_t>(length);
        // A Location that does not read as an address leaves the reply as it is.
        if (is_followed_redirect(m_head.status) && m_block_location)
            m_head.location = resolve_location(m_request.url, *m_block_location);
        // A refused reply is read whole for its error text, whatever the caller wanted.
        if (!is_success_status(m_head.status))
            m_mode = Mode::Whole;
        if (m_mode == Mode::Streamed)
            m_deadline_timer.cancel();
        notify();
    }

    void check_finished() {
        if (m_released)
            return;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                finish(message->data.result);
                return;
            }
        }
    }

    void finish(CURLcode code) {
        if (m_finished)
            return;
        m_finished = true;
        // curl ends a transfer well even when the connection closed inside the head; without a
        // complete head there is no reply.
        if (code == CURLE_OK && !m_head_final && !m_head_complete)
            code = CURLE_GOT_NOTHING;
        if (code == CURLE_OK && m_failure == Failure::None) {
            if (!m_head_final)
                mark_head_final();
        } else {
            char* effective = nullptr;
            curl_easy_getinfo(m_easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
            std::string url = effective != nullptr ? std::string{effective} : m_request.url;
            if (m_failure == Failure::TooLarge)
                m_error = std::string{DECODE_FAILED};
            else if (code == CURLE_TOO_MANY_REDIRECTS)
                m_error = with_url(REDIRECT_FAILED, url);
            else if (!m_head_final)
                m_error = with_url(SEND_FAILED, url);
            else if (m_failure == Failure::TimedOut)
                m_error = std::string{BODY_TIMED_OUT};
            else
                m_error = std::string{BODY_READ_FAILED};
        }
        notify();
        release_network();
    }

    // curl callbacks.

    static int socket_callback(CURL*, curl_socket_t socket, int what, void* self, void*) {
        static_cast<Exchange*>(self)->on_socket(socket, what);
        return 0;
    }

    void on_socket(curl_socket_t socket, int what) {
        if (what == CURL_POLL_REMOVE) {
            if (auto found = m_sockets.find(socket); found != m_sockets.end()) {
                found->second->wanted = 0;
                boost::system::error_code ignored;
                found->second->socket.cancel(ignored);
            }
            return;
        }
        if (m_released)
            return;
        auto& watch = m_sockets[socket];
        if (!watch) {
            watch = std::make_shared<SocketWatch>(m_strand, socket);
            boost::system::error_code error;
            // Only waits are made on it, for which the address family plays no part.
            watch->socket.assign(asio::ip::tcp::v4(), socket, error);
            if (error) {
                // The reactor refused the socket; curl's own connect time-out or our idle
                // timer ends the request.
                m_sockets.erase(socket);
                return;
            }
        }
        watch->wanted = what;
        arm(watch);
    }

    void arm(std::shared_ptr<SocketWatch> const& watch) {
        if (watch->closed || m_released)
            return;
        if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
            watch->reading = true;
            wait(watch, asio::socket_base::wait_read);
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
            watch->writing = true;
            wait(watch, asio::socket_base::wait_write);
        }
    }

    void wait(std::shared_ptr<SocketWatch> const& watch, asio::socket_base::wait_type type) {
        // The reactor is edge-triggered and its waits are not speculative: readiness that arose
        // before this wait (data curl left unread) would never be reported, so look first.
        auto const wanted =
            type == asio::socket_base::wait_read ? platform::SocketWait::Read : platform::SocketWait::Write;
        if (platform::socket_ready(static_cast<platform::SocketHandle>(watch->fd), wanted)) {
            asio::post(m_strand, [self = shared_from_this(), watch, type] {
                self->on_socket_ready(watch, type, boost::system::error_code{});
            });
            return;
        }
        watch->socket.async_wait(type, [self = shared_from_this(), watch, type](boost::system::error_code error) {
            self->on_socket_ready(watch, type, error);
        });
    }

    void on_socket_ready(std::shared_ptr<SocketWatch> const& watch, asio::socket_base::wait_type type,
                         boost::system::error_code error) {
        bool reading = type == asio::socket_base::wait_read;
        (reading ? watch->reading : watch->writing) = false;
        if (watch->closed || m_released)
            return;
        if (!error && (watch->wanted & (reading ? CURL_POLL_IN : CURL_POLL_OUT))) {
            int running = 0;
            curl_multi_socket_action(m_multi.get(), watch->fd, reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT, &running);
            check_finished();
        }
        arm(watch);
    }

    static int timer_callback(CURLM*, long timeout_ms, void* self) {
        static_cast<Exchange*>(self)->on_timer(timeout_ms);
        return 0;
    }

    // curl asks for its timer after nearly every call: "now" each time a paused download is
    // resumed (once per chunk), then its next deadline. Re-arming a timer costs system calls
    // each time, so the timer is only ever brought forward: a call that comes before curl's
    // deadline is harmless (curl finds nothing due and names its deadline again), a late one is
    // not. "Now" needs no timer at all. "No timer" is rare and does cancel, so that a pending
    // wait does not keep the exchange alive.
    void on_timer(long timeout_ms) {
        if (m_released)
            return;
        if (timeout_ms < 0) {
            if (m_curl_timer_armed)
                m_curl_timer.cancel();
            m_curl_timer_armed = false;
            return;
        }
        if (timeout_ms == 0) {
            asio::post(m_strand, [self = shared_from_this()] { self->on_curl_timeout(); });
            return;
        }
        auto const due = Clock::now() + std::chrono::milliseconds{timeout_ms};
        if (m_curl_timer_armed && m_curl_timer.expiry() <= due)
            return;
        m_curl_timer.expires_at(due);
        m_curl_timer_armed = true;
        m_curl_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (error)
                return;
            self->m_curl_timer_armed = false;
            self->on_curl_timeout();
        });
    }

    void on_curl_timeout() {
        if (m_released)
            return;
        int running = 0;
        curl_multi_socket_action(m_multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
        check_finished();
    }

    static int close_socket_callback(void* self, curl_socket_t socket) {
        return static_cast<Exchange*>(self)->close_socket(socket);
    }

    int close_socket(curl_socket_t socket) {
        auto found = m_sockets.find(socket);
        if (found == m_sockets.end())
            return platform::close_socket(static_cast<platform::SocketHandle>(socket));
        std::shared_ptr<SocketWatch> const watch = std::move(found->second);
        m_sockets.erase(found);
        // Waits still under way end with operation_aborted and find the watch closed.
        watch->closed = true;
        boost::system::error_code error;
        watch->socket.close(error);
        return error ? -1 : 0;
    }

    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Exchange*>(self)->on_header(std::string_view{data, size * count});
    }

    std::size_t on_header(std::string_view line) {
        note_activity();
        // Lines after the final head are chunked trailers.
        if (m_head_final)
            return line.size();
        if (line.substr(0, 5) == "HTTP/") {
            m_block_content_type.reset();
            m_block_location.reset();
            return line.size();
        }
        if (line == "\r\n" || line == "\n") {
            m_head_complete = true;
            long status = 0;
            curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
            // Interim replies (1xx but 101) are skipped; any other head is the final one.
            bool interim = status >= 100 && status <= 199 && status != 101;
            if (!interim)
                mark_head_final();
            return line.size();
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return line.size();
        auto name = line.substr(0, colon);
        if (common::ascii::equals_ignoring_case(name, "content-type") && !m_block_content_type)
            m_block_content_type = std::string{trim_header_value(line.substr(colon + 1))};
        else if (common::ascii::equals_ignoring_case(name, "location") && !m_block_location)
            m_block_location = std::string{trim_header_value(line.substr(colon + 1))};
        return line.size();
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Exchange*>(self)->on_write(data, size * count);
    }

    std::size_t on_write(char const* data, std::size_t size) {
        note_activity();
        if (!m_head_final)
            mark_head_final();
        if (m_mode == Mode::Whole) {
            if (m_body.size() + size > m_limits.whole_body_limit) {
                m_failure = Failure::TooLarge;
                return 0;
            }
            m_body.append(data, size);
            return size;
        }
        // Take one chunk per request of the reader; anything more stays with curl (and, once its
        // buffer is full, in the socket), so a slow reader slows the download instead of filling
        // memory. curl hands over what one receive brought in as several calls of at most 16 KiB;
        // they are gathered into one chunk (the reader wakes only after curl returns), since
        // pausing after each would make curl set the rest aside and copy it again on every resume.
        if (!m_consumer_waiting || (!m_chunk.empty() && m_chunk.size() + size > DOWNLOAD_BUFFER_SIZE)) {
            m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        auto const* bytes = reinterpret_cast<std::byte const*>(data);
        if (m_chunk.empty())
            m_chunk.reserve(std::max(size, DOWNLOAD_BUFFER_SIZE));
        m_chunk.insert(m_chunk.end(), bytes, bytes + size);
        notify();
        return size;
    }

    common::Task<Result<std::string>> read_rest() {
        while (!m_finished)
            co_await wait_for_news();
        if (m_error)
            co_return Error{*m_error};
        co_return std::move(m_body);
    }

    Strand m_strand;
    HttpRequest m_request;
    TransferLimits m_limits;
    Mode m_mode;
    Clock::time_point m_deadline;
    std::unique_ptr<CURLM, MultiDeleter> m_multi;
    std::unique_ptr<CURL, EasyDeleter> m_easy;
    std::unique_ptr<curl_slist, SlistDeleter> m_headers;
    asio::steady_timer m_curl_timer;
    bool m_curl_timer_armed = false;
    asio::steady_timer m_idle_timer;
    asio::steady_timer m_deadline_timer;
    // Cancelled to wake the one coroutine waiting for a change of state.
    asio::steady_timer m_wake;
    std::map<curl_socket_t, std::shared_ptr<SocketWatch>> m_sockets;

    bool m_started = false;
    bool m_added = false;
    bool m_released = false;
    bool m_finished = false;
    Failure m_failure = Failure::None;
    std::optional<std::string> m_error;
    Clock::time_point m_last_activity{};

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
};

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
                                                          Exchange::Mode mode) {
    auto executor = co_await asio::this_coro::executor;
    auto const deadline = Clock::now() + limits.whole_deadline;
    for (long redirects = 0;; ++redirects) {
        auto exchange = std::make_shared<Exchange>(executor, request, limits, mode, deadline);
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
    auto reply = co_await send_following_redirects(std::move(request), limits, Exchange::Mode::Whole);
    if (!reply)
        co_return Error{std::move(reply).error()};
    auto body = co_await on_strand(reply->exchange->strand(), reply->exchange->read_body());
    co_return WholeReply{std::move(reply->head), std::move(body)};
}

common::Task<Result<DownloadReply>> fetch_streamed(HttpRequest request, TransferLimits limits) {
    auto reply = co_await send_following_redirects(std::move(request), limits, Exchange::Mode::Streamed);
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
