#include "devserver/server.h"

#include "common/ascii.h"
#include "devserver/http_message.h"
#include "devserver/zip_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <random>
#include <unordered_map>
#include <utility>

namespace devserver {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using http::Header;
using http::Request;
using nlohmann::json;
// Operations awaited with this return their error code in a tuple instead of throwing, so the
// coroutines test it after the call.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
constexpr std::size_t DEFAULT_WRITE_BYTES = 64 * 1024;
// Limits the list in memory; the log file is not trimmed.
constexpr std::size_t RECENT_REQUESTS_KEPT = 10'000;
// How long a closing connection waits for the client to close its side, so that unread request
// bytes do not turn the close into a reset that could destroy the reply in the client's buffers.
constexpr auto LINGER_TIME = std::chrono::seconds{5};
constexpr std::string_view CONTROL_PATH = "/__control";
constexpr std::string_view CONTROL_REQUESTS_PATH = "/__control/requests";
constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr std::string_view APPLICATION_JSON = "application/json";

// Decides in record whether a body can stand in a JSON string. It assembles the code point of a
// sequence first and judges the value afterwards.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto const lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, minimum = 0x80, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, code = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence broken off by the end of
        // the text is refused without reading past it.
        if (i + length > bytes.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // minimum is the smallest code that needs this many bytes, so a lower one is an overlong
        // form: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to D800, a surrogate.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Three bytes become four characters. The URL form differs in its last two letters of the alphabet
// and has no padding: "M" gives "TQ==" or, for a URL, "TQ".
std::string base64(std::string_view bytes, bool url) {
    std::string_view const alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        auto const n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(alphabet[(n >> shift) & 0x3F]);
    }
    std::size_t const rest = bytes.size() - i;
    if (rest > 0) {
        // The one or two bytes left over fill the group from the top with zero bits below them, so
        // the same shifts apply; one byte needs two characters and two bytes need three.
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(alphabet[(n >> 18) & 0x3F]);
        out.push_back(alphabet[(n >> 12) & 0x3F]);
        if (rest == 2)
            out.push_back(alphabet[(n >> 6) & 0x3F]);
        if (!url)
            out.append(rest == 2 ? "=" : "==");
    }
    return out;
}

// 256 bits from the system's random source, URL-safe so the token stands in a header unchanged.
std::string new_token(std::random_device& random) {
    std::string bytes;
    // Eight words of four bytes make 32 bytes, which come out as 43 characters without padding.
    for (int i = 0; i < 8; ++i) {
        auto const word = random();
        for (int k = 0; k < 4; ++k)
            bytes.push_back(static_cast<char>((word >> (8 * k)) & 0xFF));
    }
    return base64(bytes, true);
}

std::string utc_timestamp() {
    // Seconds and milliseconds come from this one reading; with two, a second could turn over in
    // between and the log would seem to jump.
    auto const now = std::chrono::system_clock::now();
    auto const seconds = std::chrono::system_clock::to_time_t(now);
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    // Room for every field at its widest int, so the text can never be cut short.
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return text.data();
}

// What a handler wants sent. The body is the string, or the file when body_file is set, which send
// reads in pieces so that a large archive is not held in memory. endpoint stays empty for control
// requests and unknown paths, and is then logged as null.
struct Reply {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    std::optional<std::filesystem::path> body_file;
    // The size noted when the archive was written. It goes into content-length before the file is
    // read, so send treats a shorter file as a failure.
    std::uint64_t body_file_size = 0;
    Fault shape; // how the reply goes out; the default is a plain, whole reply
    std::optional<Endpoint> endpoint;

