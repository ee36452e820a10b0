#include "api_client/exchange.h"

#include "platform/sockets.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace asio = boost::asio;

namespace api_client {

namespace {

using Clock = Exchange::Clock;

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

class CurlExchange final : public Exchange, public std::enable_shared_from_this<CurlExchange> {
public:
    CurlExchange(asio::any_io_executor const& executor, HttpRequest request, TransferLimits limits,
                 ReplyState::Mode mode, Clock::time_point deadline)
        : m_strand(asio::make_strand(executor)), m_request(std::move(request)), m_limits(limits), m_deadline(deadline),
          m_curl_timer(m_strand), m_idle_timer(m_strand), m_deadline_timer(m_strand), m_wake(m_strand),
          m_state(m_request.url, m_limits.whole_body_limit, mode) {}

    ~CurlExchange() override { release_network(); }

    CurlExchange(CurlExchange const&) = delete;
    CurlExchange& operator=(CurlExchange const&) = delete;

    Strand const& strand() const override { return m_strand; }

    Result<void> prepare() override {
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
        bool ok = curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlExchange::socket_callback) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlExchange::timer_callback) == CURLM_OK &&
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
        set(CURLOPT_HEADERFUNCTION, &CurlExchange::header_callback);
        set(CURLOPT_HEADERDATA, this);
        // A download comes in pieces as large as curl's receive buffer, and each piece costs the
        // reader a hop to the disk writer; the default 16 KiB would make a 1 GiB build tens of
        // thousands of hops. curl caps the size at what it supports.
        if (m_state.mode() == ReplyState::Mode::Streamed)
            set(CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_BUFFER_SIZE));
        set(CURLOPT_WRITEFUNCTION, &CurlExchange::write_callback);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_CLOSESOCKETFUNCTION, &CurlExchange::close_socket_callback);
        set(CURLOPT_CLOSESOCKETDATA, this);
        if (!ok)
            return Error{std::string{BUILDER_ERROR}};
        return {};
    }

    common::Task<Result<ReplyHead>> wait_head() override {
        if (!m_started)
            start();
        while (!m_state.head_final() && !m_state.finished())
            co_await wait_for_news();
        if (!m_state.head_final()) {
            release_network();
            co_return Error{m_state.error().value_or(std::string{BUILDER_ERROR})};
        }
        if (m_state.head().location)
            release_network();
        co_return m_state.head();
    }

    common::Task<Result<std::string>> read_body() override {
        while (!m_state.finished())
            co_await wait_for_news();
        auto body = m_state.take_whole_body();
        release_network();
        co_return body;
    }

    common::Task<Result<std::vector<std::byte>>> next_chunk(std::vector<std::byte> spare) override {
        m_state.offer_spare(std::move(spare));
        for (;;) {
            if (auto chunk = m_state.take_chunk())
                co_return std::move(*chunk);
            if (m_state.resume()) {
                // The reader is back: let curl hand over what it held, and only now count the
                // server's silence again.
                note_activity();
                curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
                check_finished();
                continue;
            }
            co_await wait_for_news();
        }
    }

    void release_network() override {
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
        if (m_state.finished() || m_released)
            return;
        auto now = Clock::now();
        // A transfer we paused waits for its reader, not for the server.
        if (m_state.paused())
            m_last_activity = now;
        if (now - m_last_activity < m_limits.idle_timeout) {
            arm_idle_timer();
            return;
        }
        m_state.time_out();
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
        if (m_state.finished() || m_released || (m_state.head_final() && m_state.mode() == ReplyState::Mode::Streamed))
            return;
        m_state.time_out();
        finish(CURLE_OPERATION_TIMEDOUT);
    }

    long response_code() const {
        long status = 0;
        curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    std::optional<std::uint64_t> declared_length() const {
        curl_off_t length = -1;
        if (curl_easy_getinfo(m_easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            return static_cast<std::uint64_t>(length);
        return std::nullopt;
    }

    // The head in the state has just become the final one.
    void head_became_final() {
        if (m_state.mode() == ReplyState::Mode::Streamed)
            m_deadline_timer.cancel();
        notify();
    }

    void make_head_final() {
        m_state.make_head_final(response_code(), declared_length());
        head_became_final();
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
        if (m_state.finished())
            return;
        auto const end = code == CURLE_OK                   ? ReplyState::End::Completed
                         : code == CURLE_TOO_MANY_REDIRECTS ? ReplyState::End::TooManyRedirects
                                                            : ReplyState::End::Broken;
        char* effective = nullptr;
        curl_easy_getinfo(m_easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
        if (m_state.finish(end, effective != nullptr ? std::string{effective} : m_request.url))
            make_head_final();
        notify();
        release_network();
    }

    // curl callbacks.

    static int socket_callback(CURL*, curl_socket_t socket, int what, void* self, void*) {
        static_cast<CurlExchange*>(self)->on_socket(socket, what);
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
        static_cast<CurlExchange*>(self)->on_timer(timeout_ms);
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
        return static_cast<CurlExchange*>(self)->close_socket(socket);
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
        return static_cast<CurlExchange*>(self)->on_header(std::string_view{data, size * count});
    }

    std::size_t on_header(std::string_view line) {
        note_activity();
        if (m_state.take_header_line(line) && m_state.end_head(response_code(), declared_length()))
            head_became_final();
        return line.size();
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<CurlExchange*>(self)->on_write(data, size * count);
    }

    std::size_t on_write(char const* data, std::size_t size) {
        note_activity();
        if (!m_state.head_final())
            make_head_final();
        switch (m_state.take_body(data, size)) {
        case ReplyState::Take::Stored:
            return size;
        case ReplyState::Take::ChunkReady:
            notify();
            return size;
        case ReplyState::Take::Pause:
            return CURL_WRITEFUNC_PAUSE;
        case ReplyState::Take::TooLarge:
            break;
        }
        return 0;
    }

    Strand m_strand;
    HttpRequest m_request;
    TransferLimits m_limits;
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
    Clock::time_point m_last_activity{};

    ReplyState m_state;
};

} // namespace

std::shared_ptr<Exchange> Exchange::create(asio::any_io_executor const& executor, HttpRequest request,
                                           TransferLimits limits, ReplyState::Mode mode, Clock::time_point deadline) {
    return std::make_shared<CurlExchange>(executor, std::move(request), limits, mode, deadline);
}

} // namespace api_client
