#pragma once

#include "api_client/server.h"
#include "common/result.h"
#include "common/runtime.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The launcher's only link to the launcher server: three requests, one status rule, one way of
// turning a refused reply into text, and fixed texts for transfer failures. No state survives a
// call: every request has its own client and connection.
namespace api_client {

struct LoginResponse {
    std::string access;
    std::string refresh;
};

struct LatestVersionResponse {
    std::string version;
};

// An open download reply (status 200 to 299, head received, body not yet read).
class DownloadReply {
public:
    class Transfer;
    explicit DownloadReply(std::unique_ptr<Transfer> transfer);
    DownloadReply(DownloadReply&&) noexcept;
    DownloadReply& operator=(DownloadReply&&) noexcept;
    ~DownloadReply();

    // The body length the reply declares (Content-Length), when it declares one.
    std::optional<std::uint64_t> content_length() const;

    // The next piece of the body as the HTTP client delivers it; an empty vector once the body
    // has ended. A read failure answers the client's error text. `spare` may hand back an
    // earlier piece that is done with: later pieces are gathered into its memory, which spares
    // a fresh allocation of up to a megabyte per piece, and the page faults of touching it.
    common::Task<Result<std::vector<std::byte>>> next_chunk(std::vector<std::byte> spare = {});

private:
    std::unique_ptr<Transfer> m_transfer;
};

// Each request goes to `server`'s base address followed by its own path and query.
common::Task<Result<LoginResponse>> request_login(Server server, std::string username_or_email, std::string password);
common::Task<Result<LatestVersionResponse>> request_latest_version(Server server, std::string access_token);
common::Task<Result<DownloadReply>> request_download(Server server, std::string access_token);

// "server returned {status} {reason}: {body text}" for a reply outside 200 to 299, the body
// decoded by the charset of `content_type` (WHATWG labels; a BOM overrides; malformed bytes
// become U+FFFD).
std::string server_error_text(long status, std::optional<std::string_view> content_type, std::string_view body);

} // namespace api_client