    std::uint64_t body_size() const { return body_file ? body_file_size : body.size(); }
};

Reply text_reply(int status, std::string_view text) {
    Reply reply;
    reply.status = status;
    reply.headers.push_back({"content-type", std::string{TEXT_PLAIN}});
    reply.body = std::string{text};
    return reply;
}

Reply json_reply(int status, json const& value) {
    Reply reply;
    reply.status = status;
    reply.headers.push_back({"content-type", std::string{APPLICATION_JSON}});
    // Bytes that are not UTF-8 become U+FFFD; with the default handler dump would throw.
    reply.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
    return reply;
}

// The served archive, rebuilt when the build folder or the archive options change. Files are
// written into a private temporary folder; a replaced archive is unlinked at once, which leaves
// downloads still reading it undisturbed.
class ArchiveCache {
public:
    // The folder is empty if no archive was asked for. The error_code form keeps a failed removal
    // from throwing out of the destructor.
    ~ArchiveCache() {
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }

    // Returns the path and size of an archive that matches the folder as it is now. The folder is
    // walked on every call, so a changed file is noticed at the next download, and an equal key
    // skips the writing. All of this runs on the server's thread: other connections wait while an
    // archive is built.
    Result<std::pair<std::filesystem::path, std::uint64_t>> get(std::filesystem::path const& build_dir,
                                                                zip::Options const& options) {
        auto signature = folder_signature(build_dir);
        if (!signature)
            return Error{std::move(signature).error()};
        std::string const key = std::string{zip::method_name(options.method)} + '|' +
                                std::string{zip::zip64_name(options.zip64)} + '|' + build_dir.string() + '|' +
                                *signature;
        if (m_path && key == m_key)
            return std::pair{*m_path, m_size};
        if (m_folder.empty()) {
            // mkdtemp overwrites the six X in place, so it needs a writable copy with a
            // terminating null. The folder it creates is open to its owner alone.
            auto const pattern = (std::filesystem::temp_directory_path() / "launcher-devserver-XXXXXX").string();
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            if (::mkdtemp(name.data()) == nullptr)
                return Error{"cannot create a folder for the archive: " + std::string{std::strerror(errno)}};
            m_folder = name.data();
        }
        // A new number per attempt puts the new archive beside the old one, which stays usable
        // until the write has succeeded.
        auto const path = m_folder / ("build-" + std::to_string(++m_generation) + ".zip");
        auto written = zip::write_folder_archive(build_dir, path, options);
        // The partial file is removed, while m_path and m_key still describe the earlier archive.
        // It is served again if the folder returns to the state it was built from.
        if (!written) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            return Error{std::move(written).error()};
        }
        if (m_path) {
            std::error_code ignored;
            std::filesystem::remove(*m_path, ignored);
        }
        // Path, size and key change together, and only after a successful write, so a cache hit
        // returns values that belong to one file.
        m_path = path;
        m_size = written->size;
        m_key = key;
        return std::pair{path, m_size};
    }

private:
    // Builds one line per entry with its path, permissions and, for a regular file, size and write
    // time. A file with mode 0644 and 12 bytes adds "|420|12|" and the time after its path, since
    // the mode is printed in decimal. File contents are not read.
    static Result<std::string> folder_signature(std::filesystem::path const& folder) {
        namespace fs = std::filesystem;
        std::error_code error;
        if (!fs::is_directory(folder, error))
            return Error{"the build folder " + folder.string() + " is not a folder"};
        std::string signature;
        fs::recursive_directory_iterator it{folder, fs::directory_options::none, error};
        // A failed increment also moves the iterator to the end, so error must be tested after the
        // loop to tell a failure from a finished walk.
        for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
            // Describes a symbolic link itself and not what it points to, so a link adds its path
            // and permissions but no size or time.
            auto const status = it->symlink_status(error);
            if (error)
                break;
            signature += it->path().string();
            signature += '|' + std::to_string(static_cast<unsigned>(status.permissions()));
            if (fs::is_regular_file(status)) {
                signature += '|' + std::to_string(it->file_size(error));
                if (!error)
                    signature += '|' + std::to_string(it->last_write_time(error).time_since_epoch().count());
            }
            signature += '\n';
        }
        if (error)
            return Error{"cannot list the build folder " + folder.string() + ": " + error.message()};
        return signature;
    }

    std::filesystem::path m_folder;
    std::optional<std::filesystem::path> m_path;
    std::uint64_t m_size = 0;
    std::string m_key;
    unsigned m_generation = 0;
};

} // namespace

