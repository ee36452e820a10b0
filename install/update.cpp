#include "install/update.h"

#include "api_client/api_client.h"
#include "common/json.h"
#include "install/install_folder.h"
#include "install/zip/extract.h"
#include "layout/layout.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/locks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace install {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Whether the temporary folder's disk can take a body of the declared length, counting the space
// the archive of an earlier run gives back when it is emptied. An undeclared length is checked
// by the writes themselves.
Result<void> check_archive_space(std::filesystem::path const& temp_folder, std::filesystem::path const& archive_path,
                                 std::uint64_t declared) {
    if (declared == 0)
        return {};
    auto space = platform::disk_space(temp_folder);
    if (!space)
        return Error{std::move(space).error()};
    std::error_code error;
    std::uint64_t const earlier = std::filesystem::file_size(archive_path, error);
    std::uint64_t const available = space->available + (error ? 0 : earlier);
    if (declared > available)
        return platform::disk_full_error();
    return {};
}

std::string progress_payload(std::uint64_t downloaded, std::uint64_t total) {
    return common::json::ObjectWriter{}.add("downloaded", downloaded).add("total", total).finish();
}

// Results come back through `result`: co_spawn, which runs the two steps side by side, hands
// back values only of default-constructible types, and Result is not one.
// The chunk's event goes out as soon as its write has finished, without waiting for the read
// that runs beside it, so the page never lags behind a stalled server.
common::Task<void> write_chunk(common::AppHandle const& app, common::Runtime& runtime, platform::File& archive,
                               std::vector<std::byte> const& bytes, std::uint64_t& downloaded, std::uint64_t total,
                               std::optional<Result<void>>& result) {
    auto job = [&archive, &bytes] { return archive.write_all(std::span<std::byte const>{bytes}); };
    result.emplace(co_await runtime.run_blocking(std::move(job)));
    if (!*result)
        co_return;
    downloaded += bytes.size();
    // A failed progress event must not stop the installation.
    (void)app.emit(DOWNLOAD_PROGRESS_EVENT, progress_payload(downloaded, total));
}

// An archive that could not be written whole is of no use, and on a full disk it is what fills
// it: it goes at once rather than at the next run.
common::Task<void> discard_archive(common::Runtime& runtime, platform::File& archive,
                                   std::filesystem::path const& archive_path) {
    auto job = [&archive, &archive_path] {
        if (archive.is_open())
            (void)archive.close();
        return platform::remove_file(archive_path);
    };
    (void)co_await runtime.run_blocking(std::move(job));
}

common::Task<void> read_chunk(api_client::DownloadReply& reply, std::vector<std::byte> spare,
                              std::optional<Result<std::vector<std::byte>>>& result) {
    result.emplace(co_await reply.next_chunk(std::move(spare)));
}

} // namespace

std::string to_json(UpdateStatus const& status) {
    return common::json::ObjectWriter{}.add("version", status.version).add("up_to_date", status.up_to_date).finish();
}

common::Task<Result<UpdateStatus>> check_update(common::AppHandle const& app, api_client::Server server,
                                                std::string access_token) {
    // The server is asked first, so an unreachable server or a refused token leaves the disk alone.
    auto latest = co_await api_client::request_latest_version(std::move(server), std::move(access_token));
    if (!latest)
        co_return Error{std::move(latest).error()};
    auto folder = layout::install_folder(app);
    if (!folder)
        co_return Error{std::move(folder).error()};
    // Byte for byte: a trailing space, another letter case or a newer installed build all count
    // as not current, so the page installs exactly what the server offers.
    auto const installed = read_installed_version(*folder);
    bool const up_to_date = installed.has_value() && *installed == latest->version;
    co_return UpdateStatus{std::move(latest->version), up_to_date};
}

