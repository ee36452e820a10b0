#include "account/session.h"

#include "layout/layout.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/protection.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace account {

namespace fs = std::filesystem;

namespace {

std::optional<common::AuthTokens> tokens_from(std::string_view text) {
    // The record reader refuses invalid UTF-8 and a byte-order mark before it parses anything.
    auto tokens = common::parse_auth_tokens(text);
    if (!tokens)
        return std::nullopt;
    return std::move(*tokens);
}

} // namespace

Result<fs::path> session_file_path(common::AppHandle const& app) {
    auto folder = app.data_folder();
    if (!folder)
        return Error{folder.error()};
    if (auto created = platform::create_directories(*folder); !created)
        return Error{created.error()};
    return *folder / layout::SAVED_SESSION_FILE;
}

std::optional<common::AuthTokens> load_saved_session(common::AppHandle const& app) {
    auto path = session_file_path(app);
    if (!path)
        return std::nullopt;
    auto bytes = platform::read_file(*path);
    if (!bytes)
        return std::nullopt;
    // A file written by hand (or by an older launcher) may hold the plain JSON form.
    if (auto plain = tokens_from(*bytes))
        return plain;
    auto unprotected =
        platform::unprotect_data(std::span{reinterpret_cast<std::uint8_t const*>(bytes->data()), bytes->size()});
    if (!unprotected)
        return std::nullopt;
    return tokens_from(std::string_view{reinterpret_cast<char const*>(unprotected->data()), unprotected->size()});
}

Result<void> save_saved_session(common::AppHandle const& app, common::AuthTokens const& tokens) {
    auto path = session_file_path(app);
    if (!path)
        return Error{path.error()};
    std::string const text = common::to_json(tokens);
    auto protected_bytes =
        platform::protect_data(std::span{reinterpret_cast<std::uint8_t const*>(text.data()), text.size()});
    if (!protected_bytes)
        return Error{protected_bytes.error()};
    // The file holds tokens, so other users may not even read its protected form; a plain file
    // left readable by someone else is narrowed when it is replaced here.
    return platform::write_file(
        *path, std::string_view{reinterpret_cast<char const*>(protected_bytes->data()), protected_bytes->size()},
        platform::Access::OwnerOnly);
}

Result<void> sign_out(common::AppHandle const& app) {
    auto path = session_file_path(app);
    if (!path)
        return Error{path.error()};
    // Whatever keeps the attributes from being read (no file, a dangling link, refused access)
    // means there is nothing this user can remove.
    if (!platform::query_attributes(*path))
        return {};
    return platform::remove_file(*path);
}

} // namespace account
