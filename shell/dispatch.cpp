#include "shell/dispatch.h"

#include <exception>
#include <utility>

namespace shell {

namespace {

common::Task<void> run_untracked(Command const& command, CommandContext context, Call call, ReplySink& sink) {
    // A body that throws would otherwise leave the page's pending result open for ever; the
    // page gets one reply for every accepted call.
    Reply reply = Error{std::string{common::BACKGROUND_TASK_FAILED}};
    try {
        reply = co_await command.run_task(context, std::move(call.payload));
    } catch (...) {
    }
    sink.post_reply(call.callbacks, std::move(reply));
}

// The commands do not throw by design, but a library may (std::bad_alloc above all); no such
// failure may end the process.
Reply run_here_answering(Command const& command, CommandContext const& context, nlohmann::json const& arguments) {
    try {
        return command.run_here(context, arguments);
    } catch (std::exception const& error) {
        return Error{command_failed_text(command.name, error.what())};
    } catch (...) {
        return Error{command_failed_text(command.name, "unknown error")};
    }
}

} // namespace

std::string command_failed_text(std::string_view name, std::string_view description) {
    return "command `" + std::string{name} + "` failed: " + std::string{description};
}

Dispatched dispatch(std::span<Command const> table, Call call, CommandContext context, ReplySink& sink) {
    for (auto const& command : table) {
        if (command.name != call.cmd)
            continue;
        if (command.runs_on == RunsOn::MainThread) {
            sink.send_reply(call.callbacks, run_here_answering(command, context, call.payload));
        } else {
            context.runtime.spawn(run_untracked(command, context, std::move(call), sink));
        }
        return Dispatched::Handled;
    }
    return Dispatched::NotHandled;
}

} // namespace shell
