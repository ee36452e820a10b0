// launcher-devserver: the stand-in launcher server for running the launcher and its tests locally.
// Run with --help for the flags; the JSON settings form is described in settings.h.

#include "devserver/server.h"
#include "devserver/settings.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Printed as it stands by --help. The flags and defaults are written out by hand, so a change in
// main needs the same change here.
constexpr std::string_view USAGE = R"(usage: launcher-devserver [options]

Serves POST /auth/login, GET /client/latest and GET /client/download?platform=windows on
127.0.0.1. Prints "listening on 127.0.0.1:PORT" as its first line once it accepts connections.

  --config FILE          JSON settings: accounts, version, build_dir, compression, zip64, faults,
                         and also port, log and control
  --port N               port to listen on (default 8080; 0 picks a free one)
  --account USER[,EMAIL]:PASSWORD
                         an account (repeatable; replaces the demo account)
  --game-version TEXT    the version /client/latest reports (default 1.0.0)
  --build DIR            the folder served as the build archive (default: the demo build)
  --compression METHOD   stored, deflate (default), bzip2, lzma, zstd or xz
  --zip64 auto|always    write ZIP64 records only where needed (default) or everywhere
  --fault ENDPOINT=JSON  a switch for login, latest or download, e.g.
                         --fault 'download={"cut_after":1000}'  (repeatable)
  --log FILE             append each request as one JSON line (created owner-only; it holds the
                         sign-in passwords and tokens the clients sent)
  --enable-control       serve /__control for loopback peers: GET shows the settings, POST applies
                         a JSON settings update (plus "revoke_tokens", "clear_requests"),
                         GET /__control/requests lists the logged requests
)";

// Gives the exit status for main to return: 2 for a failed start, against 0 for --help and for a
// normal end.
int fail(std::string const& text) {
    std::cerr << "launcher-devserver: " << text << "\n";
    return 2;
}

// Leaves port untouched on failure. Signs, spaces and hex forms are refused by the digit test.
bool parse_port(std::string_view text, std::uint16_t& port) {
    // stoul throws on empty or oversized text, so both are turned away first; five digits reach
    // 99999 at the highest, which the range test below then catches.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    auto const value = std::stoul(std::string{text});
    if (value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

// Flags take effect from left to right, so "--port 9000 --config FILE" ends with the port of the
// file if it names one. Accounts are different: they are gathered and applied after the loop.
int main(int argc, char** argv) {
    using nlohmann::json;
    devserver::Settings settings;
    settings.accounts = devserver::demo_accounts();
    settings.version = "1.0.0";
    settings.build_dir = DEVSERVER_DEMO_BUILD_DIR;
    devserver::ServerOptions options;
    // A signal then makes run() return, so main leaves through the destructors, which remove the
    // temporary archive folder.
    options.stop_on_signals = true;

    std::vector<std::string_view> const args(argv + 1, argv + argc);
    std::vector<devserver::Account> flag_accounts;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const flag = args[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (flag == "--enable-control") {
            options.control = true;
            continue;
        }
        // Flags without a value are handled above, so whatever arrives here needs a following
        // argument. An unknown flag in last place is therefore reported here and not at the end of
        // the chain.
        if (i + 1 >= args.size())
            return fail("unknown flag or missing value: " + std::string{flag} + " (see --help)");
        // Consumes the value too, even one that looks like a flag, so the loop continues with the
        // argument after it.
        std::string const value{args[++i]};
        json update = json::object();
        if (flag == "--config") {
            std::ifstream in{value, std::ios::binary};
            if (!in)
                return fail("cannot read the configuration " + value);
            std::string const text{std::istreambuf_iterator<char>{in}, {}};
            // With exceptions turned off, a syntax error comes back as a discarded value, tested
            // next.
            update = json::parse(text, nullptr, false);
            if (update.is_discarded() || !update.is_object())
                return fail("the configuration " + value + " is not a JSON object");
            if (auto const port = update.find("port"); port != update.end()) {
                // A negative number or one with a fraction is not an unsigned JSON number, so -1
                // and 8080.5 fail the type test before the value is read.
                if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535)
                    return fail("`port` must be a port number");
                options.port = port->get<std::uint16_t>();
            }
            if (auto const log = update.find("log"); log != update.end()) {
                if (!log->is_string())
                    return fail("`log` must be a file path");
                options.log_file = log->get<std::string>();
            }
            if (auto const control = update.find("control"); control != update.end()) {
                if (!control->is_boolean())
                    return fail("`control` must be true or false");
                options.control = control->get<bool>();
            }
            // The update still contains the three keys read above, so their names go along with
            // it.
            auto applied = devserver::apply_settings(settings, update, {"port", "log", "control"});
            if (!applied)
                return fail(value + ": " + applied.error());
            continue;
        }
        if (flag == "--port") {
            if (!parse_port(value, options.port))
                return fail("--port needs a number from 0 to 65535");
            continue;
        }
        if (flag == "--log") {
            options.log_file = value;
            continue;
        }
        if (flag == "--account") {
            // The first colon ends the user part, so a password may contain colons but a name may
            // not: "ann,mail:a:b" gives user ann, email mail and password a:b. Without a comma the
            // email is empty.
            auto const colon = value.find(':');
            if (colon == std::string::npos || colon == 0)
                return fail("--account needs USER[,EMAIL]:PASSWORD");
            auto const who = value.substr(0, colon);
            auto const comma = who.find(',');
            flag_accounts.push_back({who.substr(0, comma), comma == std::string::npos ? "" : who.substr(comma + 1),
                                     value.substr(colon + 1)});
            continue;
        }
        if (flag == "--game-version")
            update["version"] = value;
        else if (flag == "--build")
            update["build_dir"] = value;
        else if (flag == "--compression")
            update["compression"] = value;
        else if (flag == "--zip64")
            update["zip64"] = value;
        else if (flag == "--fault") {
            auto const equals = value.find('=');
            // The first '=' splits the value, so the JSON may contain more of them. Without one,
            // equals + 1 would wrap to 0 and parse the whole value, hence the null and the second
            // test below.
            json const fault =
                equals == std::string::npos ? json{} : json::parse(value.substr(equals + 1), nullptr, false);
            if (fault.is_discarded() || equals == std::string::npos)
                return fail("--fault needs ENDPOINT=JSON");
            // The nested braces make an object with one member: download={"cut_after":1000}
            // becomes {"faults":{"download":{"cut_after":1000}}}.
            update["faults"] = json{{value.substr(0, equals), fault}};
        } else
            return fail("unknown flag " + std::string{flag} + " (see --help)");
        auto applied = devserver::apply_settings(settings, update);
        if (!applied)
            return fail(std::string{flag} + ": " + applied.error());
    }
    // Done after the loop so that several --account flags add up, and so that they replace the
    // accounts of a --config wherever it stood on the command line.
    if (!flag_accounts.empty())
        settings.accounts = std::move(flag_accounts);

    // create already listens, so a client that connects between the printed line and run() waits
    // in the backlog instead of being refused.
    auto server = devserver::Server::create(std::move(settings), options);
    if (!server)
        return fail(server.error());
    // Tests and scripts read this line to learn the port; it must reach them before any request.
    std::cout << "listening on 127.0.0.1:" << (*server)->port() << std::endl;
    (*server)->run();
    return 0;
}
