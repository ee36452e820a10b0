/*
 * Turns JSON into server settings and prints settings back as JSON. apply_settings is the way in
 * for an update: it walks the members, hands the account list to parse_accounts and each
 * endpoint's fault to parse_fault, and these lean on the small readers for counts, delays, stop
 * modes and hex. The first bad value ends the walk, and its Error is passed up as a return value
 * that names the member. An update touches the caller's Settings only once every member has been
 * accepted. describe goes the other way and builds a summary of the current state, using the same
 * endpoint names that updates are keyed by.
 */
#include "devserver/settings.h"

#include "common/ascii.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace devserver {
namespace {

using nlohmann::json;

struct EndpointName {
    Endpoint endpoint;
    std::string_view name;
};
// Serves both lookups below, so a name and its endpoint can't drift apart. A new Endpoint needs a
// row here and a larger array size; without the row, endpoint_from_name refuses its name and
// endpoint_name answers "unknown".
constexpr std::array<EndpointName, 3> ENDPOINT_NAMES{
    {{Endpoint::Login, "login"}, {Endpoint::Latest, "latest"}, {Endpoint::Download, "download"}}};

// Builds the message shared by the type and range checks; member "times" with expected "a positive
// integer" gives: `times` must be a positive integer.
Error invalid(std::string_view member, std::string_view expected) {
    // Appended piece by piece: g++ 12 at -O3 misreads `"literal" + std::string` as an overlapping
    // memcpy (a false -Wrestrict, GCC bug 105329).
    std::string text = "`";
    text.append(member).append("` must be ").append(expected);
    return Error{std::move(text)};
}

// nlohmann stores a parsed 5 as unsigned, -1 as signed and 5.0 as a float, so this one test
// refuses negatives and fractions. A json built in C++ from a signed int is refused too, even when
// its value is positive.
Result<std::uint64_t> read_count(json const& value, std::string_view member) {
    if (!value.is_number_unsigned())
        return invalid(member, "a non-negative integer");
    return value.get<std::uint64_t>();
}

Result<std::chrono::milliseconds> read_milliseconds(json const& value, std::string_view member) {
    auto count = read_count(value, member);
    if (!count)
        return Error{std::move(count).error()};
    // The limit is inclusive, and testing it before the cast guarantees that the count fits the
    // signed type behind milliseconds.
    if (*count > 3'600'000)
        return invalid(member, "at most 3600000 (one hour)");
    return std::chrono::milliseconds{static_cast<std::chrono::milliseconds::rep>(*count)};
}

// Comparing a json value with a string literal is simply false for a number, null or object, so no
// type check is needed before the two tests.
Result<Stop> read_stop(json const& value, std::string_view member) {
    if (value == "close")
        return Stop::Close;
    if (value == "stall")
        return Stop::Stall;
    return invalid(member, "\"close\" or \"stall\"");
}

// Decodes two digits into one byte: "4a6F" becomes the bytes 0x4A and 0x6F. An odd length clears
// ok and skips the loop, while a bad digit counts as 0, clears ok and ends the loop after that
// pair. The returned string may then hold a partial result, so a caller must look at ok first.
// Empty text is valid and gives no bytes.
std::string hex_decode(std::string_view text, bool& ok) {
    std::string out;
    ok = text.size() % 2 == 0;
    auto digit = [&](char c) -> unsigned {
        auto const value = common::ascii::hex_digit_value(c);
        ok = ok && value.has_value();
        return value.value_or(0);
    };
    for (std::size_t i = 0; ok && i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
    return out;
}

// Returns the complete new list, which apply_settings puts in place of the old one; an empty array
// therefore leaves no accounts. Duplicate accounts are not looked for.
Result<std::vector<Account>> parse_accounts(json const& value) {
    if (!value.is_array())
        return invalid("accounts", "an array of {\"username\", \"email\", \"password\"} objects");
    std::vector<Account> accounts;
    for (auto const& item : value) {
        if (!item.is_object())
            return invalid("accounts", "an array of {\"username\", \"email\", \"password\"} objects");
        Account account;
        for (auto const& [key, member] : item.items()) {
            if (!member.is_string())
                return invalid("accounts[]." + key, "a string");
            if (key == "username")
                account.username = member.get<std::string>();
            else if (key == "email")
                account.email = member.get<std::string>();
            else if (key == "password")
                account.password = member.get<std::string>();
            else
                return Error{"unknown account member `" + key + "`"};
        }
        // Checked after the loop because members may come in any order. One of the two names is
        // enough, and a password may be left out.
        if (account.username.empty() && account.email.empty())
            return Error{"an account needs a `username` or an `email`"};
        accounts.push_back(std::move(account));
    }
    return accounts;
}

} // namespace

// The match is exact and case-sensitive: "login" is found, "Login" gives nullopt.
std::optional<Endpoint> endpoint_from_name(std::string_view name) {
    for (auto const& entry : ENDPOINT_NAMES)
        if (entry.name == name)
            return entry.endpoint;
    return std::nullopt;
}

// The view points at a string literal, so it stays valid for the whole run of the program.
std::string_view endpoint_name(Endpoint endpoint) {
    for (auto const& entry : ENDPOINT_NAMES)
        if (entry.endpoint == endpoint)
            return entry.name;
    return "unknown";
}

std::vector<Account> demo_accounts() {
    return {Account{"player", "player@example.com", "ember"}};
}

// Starts from a default Fault and overwrites only the members present, so an empty object is
// accepted and means all defaults. An unknown member is an error rather than ignored, which makes
// a misspelt switch show up at once.
Result<Fault> parse_fault(json const& value) {
    if (!value.is_object())
        return Error{"a fault must be a JSON object"};
    Fault fault;
    for (auto const& [key, member] : value.items()) {
        if (key == "status") {
            // The range is tested on the wide type before narrowing to int; otherwise 4294967496
            // could wrap to 200 and pass. Unsigned values too large for long long turn negative
            // and fail the lower bound.
            if (!member.is_number_integer() || member.get<long long>() < 100 || member.get<long long>() > 999)
                return invalid(key, "a status code from 100 to 999");
            fault.status = member.get<int>();
        } else if (key == "body") {
            if (!member.is_string())
                return invalid(key, "a string");
            fault.body = member.get<std::string>();
        } else if (key == "body_hex") {
            // Here ok first records the type check and is then overwritten by hex_decode, so one
            // error covers both a non-string and bad digits. nlohmann's default object iterates in
            // key order, so when both are given, body_hex comes after body and replaces it.
            bool ok = member.is_string();
            if (ok)
                fault.body = hex_decode(member.get<std::string>(), ok);
            if (!ok)
                return invalid(key, "a string of hexadecimal byte pairs");
        } else if (key == "content_type") {
            // An explicit null clears the content type, whereas leaving the member out keeps the
            // default of Fault.
            if (member.is_null())
                fault.content_type.reset();
            else if (member.is_string())
                fault.content_type = member.get<std::string>();
            else
                return invalid(key, "a string or null");
        } else if (key == "headers") {
            if (!member.is_array())
                return invalid(key, "an array of [name, value] pairs");
            for (auto const& pair : member) {
                // The size test has to come before pair[0] and pair[1], since indexing a const
                // json array past its end is undefined behaviour.
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                    return invalid(key, "an array of [name, value] pairs");
                auto name = pair[0].get<std::string>();
                auto field_value = pair[1].get<std::string>();
                // A line break would let a switch inject whole header lines or a body; refuse it.
                if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
                    field_value.find_first_of("\r\n") != std::string::npos)
                    return invalid(key, "pairs without line breaks and with a name without a colon");
                fault.headers.push_back({std::move(name), std::move(field_value)});
            }
        } else if (key == "length") {
            if (member == "declared")
                fault.length = BodyLength::Declared;
            else if (member == "none")
                fault.length = BodyLength::None;
            else if (member == "chunked")
                fault.length = BodyLength::Chunked;
            else
                return invalid(key, "\"declared\", \"none\" or \"chunked\"");
        } else if (key == "before_head") {
            auto stop = read_stop(member, key);
            if (!stop)
                return Error{std::move(stop).error()};
            fault.before_head = *stop;
        } else if (key == "cut_after") {
            // Zero is accepted here, unlike for chunks and times.
            auto count = read_count(member, key);
            if (!count)
                return Error{std::move(count).error()};
            fault.cut_after = *count;
        } else if (key == "cut") {
            auto stop = read_stop(member, key);
            if (!stop)
                return Error{std::move(stop).error()};
            fault.cut = *stop;
        } else if (key == "head_delay_ms" || key == "delay_ms") {
            // Both delays share the same parsing and one-hour limit; the conditional below yields
            // a reference to the field that the key selects.
            auto delay = read_milliseconds(member, key);
            if (!delay)
                return Error{std::move(delay).error()};
            (key == "delay_ms" ? fault.delay : fault.head_delay) = *delay;
        } else if (key == "chunks") {
            if (!member.is_array() || member.empty())
                return invalid(key, "a non-empty array of positive sizes");
            for (auto const& size : member) {
                // The type test comes first because get throws on a value that is not a number.
                // The upper bound, 64 * 1024 * 1024 = 67108864, is itself allowed, and the order
                // of the sizes is kept.
                if (!size.is_number_unsigned() || size.get<std::uint64_t>() == 0 ||
                    size.get<std::uint64_t>() > 64 * 1024 * 1024)
                    return invalid(key, "a non-empty array of sizes from 1 to 67108864");
                fault.chunks.push_back(size.get<std::size_t>());
            }
        } else if (key == "times") {
            // Without the upper bound the narrowing get would wrap: with a 32-bit unsigned,
            // 4294967296 would be stored as 0, a value the check before it refuses.
            if (!member.is_number_unsigned() || member.get<std::uint64_t>() == 0 ||
                member.get<std::uint64_t>() > std::numeric_limits<unsigned>::max())
                return invalid(key, "a positive integer");
            fault.times = member.get<unsigned>();
        } else {
            return Error{"unknown fault member `" + key + "`"};
        }
    }
    return fault;
}

