/*
 * Gives the server tests a plain HTTP client and small parsers that keep the raw bytes open to
 * checking. A request text from post_request or get_request goes to round_trip, which collects
 * what comes back until the connection ends or the time is up. parse_reply splits those bytes into
 * status line, headers and body, and decode_chunks then undoes chunked framing, which parse_reply
 * leaves in place. Both parsers answer nothing for input they cannot split, so a cut-off reply is
 * told apart from an empty one.
 */
#include "test_support.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <functional>

namespace devserver::test {

namespace asio = boost::asio;
using asio::ip::tcp;

Received round_trip(std::uint16_t port, std::string const& request, std::chrono::milliseconds timeout) {
    asio::io_context io;
    tcp::socket socket{io};
    Received received;
    std::array<char, 64 * 1024> buffer{};
    // Each completed read starts the next one through this function object, so it has to outlive
    // the run below; the handlers hold references to it and to the other locals.
    std::function<void()> read_more = [&] {
        socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code error, std::size_t got) {
            received.bytes.append(buffer.data(), got);
            if (error) {
                // Any read error counts as closed, a reset as much as an orderly end.
                received.closed = true;
                return;
            }
            read_more();
        });
    };
    socket.async_connect(tcp::endpoint{asio::ip::address_v4::loopback(), port}, [&](boost::system::error_code error) {
        if (error) {
            // A refused connection also counts as closed, with no bytes, and so does not show up
            // as a timeout.
            received.closed = true;
            return;
        }
        // The write's own error is passed over and reading starts anyway, so a reply sent before
        // the server stopped taking the request can still be collected.
        asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code, std::size_t) { read_more(); });
    });
    io.run_for(timeout);
    // run_for returns early once no operation is pending, and each chain of handlers ends by
    // setting closed. If it is still unset, the time ran out.
    received.timed_out = !received.closed;
    return received;
}

std::optional<std::string> Reply::header(std::string_view name) const {
    for (auto const& [field, value] : headers) {
        if (field.size() != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(field[i])) ==
                               std::tolower(static_cast<unsigned char>(name[i]));
        if (same)
            return value;
    }
    return std::nullopt;
}

std::optional<Reply> parse_reply(std::string const& bytes) {
    auto const end = bytes.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::nullopt;
    Reply reply;
    std::string_view head{bytes.data(), end};
    auto line_end = head.find("\r\n");
    reply.status_line = std::string{head.substr(0, line_end)};
    // "HTTP/1.1 200" is exactly 12 characters, with the code at offset 9, so a shorter line cannot
    // hold a status.
    if (reply.status_line.size() < 12)
        return std::nullopt;
    reply.status = std::atoi(reply.status_line.substr(9, 3).c_str());
    // The head was cut before its final line break, so the last header has none: find gives npos,
    // substr takes the rest and the loop ends. A head with only a status line never enters it.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        auto const line = head.substr(0, line_end);
        auto const colon = line.find(": ");
        reply.headers.emplace_back(std::string{line.substr(0, colon)}, std::string{line.substr(colon + 2)});
    }
    reply.body = bytes.substr(end + 4);
    return reply;
}

std::optional<std::vector<std::string>> decode_chunks(std::string_view body) {
    std::vector<std::string> chunks;
    for (;;) {
        auto const line_end = body.find("\r\n");
        if (line_end == std::string_view::npos)
            return std::nullopt;
        std::size_t size = 0;
        for (char c : body.substr(0, line_end)) {
            int const digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                          : -1;
            if (digit < 0)
                return std::nullopt;
            // Sizes are hexadecimal: "1a" gives 1, then 1 * 16 + 10 = 26. Any other character, a
            // chunk extension's semicolon included, rejects the body.
            size = size * 16 + static_cast<std::size_t>(digit);
        }
        body.remove_prefix(line_end + 2);
        // After the zero-size chunk exactly one empty line must remain, so trailers or further
        // bytes are refused. "3\r\nabc\r\n0\r\n\r\n" gives the single chunk "abc".
        if (size == 0)
            return body == "\r\n" ? std::optional{chunks} : std::nullopt;
        if (body.size() < size + 2 || body.substr(size, 2) != "\r\n")
            return std::nullopt;
        chunks.emplace_back(body.substr(0, size));
        body.remove_prefix(size + 2);
    }
}

std::string post_request(std::string_view target, std::string_view body) {
    // The length counts bytes, not characters. Asking the server to close lets round_trip end with
    // the reply instead of waiting for its timeout.
    return "POST " + std::string{target} +
           " HTTP/1.1\r\nhost: 127.0.0.1\r\naccept: */*\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + std::string{body};
}

std::string get_request(std::string_view target, std::optional<std::string_view> authorization) {
    std::string request = "GET " + std::string{target} + " HTTP/1.1\r\nhost: 127.0.0.1\r\naccept: */*\r\n";
    if (authorization)
        request += "authorization: " + std::string{*authorization} + "\r\n";
    return request + "connection: close\r\n\r\n";
}

int run_shell(std::string const& command) {
    int const status = std::system(command.c_str());
    // A shell ended by a signal gives -1, and a tool that is not installed gives the shell's 127,
    // so a check for 0 fails in both cases.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace devserver::test
