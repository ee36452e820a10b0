/*
 * Spawns coroutines on a runtime from the test thread and carries what they observed back through
 * promises. The test thread waits on the matching futures with a time limit, so a task that never
 * runs shows up as a failed check instead of a hang. Between them the tests cover which threads
 * run tasks and blocking jobs, how a job's error or exception reaches the awaiting coroutine, and
 * how shutdown treats work that is still pending.
 */
#include "common/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using common::Runtime;
using common::Task;

// An upper bound and not a delay: wait_for returns as soon as the future is ready, so only a
// failing run takes this long.
constexpr auto PATIENCE = 30s;

// A coroutine made from a lambda keeps only a pointer to the closure, so every closure below is
// a named local that outlives its task.

// Whether the calling coroutine runs on one of the runtime's worker threads.
Task<bool> on_worker_thread() {
    auto executor = co_await boost::asio::this_coro::executor;
    // target answers null when the type-erased executor holds some other type, so a coroutine on a
    // foreign executor gives false below instead of a null dereference.
    auto const* io = executor.target<boost::asio::io_context::executor_type>();
    co_return io != nullptr && io->running_in_this_thread();
}

// The coroutine frame holds only a copy of the pointer, so the promise must outlive the task at
// least until set_value.
Task<void> wait_an_hour(std::promise<void>* armed) {
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, 1h};
    // Set from inside the body, so a ready future proves the task has started and is no longer
    // just queued.
    armed->set_value();
    co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(Runtime, RunsTasksOnWorkerThreadsNotTheCaller) {
    Runtime runtime;
    std::promise<std::pair<std::thread::id, bool>> seen;
    auto result = seen.get_future();
    auto task0 = [&]() -> Task<void> {
        bool const on_worker = co_await on_worker_thread();
        seen.set_value({std::this_thread::get_id(), on_worker});
    };
    runtime.spawn(task0());
    ASSERT_EQ(result.wait_for(PATIENCE), std::future_status::ready);
    auto const [thread, on_worker] = result.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_TRUE(on_worker);
}

// One task holds its worker thread until a second task has run: with a single worker, or with
// tasks serialised behind a lock, the second would never start.
TEST(Runtime, RunsTwoTasksAtTheSameTime) {
    Runtime runtime{2, 1};
    std::promise<void> second_ran;
    auto second = second_ran.get_future();
    std::promise<bool> first_saw_second;
    auto outcome = first_saw_second.get_future();
    auto task1 = [&]() -> Task<void> {
        // Blocks the thread itself and does not suspend the coroutine. A co_await here would hand
        // the worker back and let a single thread run both tasks. A timeout still sends false, so
        // the test thread gets an answer either way.
        first_saw_second.set_value(second.wait_for(PATIENCE) == std::future_status::ready);
        // Makes the lambda a coroutine; the body has no other coroutine keyword.
        co_return;
    };
    runtime.spawn(task1());
    auto task2 = [&]() -> Task<void> {
        second_ran.set_value();
        co_return;
    };
    runtime.spawn(task2());
    // The first task may itself wait 30 s before it reports false. Waiting 35 s lets that answer
    // arrive, so the failure is reported by the check on the value.
    ASSERT_EQ(outcome.wait_for(PATIENCE + 5s), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
}

// What the job and its coroutine each saw, gathered in one object so that it crosses to the test
// thread in a single set_value.
struct BlockingTrip {
    bool job_on_blocking_pool = false;
    bool job_on_worker = false;
    std::thread::id job_thread;
    std::thread::id resumed_thread;
    bool resumed_on_worker = false;
    // Starts as an error so that a result which was never stored cannot pass for a success.
    Result<int> value = Error{"not run"};
};

TEST(Runtime, RunsBlockingJobsOnTheBlockingPoolAndResumesOnAWorker) {
    Runtime runtime;
    std::promise<BlockingTrip> done;
    auto trip = done.get_future();
    auto task3 = [&]() -> Task<void> {
        BlockingTrip seen;
        auto executor = co_await boost::asio::this_coro::executor;
        // Fetched before the job starts because the job is a plain function and cannot co_await
        // its executor.
        auto const* io = executor.target<boost::asio::io_context::executor_type>();
        // The job writes to seen by reference. That works because seen lives in the coroutine
        // frame, which stays suspended until the job's result is back.
        seen.value = co_await runtime.run_blocking([&]() -> Result<int> {
            seen.job_on_blocking_pool = runtime.blocking_executor().running_in_this_thread();
            seen.job_on_worker = io->running_in_this_thread();
            seen.job_thread = std::this_thread::get_id();
            return 42;
        });
        seen.resumed_thread = std::this_thread::get_id();
        seen.resumed_on_worker = io->running_in_this_thread();
        // Comes last because the test thread may read the object as soon as the promise is set.
        done.set_value(std::move(seen));
    };
    runtime.spawn(task3());
    ASSERT_EQ(trip.wait_for(PATIENCE), std::future_status::ready);
    auto const seen = trip.get();
    EXPECT_TRUE(seen.job_on_blocking_pool);
    EXPECT_FALSE(seen.job_on_worker);
    EXPECT_NE(seen.job_thread, seen.resumed_thread);
    EXPECT_TRUE(seen.resumed_on_worker);
    ASSERT_TRUE(seen.value);
    EXPECT_EQ(*seen.value, 42);
}

TEST(Runtime, PassesABlockingJobsErrorTextOnUnchanged) {
    Runtime runtime;
    std::promise<Result<void>> done;
    auto result = done.get_future();
    auto task4 = [&]() -> Task<void> {
        // The job's error arrives as an ordinary value of the co_await, so it can be passed
        // straight to the promise.
        done.set_value(co_await runtime.run_blocking([]() -> Result<void> { return Error{"No space left"}; }));
    };
    runtime.spawn(task4());
    ASSERT_EQ(result.wait_for(PATIENCE), std::future_status::ready);
    auto const value = result.get();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "No space left");
}

