/*
 * Defines the command bodies that page calls end in, and the table through which dispatch finds
 * them by name. Bodies marked for the main thread run to completion inside dispatch and borrow its
 * context and arguments. Those marked for the runtime are coroutines that wait on network-side
 * subsystems and answer later through a posted reply. A decoding failure ends a body before its
 * subsystem is called.
 */
#include "shell/commands.h"

#include "account/login.h"
#include "account/session.h"
#include "common/auth_tokens.h"
#include "install/update.h"
#include "launch/launch.h"
#include "shell/arguments.h"

#include <string>
#include <utility>

// One handler per command, named after it. Each decodes its arguments in the order of the table
// (the application handle, where there is one, needs no decoding), runs the owning subsystem and
// turns its result into the reply: the success value as JSON, or the error text unchanged.
namespace shell {

namespace {

constexpr std::string_view NULL_JSON = "null";

// Gives commands without a value their reply: success becomes the four-character JSON text null,
// since a reply must hold JSON even when there is nothing to report.
Reply null_or_error(Result<void> result) {
    if (!result)
        return Error{std::move(result).error()};
    return std::string{NULL_JSON};
}

// Context and arguments are taken by value so that they live in the coroutine's own frame;
// references could dangle once the task suspends.
common::Task<Reply> login(CommandContext context, nlohmann::json arguments) {
    auto username = decode_string(arguments, "login", "username");
    if (!username)
        co_return Error{std::move(username).error()};
    auto password = decode_string(arguments, "login", "password");
    if (!password)
        co_return Error{std::move(password).error()};
    auto tokens = co_await account::login(std::move(context.server), std::move(*username), std::move(*password));
    if (!tokens)
        co_return Error{std::move(tokens).error()};
    co_return common::to_json(*tokens);
}

// Having no session to return is a success answered with null, so this body never produces an
// error reply itself.
Reply load_saved_session(CommandContext const& context, nlohmann::json const&) {
    auto const tokens = account::load_saved_session(context.app);
    if (!tokens)
        return std::string{NULL_JSON};
    return common::to_json(*tokens);
}

Reply save_saved_session(CommandContext const& context, nlohmann::json const& arguments) {
    auto tokens = decode_auth_tokens(arguments, "save_saved_session", "tokens");
    if (!tokens)
        return Error{std::move(tokens).error()};
    return null_or_error(account::save_saved_session(context.app, *tokens));
}

Reply sign_out(CommandContext const& context, nlohmann::json const&) {
    return null_or_error(account::sign_out(context.app));
}

common::Task<Reply> check_update(CommandContext context, nlohmann::json arguments) {
    auto access_token = decode_string(arguments, "check_update", "accessToken");
    if (!access_token)
        co_return Error{std::move(access_token).error()};
    auto status = co_await install::check_update(context.app, std::move(context.server), std::move(*access_token));
    if (!status)
        co_return Error{std::move(status).error()};
    co_return install::to_json(*status);
}

common::Task<Reply> download_and_install(CommandContext context, nlohmann::json arguments) {
    auto access_token = decode_string(arguments, "download_and_install", "accessToken");
    if (!access_token)
        co_return Error{std::move(access_token).error()};
    co_return null_or_error(co_await install::download_and_install(
        context.app, context.runtime, std::move(context.server), std::move(*access_token)));
}

// Occupies the main thread until the launch call returns, and the reply is sent only then.
Reply launch_game(CommandContext const& context, nlohmann::json const& arguments) {
    auto tokens = decode_auth_tokens(arguments, "launch_game", "tokens");
    if (!tokens)
        return Error{std::move(tokens).error()};
    return null_or_error(launch::launch_game(context.app, *tokens));
}

// Each row must fill the function pointer that matches its RunsOn value, because dispatch calls
// that pointer without checking it for null.
constexpr Command COMMANDS[] = {
    {"login", RunsOn::Runtime, nullptr, login},
    {"load_saved_session", RunsOn::MainThread, load_saved_session, nullptr},
    {"save_saved_session", RunsOn::MainThread, save_saved_session, nullptr},
    {"sign_out", RunsOn::MainThread, sign_out, nullptr},
    {"check_update", RunsOn::Runtime, nullptr, check_update},
    {"download_and_install", RunsOn::Runtime, nullptr, download_and_install},
    {"launch_game", RunsOn::MainThread, launch_game, nullptr},
};

} // namespace

// The span refers to an array of static lifetime, so a holder may keep it without copying the
// rows.
std::span<Command const> application_commands() {
    return COMMANDS;
}

} // namespace shell
