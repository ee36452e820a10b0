#pragma once

#include "common/runtime.h"
#include "support/environment.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

// Running one command task from a test, against the tests' loopback servers.
namespace test_support {

// co_spawn hands back only default-constructible values, which Result is not.
template <class T> common::Task<std::optional<T>> optional_of(common::Task<T> task) {
    co_return co_await std::move(task);
}

// Starts `task` on the runtime; the future holds its value once it has completed.
template <class T> std::future<std::optional<T>> start(common::Runtime& runtime, common::Task<T> task) {
    return boost::asio::co_spawn(runtime.executor(), optional_of(std::move(task)), boost::asio::use_future);
}

// Runs `task` on the runtime and waits for it, failing the test instead of hanging.
template <class T> T run(common::Runtime& runtime, common::Task<T> task) {
    auto future = start(runtime, std::move(task));
    if (future.wait_for(std::chrono::seconds{30}) != std::future_status::ready)
        throw std::runtime_error("the task did not complete");
    return std::move(*future.get());
}

// Proxy variables of the machine running the tests would send loopback requests elsewhere.
class NoProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        for (char const* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            set_environment(name, std::nullopt);
    }
};

// One registration per test program, whichever of its files include this.
inline ::testing::Environment* const NO_PROXY_ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

} // namespace test_support