// What a server owns while it runs. The coroutines use it through this, so it has to outlive
// run(). io is declared first because the acceptor is built on it and must be destroyed before it.
struct Server::State {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::optional<asio::signal_set> signals;
    Settings settings;
    ServerOptions options;
    // -1 means that no log was asked for; otherwise the descriptor is owned here.
    int log_fd = -1;
    // Counts recorded requests since the start. Clearing the recent ones does not reset it, so seq
    // values are not reused.
    std::uint64_t sequence = 0;
    std::deque<nlohmann::ordered_json> recent;
    // sign_in adds entries and a control request with revoke_tokens empties the map. Tokens carry
    // no expiry time.
    std::unordered_map<std::string, std::string> access_tokens; // token -> account's user name
    std::random_device random;
    ArchiveCache archives;

    ~State() {
        if (log_fd >= 0)
            ::close(log_fd);
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<bool> send(tcp::socket& socket, Reply const& reply, bool client_keep_alive);
    asio::awaitable<void> wait_for_peer_close(tcp::socket& socket, bool bounded);

    Reply route(Request const& request, bool from_loopback);
    Reply sign_in(Request const& request);
    Reply latest(Request const& request);
    Reply download(Request const& request);
    Reply control(Request const& request, bool from_loopback);
    bool authorised(Request const& request) const;
    void record(Request const& request, std::string const& peer, Reply const& reply);
};

asio::awaitable<void> Server::State::accept_loop() {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        // A cancelled or closed acceptor ends the loop. Other errors, such as a client that gave
        // up before it was accepted, concern one connection and must not stop the server.
        if (error == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (error)
            continue;
        boost::system::error_code ignored;
        // Without this the system may hold back small writes and join them, which would blur the
        // piece sizes and delays that a fault asks for.
        socket.set_option(tcp::no_delay{true}, ignored);
        // Spawned and not awaited, so a slow client does not hold up the next accept. The
        // coroutine owns the socket, which closes when it ends.
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
}

// Handles one request after another until either side ends the connection. buffer lives outside
// the loop because a read may bring in more than the current request; what remains once head and
// body are erased is the start of the next one.
asio::awaitable<void> Server::State::serve(tcp::socket socket) {
    boost::system::error_code endpoint_error;
    auto const remote = socket.remote_endpoint(endpoint_error);
    // The client may already be gone, and then there is no address to log.
    if (endpoint_error)
        co_return;
    std::string const peer = remote.address().to_string() + ":" + std::to_string(remote.port());
    bool const from_loopback = remote.address().is_loopback();
    std::string buffer;
    for (;;) {
        // Completes with the size up to and including the blank line, though the buffer may hold
        // more. If the limit is reached without a blank line, the error is not_found.
        auto [read_error, head_size] = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(buffer, MAX_HEAD_BYTES), "\r\n\r\n", use_tuple);
        if (read_error == asio::error::not_found) {
            co_await send(socket, text_reply(431, "request head too large"), false);
            co_return;
        }
        if (read_error)
            co_return;
        // The last four bytes are the two CRLFs: "GET / HTTP/1.1" with them is 18 bytes, of which
        // 14 are parsed. The parser copies what it keeps, so the buffer can be erased right after.
        auto request = http::parse_request_head(std::string_view{buffer}.substr(0, head_size - 4));
        buffer.erase(0, head_size);
        if (!request) {
            co_await send(socket, text_reply(400, request.error()), false);
            co_return;
        }
        // Chunked request bodies are not decoded, so the end of this one is unknown and the
        // connection cannot be used for another request.
        if (request->header("transfer-encoding")) {
            co_await send(socket, text_reply(501, "request bodies must carry a content-length"), false);
            co_return;
        }
        std::uint64_t body_size = 0;
        if (auto const length = request->header("content-length")) {
            // Eighteen digits fit in 64 bits, so stoull below cannot overflow. A repeated field is
            // refused even with equal values, because header() shows just the first.
            if (length->empty() || length->find_first_not_of("0123456789") != std::string_view::npos ||
                length->size() > 18 || request->header_count("content-length") != 1) {
                co_await send(socket, text_reply(400, "invalid content-length"), false);
                co_return;
            }
            body_size = std::stoull(std::string{*length});
        }
        // Answered without reading the body, so the connection must close: the bytes still to come
        // would otherwise be parsed as the next request head.
        if (body_size > MAX_BODY_BYTES) {
            co_await send(socket, text_reply(413, "request body too large"), false);
            co_return;
        }
        if (body_size > 0 && buffer.size() < body_size) {
            // Such a client holds its body back until it gets the go-ahead. If the whole body has
            // already arrived, this is skipped.
            if (auto const expect = request->header("expect");
                expect && common::ascii::equals_ignoring_case(*expect, "100-continue")) {
                static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(CONTINUE), use_tuple);
                if (write_error)
                    co_return;
            }
            // Reads what is missing and appends it: with 100 bytes declared and 30 in the buffer,
            // 70 are read. The condition above keeps the subtraction from wrapping.
            auto [body_error, got] = co_await asio::async_read(
                socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(body_size - buffer.size()), use_tuple);
            if (body_error)
                co_return;
        }
        request->body = buffer.substr(0, body_size);
        buffer.erase(0, body_size);

        Reply const reply = route(*request, from_loopback);
        // With control enabled, these requests stay out of the log, so looking at it does not add
        // to it. With control off they are ordinary unknown paths and are recorded. Recording
        // comes before sending, so an entry exists even when the reply is stalled or cut.
        bool const is_control = request->path() == CONTROL_PATH || request->path().starts_with("/__control/");
        if (!is_control || !options.control)
            record(*request, peer, reply);
        if (!co_await send(socket, reply, request->keep_alive()))
            co_return;
    }
}