common::Task<Result<void>> download_and_install(common::AppHandle const& app, common::Runtime& runtime,
                                                api_client::Server server, std::string access_token) {
    auto folder = layout::install_folder(app);
    if (!folder)
        co_return Error{std::move(folder).error()};

    // This is the version recorded at the end, whatever an earlier check reported.
    auto latest = co_await api_client::request_latest_version(server, access_token);
    if (!latest)
        co_return Error{std::move(latest).error()};

    // A per-user folder only its owner can enter: the archive's fixed name in a shared temporary
    // folder would let another user plant a link there or swap the archive before it is unpacked.
    auto temp_folder = platform::private_temp_folder();
    if (!temp_folder)
        co_return Error{std::move(temp_folder).error()};
    std::filesystem::path const archive_path = *temp_folder / layout::UPDATE_ARCHIVE_FILE;

    // Two installations at once (a second launcher, or a second call after the page reloaded)
    // would write the one archive together and unpack each other's half-written bytes; the one
    // that comes second is refused before it sends its request. The lock goes with this task.
    auto lock = platform::FileLock::try_lock(*temp_folder / layout::UPDATE_LOCK_FILE);
    if (!lock)
        co_return Error{std::move(lock).error()};
    if (!*lock)
        co_return Error{std::string{INSTALLATION_UNDER_WAY}};

    auto reply = co_await api_client::request_download(std::move(server), std::move(access_token));
    if (!reply)
        co_return Error{std::move(reply).error()};
    std::uint64_t const total = reply->content_length().value_or(0);
    std::uint64_t downloaded = 0;

    if (auto fits = check_archive_space(*temp_folder, archive_path, total); !fits)
        co_return Error{std::move(fits).error()};

    // The archive is created only now that the reply's head is good, and never through a link.
    // Jobs are named before they are awaited: g++ 12 destroys a capturing lambda made inside a
    // co_await expression twice.
    auto create_job = [archive_path] {
        return platform::File::create_for_writing(archive_path, platform::Access::Default,
                                                  platform::Links::DoNotFollow);
    };
    auto file = co_await runtime.run_blocking(std::move(create_job));
    if (!file)
        co_return Error{std::move(file).error()};

    // While one chunk is written on the blocking pool, the next one is read from the network.
    // Writes stay one at a time and in body order, and at most one further chunk waits in
    // memory: the client takes nothing more from the connection until it is asked again, so a
    // slow disk still slows the download instead of piling chunks up.
    // The two chunk buffers take turns: the one just written is filled with the chunk after next.
    auto chunk = co_await reply->next_chunk();
    std::vector<std::byte> spare;
    for (;;) {
        if (!chunk)
            co_return Error{std::move(chunk).error()};
        if (chunk->empty())
            break;
        std::optional<Result<void>> written;
        std::optional<Result<std::vector<std::byte>>> next;
        auto write_step = write_chunk(app, runtime, *file, *chunk, downloaded, total, written);
        auto read_step = read_chunk(*reply, std::move(spare), next);
        co_await (std::move(write_step) && std::move(read_step));
        if (!*written) {
            co_await discard_archive(runtime, *file, archive_path);
            co_return Error{std::move(*written).error()};
        }
        spare = std::move(*chunk);
        chunk = std::move(*next);
    }

    auto close_job = [&archive = *file] { return archive.close(); };
    auto closed = co_await runtime.run_blocking(std::move(close_job));
    if (!closed) {
        co_await discard_archive(runtime, *file, archive_path);
        co_return Error{std::move(closed).error()};
    }

    auto extract_job = [archive_path, install_folder = *folder] {
        return zip::extract_archive(archive_path, install_folder);
    };
    auto extracted = co_await runtime.run_blocking(std::move(extract_job));
    if (!extracted)
        co_return Error{std::move(extracted).error()};

    // A stale archive costs only disk space, and the next run empties it anyway.
    (void)platform::remove_file(archive_path);

    co_return write_installed_version(*folder, latest->version);
}

} // namespace install
