// Times download_and_install from a running launcher server, as the launcher runs it, and prints
// the wall time, the number of progress events and the process's resident memory.
//
//   download_bench BASE_URL ACCESS_TOKEN DATA_FOLDER listener|silent
//
// "listener" gives every event the work a subscribed page causes on the native side (the payload
// parsed back and re-wrapped as a bridge message); "silent" only counts it.

#include "install/update.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

long status_kib(std::string_view field) {
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

class BenchApp final : public common::AppHandle {
public:
    BenchApp(std::filesystem::path data_folder, bool listener)
        : m_data_folder(std::move(data_folder)), m_listener(listener) {}
    Result<std::filesystem::path> data_folder() const override { return m_data_folder; }
    Result<void> emit(std::string_view event, std::string payload_json) const override {
        m_events.fetch_add(1, std::memory_order_relaxed);
        if (m_listener) {
            // What a listener costs natively: the message handed to the page is built from the
            // event name and payload, and the payload's numbers are read back.
            std::string message = "window.__bridge_event(\"";
            message += event;
            message += "\",";
            message += payload_json;
            message += ")";
            unsigned long long downloaded = 0, total = 0;
            if (std::sscanf(payload_json.c_str(), "{\"downloaded\":%llu,\"total\":%llu}", &downloaded, &total) == 2)
                m_last.store(downloaded + total + message.size(), std::memory_order_relaxed);
        }
        return {};
    }
    unsigned long events() const { return m_events.load(); }

private:
    std::filesystem::path m_data_folder;
    bool m_listener;
    mutable std::atomic<unsigned long> m_events{0};
    mutable std::atomic<unsigned long long> m_last{0};
};

common::Task<std::optional<Result<void>>> wrapped(common::Task<Result<void>> task) {
    co_return co_await std::move(task);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s BASE_URL ACCESS_TOKEN DATA_FOLDER listener|silent\n", argv[0]);
        return 2;
    }
    BenchApp app{argv[3], std::string_view{argv[4]} == "listener"};
    common::Runtime runtime;
    long const idle_kib = status_kib("VmRSS:");
    auto const start = std::chrono::steady_clock::now();
    auto future = boost::asio::co_spawn(
        runtime.executor(), wrapped(install::download_and_install(app, runtime, api_client::Server{argv[1]}, argv[2])),
        boost::asio::use_future);
    auto result = std::move(*future.get());
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long const peak_kib = status_kib("VmHWM:");
    if (!result) {
        std::fprintf(stderr, "download_and_install failed: %s\n", result.error().c_str());
        return 1;
    }
    std::printf("seconds=%.3f events=%lu idle_rss_kib=%ld peak_rss_kib=%ld\n", seconds, app.events(), idle_kib,
                peak_kib);
    return 0;
}
