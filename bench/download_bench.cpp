// Times download_and_install from a running launcher server, as the launcher runs it, and prints
// the wall time, the process's processor time, the number of progress events and what reached
// the page, and the process's resident memory.
//
//   download_bench BASE_URL ACCESS_TOKEN DATA_FOLDER listener|silent
//
// The events take the launcher's own road: the shell's bridge hands them to a main thread (this
// program's own, in place of the window's event loop), which builds the page's script. Only the
// web view is missing: the scripts are counted instead of run. With "listener" the bridge has a
// `download-progress` listener, registered by the call message the page sends to subscribe;
// "silent" has none, so the main thread drops every event.

#include "install/update.h"
#include "shell/bridge.h"
#include "shell/page_files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view INVOKE_KEY = "download-bench";
constexpr std::string_view DELIVERY = "E.deliver(";

long status_kib(std::string_view field) {
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval const& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The web view's part: scripts are counted, and the main thread sleeps until it is woken.
class BenchPage final : public shell::PageHost {
public:
    void evaluate_script(std::string const& script) override {
        ++m_evaluations;
        for (auto at = script.find(DELIVERY); at != std::string::npos; at = script.find(DELIVERY, at + 1))
            ++m_deliveries;
    }
    Result<void> open_url(std::string const&) override { return {}; }
    void wake_main_thread() override {
        std::lock_guard lock(m_wake_mutex);
        m_woken = true;
        m_wake.notify_one();
    }

    void wait_for_wake() {
        std::unique_lock lock(m_wake_mutex);
        m_wake.wait(lock, [&] { return m_woken; });
        m_woken = false;
    }
    unsigned long evaluations() const { return m_evaluations; }
    unsigned long deliveries() const { return m_deliveries; }

private:
    std::mutex m_wake_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    unsigned long m_evaluations = 0;
    unsigned long m_deliveries = 0;
};

// The bridge's handle, with the events counted on their way in.
class CountingApp final : public common::AppHandle {
public:
    explicit CountingApp(common::AppHandle const& app) : m_app(app) {}
    Result<std::filesystem::path> data_folder() const override { return m_app.data_folder(); }
    Result<void> emit(std::string_view event, std::string payload_json) const override {
        m_events.fetch_add(1, std::memory_order_relaxed);
        return m_app.emit(event, std::move(payload_json));
    }
    unsigned long events() const { return m_events.load(); }

private:
    common::AppHandle const& m_app;
    mutable std::atomic<unsigned long> m_events{0};
};

std::string listen_message() {
    return nlohmann::json{
        {"cmd", shell::EVENT_LISTEN},
        {"callback", 1},
        {"error", 2},
        {"payload", {{"event", install::DOWNLOAD_PROGRESS_EVENT}, {"target", {{"kind", "Any"}}}, {"handler", 3}}},
        {"invokeKey", INVOKE_KEY}}
        .dump();
}

// Wakes the main thread once more when the command has answered.
common::Task<std::optional<Result<void>>> wrapped(common::Task<Result<void>> task, BenchPage& page,
                                                  std::atomic<bool>& done) {
    auto result = co_await std::move(task);
    done.store(true);
    page.wake_main_thread();
    co_return std::move(result);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 || (std::string_view{argv[4]} != "listener" && std::string_view{argv[4]} != "silent")) {
        std::fprintf(stderr, "usage: %s BASE_URL ACCESS_TOKEN DATA_FOLDER listener|silent\n", argv[0]);
        return 2;
    }
    bool const listener = std::string_view{argv[4]} == "listener";
    std::filesystem::path const data_folder{argv[3]};

    common::Runtime runtime;
    BenchPage page;
    shell::Bridge bridge{
        std::string{INVOKE_KEY}, {}, runtime, [data_folder] { return Result<std::filesystem::path>{data_folder}; }};
    bridge.attach(page);
    bridge.page_committed(std::string{shell::ENTRY_URI});
    if (listener)
        bridge.receive_message(shell::ENTRY_URI, listen_message());
    CountingApp app{bridge.app()};

    long const idle_kib = status_kib("VmRSS:");
    double const start_cpu = cpu_seconds();
    auto const start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    auto future = boost::asio::co_spawn(
        runtime.executor(),
        wrapped(install::download_and_install(app, runtime, api_client::Server{argv[1]}, argv[2]), page, done),
        boost::asio::use_future);
    // The main thread: whatever the workers hand over runs here, as in the window's event loop.
    while (!done.load()) {
        page.wait_for_wake();
        bridge.run_posted_tasks();
    }
    auto result = std::move(*future.get());
    bridge.run_posted_tasks();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double const cpu = cpu_seconds() - start_cpu;
    long const peak_kib = status_kib("VmHWM:");
    if (!result) {
        std::fprintf(stderr, "download_and_install failed: %s\n", result.error().c_str());
        return 1;
    }
    std::printf("seconds=%.3f cpu_seconds=%.3f events=%lu delivered=%lu evaluations=%lu idle_rss_kib=%ld "
                "peak_rss_kib=%ld\n",
                seconds, cpu, app.events(), page.deliveries(), page.evaluations(), idle_kib, peak_kib);
    return 0;
}
