#pragma once

#include "common/result.h"
#include "devserver/http_message.h"
#include "devserver/zip_writer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the stand-in server serves and how it misbehaves on purpose. The same JSON form sets it from
// the configuration file, from --fault flags and from the control endpoint while the server runs:
//
//   {"accounts": [{"username": "player", "email": "player@example.com", "password": "ember"}],
//    "version": "1.0.0", "build_dir": "/path/to/build", "compression": "deflate", "zip64": "auto",
//    "faults": {"download": {"length": "none", "chunks": [100, 200, 50], "delay_ms": 20}}}
//
// Every member is optional; members that are present replace the current value.
namespace devserver {

enum class Endpoint { Login, Latest, Download };

std::optional<Endpoint> endpoint_from_name(std::string_view name);
std::string_view endpoint_name(Endpoint endpoint);

// How a reply's body is delimited.
enum class BodyLength { Declared, None, Chunked };

// What happens when a reply stops early: the server closes the connection, or keeps it open and
// says nothing more until the client gives up.
enum class Stop { Close, Stall };

// A switch for one endpoint. With `status` set the server answers with that status, `body` and
// `content_type` instead of its usual reply (credentials are then not looked at); the other members
// shape whatever reply goes out.
struct Fault {
    std::optional<int> status;
    std::string body;
    // The whole content-type value; nothing means the reply carries no content-type at all.
    std::optional<std::string> content_type = std::string{"text/plain; charset=utf-8"};
    std::vector<http::Header> headers; // sent after the server's own fields
    BodyLength length = BodyLength::Declared;
    std::optional<Stop> before_head;        // no reply at all
    std::optional<std::uint64_t> cut_after; // body bytes sent before the reply stops
    Stop cut = Stop::Close;
    std::chrono::milliseconds head_delay{0};
    std::vector<std::size_t> chunks;    // sizes of the body's writes; the last one repeats
    std::chrono::milliseconds delay{0}; // between two body writes
    std::optional<unsigned> times;      // the fault goes away after this many replies
};

struct Account {
    std::string username;
    std::string email; // empty: sign-in by user name only
    std::string password;
};

struct Settings {
    std::vector<Account> accounts;
    std::string version;
    std::filesystem::path build_dir;
    zip::Options archive;
    std::map<Endpoint, Fault> faults;
};

// The demo accounts: "player" (also "player@example.com") with the password "ember".
std::vector<Account> demo_accounts();

// Applies the members of `update` to `settings`. A fault given as null removes that endpoint's
// fault. Members the form does not know are refused, so that a misspelt switch does not pass
// silently; `extra_members` names members the caller handles itself.
Result<void> apply_settings(Settings& settings, nlohmann::json const& update,
                            std::vector<std::string_view> const& extra_members = {});

Result<Fault> parse_fault(nlohmann::json const& value);

// The settings as JSON in the same form (passwords included: the control endpoint reports what the
// server accepts, and it only answers on loopback when enabled).
nlohmann::json describe(Settings const& settings);

} // namespace devserver