// Reads and discards until the client closes or the connection fails. When bounded, the wait is
// limited to LINGER_TIME in total, not since the last byte; otherwise it lasts as long as the
// client holds on, which is what a stalled reply needs.
asio::awaitable<void> Server::State::wait_for_peer_close(tcp::socket& socket, bool bounded) {
    asio::steady_timer timer{io};
    if (bounded) {
        timer.expires_after(LINGER_TIME);
        // Cancelling the socket makes the pending read complete with an error, and that ends the
        // loop below.
        timer.async_wait([&socket](boost::system::error_code const& error) {
            if (!error) {
                boost::system::error_code ignored;
                socket.cancel(ignored);
            }
        });
    }
    std::array<char, 4096> sink;
    for (;;) {
        auto [error, got] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (error)
            break;
    }
    timer.cancel();
}

// Writes the reply as its shape asks and tells serve whether the connection can carry another
// request. The order is an early stop, the head delay, the head, the body in pieces, then the cut
// or the regular end. False covers a broken connection as well as an intended close.
asio::awaitable<bool> Server::State::send(tcp::socket& socket, Reply const& reply, bool client_keep_alive) {
    Fault const& shape = reply.shape;
    boost::system::error_code ignored;
    // Nothing is written here. A close ends the sending side and waits for a limited time; a stall
    // stays silent until the client gives up.
    if (shape.before_head) {
        bool const close = *shape.before_head == Stop::Close;
        if (close)
            socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await wait_for_peer_close(socket, close);
        co_return false;
    }
    asio::steady_timer timer{io};
    if (shape.head_delay.count() > 0) {
        timer.expires_after(shape.head_delay);
        co_await timer.async_wait(use_tuple);
    }

    std::uint64_t const size = reply.body_size();
    // HTTP gives these statuses no body, so no length or chunk header is sent, nothing follows the
    // head and a cut does not apply.
    bool const bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    // A cut at or past the end is none: with cut_after 1000, a body of 1000 bytes goes out whole
    // and the connection may stay open.
    bool const cut = !bodiless && shape.cut_after && *shape.cut_after < size;
    // Without a length or chunks, the client recognises the end of the body by the close, so such
    // a reply cannot keep the connection.
    bool const keep_alive = client_keep_alive && !cut && (bodiless || shape.length != BodyLength::None);

    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string{http::reason_phrase(reply.status)} + "\r\n";
    for (auto const& field : reply.headers)
        head += field.name + ": " + field.value + "\r\n";
    // The full size is declared even when the body will be cut, so the client can see that bytes
    // are missing.
    if (!bodiless && shape.length == BodyLength::Declared)
        head += "content-length: " + std::to_string(size) + "\r\n";
    if (!bodiless && shape.length == BodyLength::Chunked)
        head += "transfer-encoding: chunked\r\n";
    if (!keep_alive)
        head += "connection: close\r\n";
    head += "\r\n";

    // Opened before the head goes out, so a missing archive does not leave a success status
    // behind. Once open, it can be read to the end even if the cache removes the file meanwhile.
    std::ifstream file;
    if (reply.body_file && !bodiless) {
        file.open(*reply.body_file, std::ios::binary);
        if (!file)
            co_return false;
    }
    auto [head_error, head_written] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
    if (head_error)
        co_return false;

    std::uint64_t const limit = bodiless ? 0 : (cut ? *shape.cut_after : size);
    std::uint64_t sent = 0;
    std::size_t piece_index = 0;
    std::string piece;
    while (sent < limit) {
        // The delay falls between pieces, so the first one follows the head at once.
        if (sent > 0 && shape.delay.count() > 0) {
            timer.expires_after(shape.delay);
            co_await timer.async_wait(use_tuple);
        }
        std::size_t wanted = DEFAULT_WRITE_BYTES;
        // The last size repeats until the body ends, and the final piece is trimmed to what is
        // left: sizes 10 and 100 split 250 bytes into 10, 100, 100 and 40.
        if (!shape.chunks.empty())
            wanted = shape.chunks[std::min(piece_index, shape.chunks.size() - 1)];
        ++piece_index;
        auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, limit - sent));
        if (reply.body_file) {
            piece.resize(count);
            file.read(piece.data(), static_cast<std::streamsize>(count));
            if (static_cast<std::size_t>(file.gcount()) != count)
                co_return false; // the archive changed under us: end the reply short rather than send garbage
        } else {
            piece.assign(reply.body, static_cast<std::size_t>(sent), count);
        }
        boost::system::error_code write_error;
        if (shape.length == BodyLength::Chunked) {
            std::array<char, 32> size_line{};
            // Chunk sizes are hexadecimal, so a full piece of 65536 bytes is announced as 10000.
            // Size line, data and closing CRLF go out in one write.
            int const length = std::snprintf(size_line.data(), size_line.size(), "%zx\r\n", count);
            std::array<asio::const_buffer, 3> const parts{
                asio::buffer(size_line.data(), static_cast<std::size_t>(length)), asio::buffer(piece),
                asio::buffer("\r\n", 2)};
            std::tie(write_error, std::ignore) = co_await asio::async_write(socket, parts, use_tuple);
        } else {
            std::tie(write_error, std::ignore) = co_await asio::async_write(socket, asio::buffer(piece), use_tuple);
        }
        if (write_error)
            co_return false;
        sent += count;
    }
    // Both branches return before the final chunk below is written, so a cut chunked body is
    // recognisably incomplete too.
    if (cut) {
        if (shape.cut == Stop::Stall) {
            co_await wait_for_peer_close(socket, false);
            co_return false;
        }
        // Ends the sending side alone, which lets the client read what was sent while the rest of
        // its own bytes are drained.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await wait_for_peer_close(socket, true);
        co_return false;
    }
    // The zero-size chunk marks the end; without it the client would go on waiting for more on an
    // open connection.
    if (!bodiless && shape.length == BodyLength::Chunked) {
        auto [end_error, end_written] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), use_tuple);
        if (end_error)
            co_return false;
    }
    if (!keep_alive) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await wait_for_peer_close(socket, true);
    }
    co_return keep_alive;
}