TEST(Runtime, AnswersBackgroundTaskFailedForAThrowingJob) {
    Runtime runtime;
    std::promise<Result<std::string>> done;
    auto result = done.get_future();
    auto task5 = [&]() -> Task<void> {
        // The exception's own text is not expected to come through; the awaiting coroutine gets a
        // fixed message in its place.
        done.set_value(
            co_await runtime.run_blocking([]() -> Result<std::string> { throw std::runtime_error{"disk on fire"}; }));
    };
    runtime.spawn(task5());
    ASSERT_EQ(result.wait_for(PATIENCE), std::future_status::ready);
    auto const value = result.get();
    ASSERT_FALSE(value);
    // Compared with the literal as well as the constant, so that rewording the constant fails the
    // test too.
    EXPECT_EQ(value.error(), "background task failed");
    EXPECT_EQ(value.error(), common::BACKGROUND_TASK_FAILED);
}

// Stopping must not hang on tasks that will never finish (a task waiting an hour, a task awaiting
// a blocking job) and must free them cleanly when the runtime goes away.
TEST(Runtime, StopJoinsWhileTasksArePending) {
    // Held by pointer so that the test can destroy the runtime at a chosen point and still look at
    // the flag afterwards.
    auto runtime = std::make_unique<Runtime>();
    std::promise<void> job_started;
    auto started = job_started.get_future();
    std::promise<void> release_job;
    // Shared because the task's closure and the job's closure each keep a copy, which a plain
    // future does not allow.
    auto released = release_job.get_future().share();
    std::promise<void> timer_armed;
    auto armed = timer_armed.get_future();
    bool resumed_after_stop = false;

    auto task6 = [&]() -> Task<void> {
        boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, 1h};
        timer_armed.set_value();
        co_await timer.async_wait(boost::asio::use_awaitable);
        // use_awaitable turns an aborted wait into an exception, so this line is reached only if
        // the wait ends without an error.
        resumed_after_stop = true;
    };
    runtime->spawn(task6());
    auto task7 = [&, released]() -> Task<void> {
        auto result = co_await runtime->run_blocking([&, released]() -> Result<int> {
            job_started.set_value();
            released.wait();
            return 1;
        });
        (void)result;
        resumed_after_stop = true;
    };
    runtime->spawn(task7());
    // Both tasks must be under way before the stop; otherwise it might only meet tasks that had
    // not started.
    ASSERT_EQ(started.wait_for(PATIENCE), std::future_status::ready);
    ASSERT_EQ(armed.wait_for(PATIENCE), std::future_status::ready);

    // Runs on another thread because stop waits for the job, and the job waits for this thread to
    // release it. Called directly, it would deadlock.
    auto stopping = std::async(std::launch::async, [&] { runtime->stop(); });
    // The blocking job is in the middle of its work; stop waits for it, and only for it.
    release_job.set_value();
    ASSERT_EQ(stopping.wait_for(PATIENCE), std::future_status::ready);
    // Rethrows anything stop threw on the other thread.
    stopping.get();
    runtime->stop(); // a second stop is harmless
    runtime.reset();
    EXPECT_FALSE(resumed_after_stop);
}

TEST(Runtime, DestructionStopsPendingTasks) {
    // Declared outside the block so that the promises outlive the runtime whose tasks point at
    // them.
    std::promise<void> timers_armed[4];
    {
        Runtime runtime;
        for (auto& armed : timers_armed)
            runtime.spawn(wait_an_hour(&armed));
        for (auto& armed : timers_armed)
            ASSERT_EQ(armed.get_future().wait_for(PATIENCE), std::future_status::ready);
    }
    // Getting here is the check: the runtime's destructor returned although four tasks had an hour
    // left to wait.
    SUCCEED();
}

} // namespace
