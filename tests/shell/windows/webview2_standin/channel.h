#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

// The stand-in runtime's two ways out and one way in:
// - the record: every call the launcher makes, one JSON line each, in order, appended to the file
//   named by TIDEWELL_STANDIN_LOG and sent to the driver; the runtime's own doings are recorded
//   beside them as "runtime.*" (a posted task run from the message loop, a navigation's outcome);
// - the UI thread: completions and events are posted to a hidden window of the thread that loaded
//   the loader and run from its message loop, as the real runtime runs them;
// - the driver (a test on the loopback port named by TIDEWELL_STANDIN_DRIVER) sends commands, one
//   JSON object a line ({"id": N, "op": NAME, ...}); each runs on the UI thread and is answered
//   with {"reply": N, ...} holding what its handler answered.
namespace standin {

using nlohmann::json;

// Starts the channel once, on the thread that will run the message loop.
void start_channel();

// Appends a call to the record: {"record": SEQ, "call": "Interface.Method", "ui_thread": BOOL, ...details}.
void record(std::string_view interface_name, std::string_view method, json details = json::object());

// Runs `task` later on the UI thread, from its message loop.
void post_to_ui(std::function<void()> task);

// Runs `completion` of the start-up step `stage` later on the UI thread, or never when the test
// holds the launcher at that step (TIDEWELL_STANDIN_HOLD names it): then "runtime.held" is recorded.
void complete_unless_held(std::string_view stage, std::function<void()> completion);

// Registers the handler of a driver command; its answer is an object, {"error": TEXT} for a refusal.
using CommandHandler = std::function<json(json const& command)>;
void on_command(std::string const& op, CommandHandler handler);

} // namespace standin
