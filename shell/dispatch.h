#pragma once

#include "api_client/server.h"
#include "common/app_handle.h"
#include "common/result.h"
#include "common/runtime.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

// The application's command table and `dispatch`: matching a call's name, decoding its arguments
// in table order and running the command where the table says it runs.
namespace shell {

// A command's answer: the success value as JSON text ("null" for a command without value), or
// its error text.
using Reply = Result<std::string>;

// The page's two one-shot callbacks of one call.
struct CallbackIds {
    std::uint32_t success = 0;
    std::uint32_t failure = 0;
};

struct Call {
    std::string cmd;
    CallbackIds callbacks;
    nlohmann::json payload; // the arguments object
};

// What a command may reach besides its arguments. The handle and the runtime outlive every
// command task; the server address is copied into each.
struct CommandContext {
    common::AppHandle const& app;
    common::Runtime& runtime;
    // Where the commands' requests go; the launcher leaves it at the built-in address.
    api_client::Server server{};
};

// Where replies go. `send_reply` is for the main thread inside dispatch; `post_reply` may be
// called from any thread and delivers on the main thread later.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void send_reply(CallbackIds callbacks, Reply reply) = 0;
    virtual void post_reply(CallbackIds callbacks, Reply reply) = 0;
};

enum class RunsOn { MainThread, Runtime };

// One row of the table. A main-thread command decodes and runs inside `dispatch`; a runtime
// command gets its arguments moved into an untracked task and decodes them there.
struct Command {
    std::string_view name;
    RunsOn runs_on = RunsOn::MainThread;
    Reply (*run_here)(CommandContext const& context, nlohmann::json const& arguments) = nullptr;
    common::Task<Reply> (*run_task)(CommandContext context, nlohmann::json arguments) = nullptr;
};

enum class Dispatched { Handled, NotHandled };

// The answer of a main-thread command that ended by an exception, so that the page still gets its
// one reply and the launcher keeps running: "command `{name}` failed: " and the exception's own
// description (or "unknown error").
std::string command_failed_text(std::string_view name, std::string_view description);

// Runs the call when its name is in `table` (exact, case-sensitive) and answers through `sink`
// exactly once; answers nothing and reports NotHandled otherwise. A main-thread command's
// reply is sent before dispatch returns.
Dispatched dispatch(std::span<Command const> table, Call call, CommandContext context, ReplySink& sink);

} // namespace shell