// Members that are absent keep their current value. The names in extra_members are accepted but
// ignored, which lets a caller send its own members in the same object and handle them itself.
Result<void> apply_settings(Settings& settings, json const& update,
                            std::vector<std::string_view> const& extra_members) {
    if (!update.is_object())
        return Error{"settings must be a JSON object"};
    // Work on a copy so that a refused update changes nothing.
    Settings next = settings;
    for (auto const& [key, member] : update.items()) {
        if (key == "accounts") {
            auto accounts = parse_accounts(member);
            if (!accounts)
                return Error{std::move(accounts).error()};
            next.accounts = std::move(*accounts);
        } else if (key == "version") {
            if (!member.is_string())
                return invalid(key, "a string");
            next.version = member.get<std::string>();
        } else if (key == "build_dir") {
            // Only an empty path is refused; whether the folder exists is not checked here.
            if (!member.is_string() || member.get<std::string>().empty())
                return invalid(key, "a folder path");
            next.build_dir = member.get<std::string>();
        } else if (key == "compression") {
            // A value of the wrong type becomes nullopt just like an unknown name, so both end in
            // the same message.
            auto const method = member.is_string() ? zip::method_from_name(member.get<std::string>()) : std::nullopt;
            if (!method)
                return invalid(key, "one of stored, deflate, bzip2, lzma, zstd, xz");
            next.archive.method = *method;
        } else if (key == "zip64") {
            auto const zip64 = member.is_string() ? zip::zip64_from_name(member.get<std::string>()) : std::nullopt;
            if (!zip64)
                return invalid(key, "\"auto\" or \"always\"");
            next.archive.zip64 = *zip64;
        } else if (key == "faults") {
            // Faults are merged by endpoint, unlike accounts: {"login": null} removes the login
            // fault and leaves those of latest and download alone, and an empty object changes
            // nothing.
            if (!member.is_object())
                return invalid(key, "an object keyed by login, latest or download");
            for (auto const& [name, fault_value] : member.items()) {
                auto const endpoint = endpoint_from_name(name);
                if (!endpoint)
                    return Error{"unknown endpoint `" + name + "` (login, latest or download)"};
                if (fault_value.is_null()) {
                    next.faults.erase(*endpoint);
                    continue;
                }
                auto fault = parse_fault(fault_value);
                if (!fault)
                    return Error{"fault `" + name + "`: " + std::move(fault).error()};
                // The endpoint's previous fault is replaced as a whole, so switches set by an
                // earlier update do not carry over.
                next.faults[*endpoint] = std::move(*fault);
            }
        } else if (std::find(extra_members.begin(), extra_members.end(), key) == extra_members.end()) {
            return Error{"unknown setting `" + key + "`"};
        }
    }
    // The only write to the caller's settings; each error return above leaves before it.
    settings = std::move(next);
    return {};
}