// Chooses a handler by path and lays the endpoint's fault over its answer. A fault with a status
// replaces the handler altogether, before the method or a token is looked at; one without a status
// leaves the answer and changes how it is sent.
Reply Server::State::route(Request const& request, bool from_loopback) {
    auto const path = request.path();
    if (options.control && (path == CONTROL_PATH || path.starts_with("/__control/")))
        return control(request, from_loopback);

    std::optional<Endpoint> endpoint;
    std::string_view method;
    if (path == "/auth/login")
        endpoint = Endpoint::Login, method = "POST";
    else if (path == "/client/latest")
        endpoint = Endpoint::Latest, method = "GET";
    else if (path == "/client/download")
        endpoint = Endpoint::Download, method = "GET";
    // Returns before faults are looked up, so an unknown path does not use one up.
    if (!endpoint)
        return text_reply(404, "not found");

    std::optional<Fault> fault;
    if (auto found = settings.faults.find(*endpoint); found != settings.faults.end()) {
        // Copied first because the erase below destroys the stored one. With times at 2, the first
        // request leaves 1; the second brings it to 0 and removes the fault, but is still served
        // with it. Without times it stays until the settings change.
        fault = found->second;
        if (found->second.times && --*found->second.times == 0)
            settings.faults.erase(found);
    }

    Reply reply;
    if (fault && fault->status) {
        reply.status = *fault->status;
        if (fault->content_type)
            reply.headers.push_back({"content-type", *fault->content_type});
        reply.body = fault->body;
    } else if (request.method != method) {
        reply = text_reply(405, "method not allowed");
        reply.headers.push_back({"allow", std::string{method}});
    } else if (*endpoint == Endpoint::Login) {
        reply = sign_in(request);
    } else if (*endpoint == Endpoint::Latest) {
        reply = latest(request);
    } else {
        reply = download(request);
    }
    if (fault) {
        // Appended after the handler's own headers, not merged, so a name present in both is sent
        // twice.
        reply.headers.insert(reply.headers.end(), fault->headers.begin(), fault->headers.end());
        // Moved last, since status, body and headers are read from the fault above.
        reply.shape = std::move(*fault);
    }
    reply.endpoint = endpoint;
    return reply;
}

