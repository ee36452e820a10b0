#pragma once

#include "common/result.h"
#include "devserver/settings.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

// The stand-in launcher server: POST /auth/login, GET /client/latest and GET
// /client/download?platform=windows on 127.0.0.1, with the switches of settings.h. One thread runs
// everything; a request is answered in the order it arrived on its connection.
namespace devserver {

struct ServerOptions {
    std::uint16_t port = 8080; // 0 picks a free port
    // Where each request is appended as one JSON line; the file is created readable by its owner only.
    std::optional<std::filesystem::path> log_file;
    // Serves /__control (loopback peers only); off unless asked for.
    bool control = false;
    // Ends run() on SIGINT or SIGTERM (the command-line server; an embedding test calls stop()).
    bool stop_on_signals = false;
};

inline constexpr std::string_view BAD_CREDENTIALS = "bad credentials";
inline constexpr std::string_view INVALID_ACCESS_TOKEN = "missing or invalid access token";
inline constexpr std::string_view UNSUPPORTED_PLATFORM = "unsupported platform";
inline constexpr std::string_view INVALID_SIGN_IN = "invalid sign-in request";
inline constexpr std::string_view CONTROL_FROM_LOOPBACK_ONLY = "the control endpoint answers loopback peers only";

class Server {
public:
    // Binds 127.0.0.1 and opens the log; the server is reachable (connections queue) from here on.
    static Result<std::unique_ptr<Server>> create(Settings settings, ServerOptions options);
    ~Server();
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    std::uint16_t port() const;

    // Serves on the calling thread until stop().
    void run();
    // Safe from any thread and from signal handlers run by the server's own loop.
    void stop();

private:
    struct State;
    explicit Server(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace devserver
