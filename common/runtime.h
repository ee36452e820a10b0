#pragma once

#include "common/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace common {

// A command task: a coroutine on the runtime's workers that waits without holding a thread.
template <class T> using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";

// The asynchronous runtime: worker threads that run command tasks, and a separate pool for
// blocking file work. Nothing is locked between commands. Destroying the runtime stops both
// pools and joins their threads; tasks still under way are abandoned.
class Runtime {
public:
    explicit Runtime(unsigned worker_threads = 2, unsigned blocking_threads = 2);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    boost::asio::any_io_executor executor() { return m_io.get_executor(); }
    boost::asio::thread_pool::executor_type blocking_executor() { return m_blocking.get_executor(); }

    // Starts an untracked task: nobody waits for it and it cannot be cancelled.
    void spawn(Task<void> task) { boost::asio::co_spawn(m_io, std::move(task), boost::asio::detached); }

    // Runs `job` (returning a Result) on the blocking pool and resumes the caller on its own
    // executor with the job's result. A job that ends by an exception answers
    // "background task failed".
    template <class Job> auto run_blocking(Job job) -> Task<std::invoke_result_t<Job>> {
        // co_spawn hands a value back only for default-constructible types, which Result is not,
        // so the job's result comes back through this frame, which waits for it.
        std::optional<std::invoke_result_t<Job>> result;
        try {
            co_await boost::asio::co_spawn(m_blocking, invoke_job(std::move(job), result), boost::asio::use_awaitable);
        } catch (...) {
            co_return Error{std::string{BACKGROUND_TASK_FAILED}};
        }
        if (!result)
            co_return Error{std::string{BACKGROUND_TASK_FAILED}};
        co_return std::move(*result);
    }

    // Stops the workers and the blocking pool and joins them; idempotent.
    void stop();

private:
    // The job lives in the coroutine frame, so it outlives the call that started it.
    template <class Job>
    static auto invoke_job(Job job, std::optional<std::invoke_result_t<Job>>& result) -> Task<void> {
        result.emplace(job());
        co_return;
    }

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work_guard;
    boost::asio::thread_pool m_blocking;
    std::vector<std::thread> m_workers;
    bool m_stopped = false;
};

} // namespace common
