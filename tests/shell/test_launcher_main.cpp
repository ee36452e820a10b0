// The launcher's start-up and shutdown with a test page and one test command, `hang`, which
// occupies a thread of the blocking pool for ever: closing the window while it runs must still
// end the process at once with status 0. Built for the tests only, never shipped.
#include "common/runtime.h"
#include "shell/app.h"

#include <future>
#include <iostream>

namespace {

common::Task<shell::Reply> hang(shell::CommandContext context, nlohmann::json) {
    auto block = []() -> Result<void> {
        std::cout << "hang-started" << std::endl;
        std::promise<void> never;
        never.get_future().wait();
        return {};
    };
    (void)co_await context.runtime.run_blocking(std::move(block));
    co_return std::string{"null"};
}

shell::Command const COMMANDS[] = {{"hang", shell::RunsOn::Runtime, nullptr, hang}};

} // namespace

int main() {
    shell::run_application(COMMANDS, shell::embedded_page_files());
}