// Accepts an object with both members or an array of two strings with the password first. The
// pointers refer into body and stay null when a part is missing, which leads to the 400 below.
Reply Server::State::sign_in(Request const& request) {
    json const body = json::parse(request.body, nullptr, false);
    json const* password = nullptr;
    json const* user = nullptr;
    if (body.is_object()) {
        if (auto it = body.find("password"); it != body.end())
            password = &*it;
        if (auto it = body.find("usernameOrEmail"); it != body.end())
            user = &*it;
    } else if (body.is_array() && body.size() == 2) {
        password = &body[0];
        user = &body[1];
    }
    if (password == nullptr || user == nullptr || !password->is_string() || !user->is_string())
        return text_reply(400, INVALID_SIGN_IN);
    auto const& name = user->get_ref<std::string const&>();
    auto const& secret = password->get_ref<std::string const&>();
    for (auto const& account : settings.accounts) {
        // An empty name or email is skipped, so an account without an email does not match an
        // empty entry. The comparison respects case.
        bool const matches = (!account.username.empty() && account.username == name) ||
                             (!account.email.empty() && account.email == name);
        if (matches && account.password == secret) {
            // The access token is stored for authorised() to find. The refresh token is handed out
            // without being stored, so it does not work as an access token.
            auto access = new_token(random);
            auto refresh = new_token(random);
            // Copies the token into the map before the reply below moves it away. An account
            // without a user name is listed under its email.
            access_tokens.emplace(access, account.username.empty() ? account.email : account.username);
            return json_reply(200, json{{"access", std::move(access)}, {"refresh", std::move(refresh)}});
        }
    }
    return text_reply(401, BAD_CREDENTIALS);
}

