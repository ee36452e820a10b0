#include "install/update.h"

#include "api_client/api_client.h"
#include "common/json.h"
#include "install/install_folder.h"
#include "install/zip/extract.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

namespace install {

namespace {

constexpr std::string_view ARCHIVE_FILE_NAME = "mistvale-update.zip";

std::string progress_payload(std::uint64_t downloaded, std::uint64_t total) {
    return common::json::ObjectWriter{}.add("downloaded", downloaded).add("total", total).finish();
}

} // namespace

std::string to_json(UpdateStatus const& status) {
    return common::json::ObjectWriter{}.add("version", status.version).add("up_to_date", status.up_to_date).finish();
}

common::Task<Result<UpdateStatus>> check_update(common::AppHandle const& app, std::string access_token) {
    co_return co_await check_update(app, std::move(access_token), std::string{api_client::API_BASE_URL});
}

common::Task<Result<void>> download_and_install(common::AppHandle const& app, common::Runtime& runtime,
                                                std::string access_token) {
    co_return co_await download_and_install(app, runtime, std::move(access_token),
                                            std::string{api_client::API_BASE_URL});
}

common::Task<Result<UpdateStatus>> check_update(common::AppHandle const& app, std::string access_token,
                                                std::string base_url) {
    // The server is asked first, so an unreachable server or a refused token leaves the disk alone.
    auto latest = co_await api_client::request_latest_version(std::move(base_url), std::move(access_token));
    if (!latest)
        co_return Error{std::move(latest).error()};
    auto folder = game_dir(app);
    if (!folder)
        co_return Error{std::move(folder).error()};
    // Byte for byte: a trailing space, another letter case or a newer installed build all count
    // as not current, so the page installs exactly what the server offers.
    auto const installed = read_installed_version(*folder);
    bool const up_to_date = installed.has_value() && *installed == latest->version;
    co_return UpdateStatus{std::move(latest->version), up_to_date};
}

common::Task<Result<void>> download_and_install(common::AppHandle const& app, common::Runtime& runtime,
                                                std::string access_token, std::string base_url) {
    auto folder = game_dir(app);
    if (!folder)
        co_return Error{std::move(folder).error()};

    // This is the version recorded at the end, whatever an earlier check reported.
    auto latest = co_await api_client::request_latest_version(base_url, access_token);
    if (!latest)
        co_return Error{std::move(latest).error()};

    // A per-user folder only its owner can enter: the archive's fixed name in a shared temporary
    // folder would let another user plant a link there or swap the archive before it is unpacked.
    auto temp_folder = platform::private_temp_folder();
    if (!temp_folder)
        co_return Error{std::move(temp_folder).error()};
    std::filesystem::path const archive_path = *temp_folder / ARCHIVE_FILE_NAME;

    auto reply = co_await api_client::request_download(std::move(base_url), std::move(access_token));
    if (!reply)
        co_return Error{std::move(reply).error()};
    std::uint64_t const total = reply->content_length().value_or(0);
    std::uint64_t downloaded = 0;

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

    for (;;) {
        auto chunk = co_await reply->next_chunk();
        if (!chunk)
            co_return Error{std::move(chunk).error()};
        if (chunk->empty())
            break;
        // One write at a time and in body order; the next chunk is only asked for once this one
        // is on disk, so a slow disk slows the download instead of piling chunks up in memory.
        auto write_job = [&archive = *file, &bytes = *chunk] {
            return archive.write_all(std::span<std::byte const>{bytes});
        };
        auto written = co_await runtime.run_blocking(std::move(write_job));
        if (!written)
            co_return Error{std::move(written).error()};
        downloaded += chunk->size();
        // A failed progress event must not stop the installation.
        (void)app.emit(DOWNLOAD_PROGRESS_EVENT, progress_payload(downloaded, total));
    }

    auto close_job = [&archive = *file] { return archive.close(); };
    auto closed = co_await runtime.run_blocking(std::move(close_job));
    if (!closed)
        co_return Error{std::move(closed).error()};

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