// The result is a report, not an update to feed back: a listed fault carries body_bytes, which
// parse_fault refuses as unknown.
json describe(Settings const& settings) {
    // Starting from array() and object() makes empty collections print as [] and {}; a default
    // json would print as null.
    json accounts = json::array();
    for (auto const& account : settings.accounts)
        accounts.push_back({{"username", account.username}, {"email", account.email}, {"password", account.password}});
    json faults = json::object();
    for (auto const& [endpoint, fault] : settings.faults) {
        json item = json::object();
        if (fault.status)
            item["status"] = *fault.status;
        // Reports the size instead of the content, because body_hex can produce bytes that are not
        // UTF-8 and nlohmann's dump throws on such strings by default.
        item["body_bytes"] = fault.body.size();
        item["content_type"] = fault.content_type ? json(*fault.content_type) : json(nullptr);
        item["length"] = fault.length == BodyLength::Declared ? "declared"
                         : fault.length == BodyLength::None   ? "none"
                                                              : "chunked";
        if (fault.before_head)
            item["before_head"] = *fault.before_head == Stop::Close ? "close" : "stall";
        // A cut mode can be set without cut_after, but it is listed only together with it.
        if (fault.cut_after) {
            item["cut_after"] = *fault.cut_after;
            item["cut"] = fault.cut == Stop::Close ? "close" : "stall";
        }
        if (!fault.chunks.empty())
            item["chunks"] = fault.chunks;
        item["delay_ms"] = fault.delay.count();
        item["head_delay_ms"] = fault.head_delay.count();
        if (fault.times)
            item["times"] = *fault.times;
        faults[std::string{endpoint_name(endpoint)}] = std::move(item);
    }
    return {{"accounts", std::move(accounts)},
            {"version", settings.version},
            {"build_dir", settings.build_dir.string()},
            {"compression", zip::method_name(settings.archive.method)},
            {"zip64", zip::zip64_name(settings.archive.zip64)},
            {"faults", std::move(faults)}};
}

} // namespace devserver