// Demanding exactly one field also makes it certain that header() below has a value to
// dereference. The scheme is compared with its case, so "bearer" is refused.
bool Server::State::authorised(Request const& request) const {
    if (request.header_count("authorization") != 1)
        return false;
    auto const value = *request.header("authorization");
    constexpr std::string_view SCHEME = "Bearer ";
    return value.starts_with(SCHEME) && access_tokens.contains(std::string{value.substr(SCHEME.size())});
}

Reply Server::State::latest(Request const& request) {
    if (!authorised(request))
        return text_reply(401, INVALID_ACCESS_TOKEN);
    return json_reply(200, json{{"version", settings.version}});
}

Reply Server::State::download(Request const& request) {
    if (!authorised(request))
        return text_reply(401, INVALID_ACCESS_TOKEN);
    // A missing parameter compares unequal to the text, so it gets the same 400 as another
    // platform.
    if (http::query_parameter(request.query(), "platform") != "windows")
        return text_reply(400, UNSUPPORTED_PLATFORM);
    auto archive = archives.get(settings.build_dir, settings.archive);
    if (!archive)
        return text_reply(500, archive.error());
    Reply reply;
    reply.status = 200;
    reply.headers.push_back({"content-type", "application/zip"});
    reply.body_file = archive->first;
    reply.body_file_size = archive->second;
    return reply;
}

// GET and a successful POST on the control path both end in the same report of the current state,
// so a client sees the effect of its update in the answer.
Reply Server::State::control(Request const& request, bool from_loopback) {
    if (!from_loopback)
        return text_reply(403, CONTROL_FROM_LOOPBACK_ONLY);
    auto const path = request.path();
    if (path == CONTROL_REQUESTS_PATH && request.method == "GET") {
        Reply reply = json_reply(200, json::array());
        // json_reply supplies status and content type, and its body is replaced. The ordered type
        // keeps the members in the order record wrote them, where plain json would sort them by
        // name.
        reply.body = nlohmann::ordered_json(recent).dump(-1, ' ', false, json::error_handler_t::replace);
        return reply;
    }
    if (path != CONTROL_PATH)
        return text_reply(404, "not found");
    if (request.method == "POST") {
        json const update = json::parse(request.body, nullptr, false);
        if (update.is_discarded())
            return text_reply(400, "the control body must be JSON");
        bool revoke_tokens = false;
        bool clear_requests = false;
        // Both flags are checked first and acted on after apply_settings has succeeded, so a
        // refused update revokes no token and clears no request. Their names are passed on because
        // they are still in the update.
        for (auto [name, flag] :
             {std::pair{"revoke_tokens", &revoke_tokens}, std::pair{"clear_requests", &clear_requests}}) {
            if (auto const found = update.find(name); found != update.end()) {
                if (!found->is_boolean())
                    return text_reply(400, "`" + std::string{name} + "` must be true or false");
                *flag = found->get<bool>();
            }
        }
        auto applied = apply_settings(settings, update, {"revoke_tokens", "clear_requests"});
        if (!applied)
            return text_reply(400, applied.error());
        if (revoke_tokens)
            access_tokens.clear();
        if (clear_requests)
            recent.clear();
    } else if (request.method != "GET") {
        return text_reply(405, "method not allowed");
    }
    // tokens_issued is the number of tokens now valid and falls to 0 when they are revoked, while
    // requests_logged is the running total.
    json state = describe(settings);
    state["tokens_issued"] = access_tokens.size();
    state["requests_logged"] = sequence;
    return json_reply(200, state);
}

void Server::State::record(Request const& request, std::string const& peer, Reply const& reply) {
    using ordered = nlohmann::ordered_json;
    // Pairs in an array keep repeated fields, their order and their spelling, which an object
    // keyed by name would lose.
    ordered headers = ordered::array();
    for (auto const& field : request.headers)
        headers.push_back(ordered::array({field.name, field.value}));
    // Members in a fixed, readable order: who, what, then how the server answered.
    ordered line = {{"seq", ++sequence},
                    {"time", utc_timestamp()},
                    {"peer", peer},
                    {"method", request.method},
                    {"target", request.target},
                    {"version", request.version},
                    {"headers", std::move(headers)}};
    // The body is logged as sent so that tests can compare the exact sign-in request; bytes that are
    // not UTF-8 go in base64 because JSON strings cannot carry them.
    if (is_valid_utf8(request.body))
        line["body"] = request.body;
    else
        line["body_base64"] = base64(request.body, false);
    line["endpoint"] = reply.endpoint ? ordered(endpoint_name(*reply.endpoint)) : ordered(nullptr);
    // With an early stop no status line is sent, so there is no status to log.
    line["status"] = reply.shape.before_head ? ordered(nullptr) : ordered(reply.status);

    if (log_fd >= 0) {
        // Just the body was tested for UTF-8. The target and header values may hold other bytes,
        // which become U+FFFD here instead of making dump throw.
        std::string text = line.dump(-1, ' ', false, ordered::error_handler_t::replace);
        text.push_back('\n');
        std::string_view rest{text};
        // write may take part of the line, so the loop goes on with the rest, and it retries when
        // a signal interrupts it. Another error gives up on the file, but the request is still
        // answered and kept in recent.
        while (!rest.empty()) {
            auto const written = ::write(log_fd, rest.data(), rest.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    recent.push_back(std::move(line));
    // One entry is added per call, so removing one is enough.
    if (recent.size() > RECENT_REQUESTS_KEPT)
        recent.pop_front();
}

Server::Server(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Defaulted here because deleting State needs its full definition.
Server::~Server() = default;

// Does the steps that can fail before a Server exists. On an early return the State is destroyed,
// which closes the log and the listening socket.
Result<std::unique_ptr<Server>> Server::create(Settings settings, ServerOptions options) {
    auto state = std::make_unique<State>();
    state->settings = std::move(settings);
    state->options = std::move(options);

    if (state->options.log_file) {
        // The log holds what clients sent, sign-in passwords and access tokens included, so it is
        // created for its owner only, and an existing file is narrowed to that too.
        int const fd = ::open(state->options.log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                              S_IRUSR | S_IWUSR);
        // O_NOFOLLOW makes a symbolic link at this path fail here as well.
        if (fd < 0)
            return Error{"cannot open the log " + state->options.log_file->string() + ": " + std::strerror(errno)};
        // Stored at once, so that State closes it if a later step fails.
        state->log_fd = fd;
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            return Error{"cannot restrict the log " + state->options.log_file->string() + ": " + std::strerror(errno)};
    }

    boost::system::error_code error;
    tcp::endpoint const endpoint{asio::ip::address_v4::loopback(), state->options.port};
    // Each step runs if the ones before it succeeded, so error keeps the first failure. The
    // address option must come before bind, where it lets a restarted server take a port whose old
    // connections are still winding down.
    state->acceptor.open(endpoint.protocol(), error);
    if (!error)
        state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        state->acceptor.bind(endpoint, error);
    if (!error)
        state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return Error{"cannot listen on 127.0.0.1:" + std::to_string(state->options.port) + ": " + error.message()};
    return std::unique_ptr<Server>{new Server{std::move(state)}};
}

// Asks the socket and not the options, because with port 0 the system chose the number.
std::uint16_t Server::port() const {
    boost::system::error_code error;
    return m_state->acceptor.local_endpoint(error).port();
}

// Blocks until a signal or stop() ends it; the accept that accept_loop keeps pending gives the
// io_context work in the meantime.
void Server::run() {
    auto& state = *m_state;
    if (state.options.stop_on_signals) {
        // Held in State because destroying the set would cancel the wait.
        state.signals.emplace(state.io, SIGINT, SIGTERM);
        state.signals->async_wait([&state](boost::system::error_code const& error, int) {
            if (!error)
                state.io.stop();
        });
    }
    asio::co_spawn(state.io, state.accept_loop(), asio::detached);
    state.io.run();
}

// Makes run() return without finishing open connections, so a download in progress is dropped. An
// io_context may be stopped from another thread.
void Server::stop() {
    m_state->io.stop();
}

} // namespace devserver
