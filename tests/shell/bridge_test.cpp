/*
 * Drives the bridge that takes call messages from the page and answers them with scripts, using a
 * fake page that records what it is asked to do. A test builds a message, passes it in and looks
 * at the recorded scripts. Main-thread commands have answered by the time receive() returns;
 * replies of runtime commands and events are queued and go out in run_posted_tasks(). The test's
 * own thread plays the main thread, so it waits for a wake-up before it drains the queue. Scripts
 * and wake-ups pile up in the fake page, so tests with several steps clear them in between.
 */
#include "shell/bridge.h"

#include "shell/arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The key the fixture's bridge is built with. message() puts it in by default, so a test has to
// pass another one to be refused.
constexpr std::string_view KEY = "3f9a0c77d1e24b8a";

constexpr std::string_view APP_PAGE = "app://localhost/index.html";

// The two vectors have no lock, which holds only as long as the bridge fills them on the thread
// that runs the test. Wake-ups may come from a runtime thread, so their counter has a mutex and a
// condition variable.
class FakePage final : public shell::PageHost {
public:
    std::vector<std::string> scripts;
    std::vector<std::string> opened;

    void evaluate_script(std::string const& script) override { scripts.push_back(script); }
    Result<void> open_url(std::string const& url) override {
        opened.push_back(url);
        return {};
    }
    // Counts the request and runs nothing, so a test can look at the state between the wake-up and
    // the posted work.
    void wake_main_thread() override {
        std::lock_guard lock(m_wakes_mutex);
        ++m_wakes;
        m_woken.notify_all();
    }

    // Waits, without sleeping, until the main thread has been asked to run posted work.
    bool wait_for_wake() {
        std::unique_lock lock(m_wakes_mutex);
        // The predicate also accepts a wake-up that came before the wait began. Ten seconds is
        // only the limit for a failing run, which then gets false. The count is left as it is, so
        // a second wait returns at once unless clear_wakes() comes in between.
        return m_woken.wait_for(lock, std::chrono::seconds(10), [&] { return m_wakes > 0; });
    }
    int wakes() {
        std::lock_guard lock(m_wakes_mutex);
        return m_wakes;
    }
    // Call this before the step whose wake-up is awaited; afterwards it could wipe out that very
    // wake-up and let the wait time out.
    void clear_wakes() {
        std::lock_guard lock(m_wakes_mutex);
        m_wakes = 0;
    }

private:
    std::mutex m_wakes_mutex;
    std::condition_variable m_woken;
    int m_wakes = 0;
};

shell::Reply echo_here(shell::CommandContext const&, json const& arguments) {
    auto value = shell::decode_string(arguments, "echo_here", "value");
    if (!value)
        return Error{std::move(value).error()};
    // A successful reply is JSON text, so the string is encoded again: hi becomes "hi" with its
    // quotes.
    return json(*value).dump();
}

// Context and arguments are taken by value so that they live in the coroutine frame; references
// could dangle once the message handler has returned.
common::Task<shell::Reply> echo_task(shell::CommandContext, json arguments) {
    auto value = shell::decode_string(arguments, "echo_task", "value");
    if (!value)
        co_return Error{std::move(value).error()};
    co_return json(*value).dump();
}

shell::Reply fail_here(shell::CommandContext const&, json const&) {
    // An error is plain text, unlike the JSON text of a success, so the bridge has to quote it and
    // cope with U+2028 and the stray byte 0xFF.
    return Error{"disk \xE2\x80\xA8 full \xFF"};
}

// Emits first and returns last, which gives the order that TaskEventsArriveBeforeItsReply checks.
// An emit that fails ends the task with its error.
common::Task<shell::Reply> emit_three(shell::CommandContext context, json) {
    for (int i = 1; i <= 3; ++i)
        if (auto emitted = context.app.emit("download-progress", "{\"downloaded\":" + std::to_string(i) + "}");
            !emitted)
            co_return Error{std::move(emitted).error()};
    co_return std::string{"null"};
}

common::Task<shell::Reply> throw_task(shell::CommandContext, json) {
    throw std::runtime_error("unexpected");
    // Not reached, but it is what makes the function a coroutine. Without it the exception would
    // leave the plain call itself instead of passing through the task's promise.
    co_return std::string{"null"};
}

shell::Reply throw_here(shell::CommandContext const&, json const&) {
    throw std::bad_alloc();
}

// An int has no what() and is not a std::exception, so only a catch-all handler can turn it into a
// reply.
shell::Reply throw_anything_here(shell::CommandContext const&, json const&) {
    throw 42;
}

// Each entry fills the function slot that fits its RunsOn value and leaves the other null: the
// third field for the main thread, the fourth for the runtime.
shell::Command const TEST_COMMANDS[] = {
    {"echo_here", shell::RunsOn::MainThread, echo_here, nullptr},
    {"throw_here", shell::RunsOn::MainThread, throw_here, nullptr},
    {"throw_anything_here", shell::RunsOn::MainThread, throw_anything_here, nullptr},
    {"echo_task", shell::RunsOn::Runtime, nullptr, echo_task},
    {"fail_here", shell::RunsOn::MainThread, fail_here, nullptr},
    {"emit_three", shell::RunsOn::Runtime, nullptr, emit_three},
    {"throw_task", shell::RunsOn::Runtime, nullptr, throw_task},
};

// Builds the text the page would post. Success is answered through `callback` and failure through
// `error`, so with the defaults a script that calls 11 means success and one that calls 12 means
// failure.
std::string message(std::string_view cmd, json payload, std::uint32_t callback = 11, std::uint32_t error = 12,
                    std::string_view key = KEY) {
    return json{
        {"cmd", cmd}, {"callback", callback}, {"error", error}, {"payload", std::move(payload)}, {"invokeKey", key}}
        .dump();
}

// The wrapper gives a statement its own try/catch, so that one that throws in the page doesn't
// stop those after it in the same evaluation.
std::string statement(std::string_view text) {
    return "try{" + std::string{text} + "}catch(e){console.error(e)}";
}

class BridgeTest : public ::testing::Test {
protected:
    // Starts with the app's own page on show, because replies are dropped while a page of another
    // origin is committed.
    BridgeTest() {
        bridge.attach(page);
        bridge.page_committed(std::string{APP_PAGE});
    }

    // Sends from the app's own origin, so that only the text decides what happens; the test of
    // other origins calls receive_message() itself.
    void receive(std::string_view text) { bridge.receive_message(APP_PAGE, text); }

    // The single script of the last evaluation, without the wrapper every evaluation shares.
    std::string only_script() {
        // EXPECT and not ASSERT, since a function that returns a value can't use the latter. The
        // test then goes on, so the empty case must not reach back().
        EXPECT_EQ(page.scripts.size(), 1u);
        return page.scripts.empty() ? std::string{} : page.scripts.back();
    }

    void run_posted_after_wake() {
        // On a timeout ASSERT_TRUE leaves only this helper: the queue stays undrained and the
        // calling test goes on with the failure recorded.
        ASSERT_TRUE(page.wait_for_wake());
        bridge.run_posted_tasks();
    }

    // Members are destroyed in reverse order, so the bridge goes first, while the runtime and the
    // page it was given still exist. Keep the bridge last.
    common::Runtime runtime{1, 1};
    FakePage page;
    shell::Bridge bridge{std::string{KEY}, TEST_COMMANDS, runtime,
                         [] { return Result<std::filesystem::path>{std::filesystem::path{"/nonexistent"}}; }};
};

TEST_F(BridgeTest, MainThreadCommandIsAnsweredBeforeTheMessageHandlerReturns) {
    receive(message("echo_here", {{"value", "hi"}}));
    EXPECT_THAT(only_script(), HasSubstr(statement("B.fireCallback(11,\"hi\")")));
    // A call gets one answer through one of its two ids, so the other id must not turn up.
    EXPECT_THAT(only_script(), Not(HasSubstr("fireCallback(12")));
}

TEST_F(BridgeTest, FailureReachesTheFailureCallbackAsOneJsonString) {
    receive(message("fail_here", json::object()));
    // U+2028 would end the line inside a script literal in older engines; invalid UTF-8 becomes U+FFFD.
    EXPECT_THAT(only_script(), HasSubstr(statement("B.fireCallback(12,\"disk \\u2028 full \xEF\xBF\xBD\")")));
}

TEST_F(BridgeTest, MessageWithAnotherKeyGetsNoReplyAndOneDiagnosticLine) {
    struct Case {
        std::string message;
        std::string received;
    };
    // The key with "0" added shows that a matching beginning is not enough. The key with a newline
    // is printed escaped, which keeps the diagnostic on one line. A message without a key and text
    // that is not JSON both count as "(none)".
    Case const cases[] = {
        {message("echo_here", {{"value", "x"}}, 11, 12, "0000"), "\"0000\""},
        {message("echo_here", {{"value", "x"}}, 11, 12, std::string{KEY} + "0"), "\"" + std::string{KEY} + "0\""},
        {message("echo_here", {{"value", "x"}}, 11, 12, "a\nb"), "\"a\\nb\""},
        {json{{"cmd", "echo_here"}, {"callback", 1}, {"error", 2}, {"payload", json::object()}}.dump(), "(none)"},
        {"not json", "(none)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        ::testing::internal::CaptureStderr();
        receive(c.message);
        std::string const diagnostic = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(page.scripts.empty());
        EXPECT_EQ(diagnostic, "tidewell launcher: dropped a call message with the wrong invoke key: expected \"" +
                                  std::string{KEY} + "\", received " + c.received + "\n");
    }
}

TEST_F(BridgeTest, MessageFromAnotherOriginIsDropped) {
    for (std::string_view uri : {"https://example.com/", "app://localhost.example/", "app://localhost:8080/",
                                 "about:blank", "file:///index.html", "data:text/html,app://localhost/", ""}) {
        SCOPED_TRACE(uri);
        ::testing::internal::CaptureStderr();
        bridge.receive_message(uri, message("echo_here", {{"value", "x"}}));
        std::string const diagnostic = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(page.scripts.empty());
        EXPECT_THAT(diagnostic, HasSubstr("not the app's own origin"));
        EXPECT_THAT(diagnostic, Not(HasSubstr(std::string{KEY})));
    }
}

// The page's JSON.stringify writes a lone surrogate (a broken emoji pasted into the password) as
// an escape the parser refuses. Such a call with the right key once got no reply at all, while
// stderr blamed the key; now it gets its one reply, a failure of the argument that holds it, and
// stderr stays quiet.
TEST_F(BridgeTest, LoneSurrogateInTheArgumentsGetsAFailureReplyNotTheWrongKeyDiagnostic) {
    // Put together by hand because dump() can't write such a message: a lone surrogate has no
    // valid UTF-8 form, and by default dump() throws on invalid UTF-8. The escapes land between
    // "pass" and "word", so the test can later look for "pass" in the reply.
    auto const raw_message = [](std::string_view cmd, std::string_view value_escapes, std::string_view key) {
        return R"({"cmd":")" + std::string{cmd} + R"(","callback":61,"error":62,"payload":{"value":"pass)" +
               std::string{value_escapes} + R"(word"},"invokeKey":")" + std::string{key} + R"("})";
    };
    struct Case {
        std::string_view label;
        std::string_view escapes;
        std::string_view cmd;
    };
    Case const cases[] = {
        {"lone high surrogate", R"(\ud800)", "echo_here"},
        {"lone low surrogate", R"(\uDC00)", "echo_here"},
        {"high surrogate followed by a letter", R"(\ud83dx)", "echo_task"},
        {"two high surrogates", R"(\ud83d\ud83d)", "echo_here"},
        {"surrogate after an escaped backslash", R"(\\\ud800)", "echo_here"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        page.scripts.clear();
        page.clear_wakes();
        ::testing::internal::CaptureStderr();
        receive(raw_message(c.cmd, c.escapes, KEY));
        // Leaves open whether the failure of echo_task is answered within receive() or through the
        // queue; there is a wake-up to wait for only if no script has come yet.
        if (page.scripts.empty())
            run_posted_after_wake();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_THAT(only_script(),
                    HasSubstr(statement("B.fireCallback(62,\"invalid args `value` for command `" + std::string{c.cmd} +
                                        "`: a text holds a lone UTF-16 surrogate, which is no "
                                        "character\")")));
        EXPECT_THAT(only_script(), Not(HasSubstr("fireCallback(61")));
        // The failure names the argument but must not repeat its content, which may be a password.
        EXPECT_THAT(only_script(), Not(HasSubstr("pass")));
    }

    // A proper pair and an escaped backslash followed by "ud800" are text, and go through.
    for (std::string_view escapes : {R"(\ud83d\ude00)", R"(\\ud800)"}) {
        SCOPED_TRACE(escapes);
        page.scripts.clear();
        receive(raw_message("echo_here", escapes, KEY));
        EXPECT_THAT(only_script(), HasSubstr("B.fireCallback(61,"));
    }

    // With another key the diagnostic is the wrong key's, and no reply goes out.
    page.scripts.clear();
    ::testing::internal::CaptureStderr();
    receive(raw_message("echo_here", R"(\ud800)", "0000"));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("wrong invoke key"));
    EXPECT_TRUE(page.scripts.empty());
}

TEST_F(BridgeTest, MalformedMessageWithTheKeyIsDroppedQuietly) {
    // A negative callback id, a command name that is a number, and no callback id. The second has
    // two usable ids and still gets no reply. As the key is right, the wrong-key diagnostic must
    // not appear either.
    for (auto const& text : {json{{"cmd", "echo_here"}, {"callback", -1}, {"error", 2}, {"invokeKey", KEY}}.dump(),
                             json{{"cmd", 5}, {"callback", 1}, {"error", 2}, {"invokeKey", KEY}}.dump(),
                             json{{"cmd", "echo_here"}, {"error", 2}, {"invokeKey", KEY}}.dump()}) {
        SCOPED_TRACE(text);
        ::testing::internal::CaptureStderr();
        receive(text);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(page.scripts.empty());
    }
}

TEST_F(BridgeTest, UnknownAndDifferentlyCasedNamesAreNotFound) {
    // Names are matched exactly, including case and a trailing space. The empty name is looked up
    // like any other and gives "Command  not found" with two spaces.
    for (std::string_view name : {"LOGIN", "Echo_here", "echo_here ", "launch", ""}) {
        SCOPED_TRACE(name);
        page.scripts.clear();
        receive(message(name, json::object()));
        EXPECT_THAT(only_script(),
                    HasSubstr(statement("B.fireCallback(12," +
                                        json("Command " + std::string{name} + " not found").dump() + ")")));
    }
}

TEST_F(BridgeTest, FacilitiesOutsideThePermissionSetAreRefusedByAcl) {
    // Names that begin with "plugin:" get this refusal instead of "not found", even the bare
    // prefix. Permission goes by the full name and not by the group: plugin:event|emit is refused
    // although listen and unlisten of the same group are answered.
    for (std::string_view name : {"plugin:app|version", "plugin:window|close", "plugin:event|emit",
                                  "plugin:opener|open_path", "plugin:path|resolve_directory", "plugin:"}) {
        SCOPED_TRACE(name);
        page.scripts.clear();
        receive(message(name, json::object()));
        EXPECT_THAT(only_script(), HasSubstr(statement("B.fireCallback(12,\"Command " + std::string{name} +
                                                       " not allowed by ACL\")")));
    }
}

TEST_F(BridgeTest, RuntimeCommandIsAnsweredOnceFromTheMainThread) {
    receive(message("echo_task", {{"value", "later"}}, 21, 22));
    run_posted_after_wake();
    EXPECT_THAT(only_script(), HasSubstr(statement("B.fireCallback(21,\"later\")")));
    EXPECT_THAT(only_script(), Not(HasSubstr("fireCallback(22")));
}

TEST_F(BridgeTest, RuntimeCommandDecodesItsArgumentsInTheTask) {
    receive(message("echo_task", {{"other", 1}}, 21, 22));
    // Nothing goes out during receive(), since the missing key is noticed only when the task
    // decodes its arguments. This failure therefore takes the same way through the queue as a
    // success.
    EXPECT_TRUE(page.scripts.empty());
    run_posted_after_wake();
    EXPECT_THAT(only_script(),
                HasSubstr("B.fireCallback(22,\"invalid args `value` for command `echo_task`: command echo_task missing "
                          "required key value\")"));
}

// A main-thread command that throws (std::bad_alloc for a huge file) once ended the launcher.
TEST_F(BridgeTest, MainThreadCommandThatThrowsAnswersItsCallAndTheProcessGoesOn) {
    receive(message("throw_here", json::object(), 51, 52));
    // The tail is the exception's what(), whose wording the standard library chooses; the thrown
    // int below has none and gives "unknown error".
    EXPECT_THAT(only_script(),
                HasSubstr(statement("B.fireCallback(52,\"command `throw_here` failed: std::bad_alloc\")")));
    page.scripts.clear();
    receive(message("throw_anything_here", json::object(), 53, 54));
    EXPECT_THAT(only_script(),
                HasSubstr(statement("B.fireCallback(54,\"command `throw_anything_here` failed: unknown error\")")));
    page.scripts.clear();
    // An ordinary call after both exceptions shows that the bridge still works.
    receive(message("echo_here", {{"value", "still here"}}));
    EXPECT_THAT(only_script(), HasSubstr(statement("B.fireCallback(11,\"still here\")")));
}

TEST_F(BridgeTest, TaskThatThrowsStillAnswersItsCall) {
    receive(message("throw_task", json::object(), 31, 32));
    run_posted_after_wake();
    // The reply is a fixed text: the exception's own "unexpected" is not passed on, unlike what()
    // of a main-thread command.
    EXPECT_THAT(only_script(), HasSubstr(statement("B.fireCallback(32,\"background task failed\")")));
}

// Dropped, but said once: without the line a page that never hears back leaves nothing to go on,
// and with one line per event a download would flood the error stream.
TEST_F(BridgeTest, RepliesAreNotHandedToAPageOfAnotherOriginAndTheDropIsSaidOnce) {
    // The call arrives while the app page is on show, and its reply is handed over after another
    // page has been committed. What counts is the page at the hand-off, not the one that made the
    // call.
    receive(message("echo_task", {{"value", "token"}}, 21, 22));
    bridge.page_committed("https://example.com/");
    ::testing::internal::CaptureStderr();
    run_posted_after_wake();
    // One step at a time: the main thread is woken only when its queue was empty, so each step
    // waits for its own hand-off before the next one posts.
    for (int i = 0; i < 3; ++i) {
        page.clear_wakes();
        // Success here means that the event was taken in, not that it reached a page.
        ASSERT_TRUE(bridge.emit("download-progress", "{}").has_value());
        run_posted_after_wake();
        page.clear_wakes();
        // receive() still names the app page as the sender, so the message is accepted and the
        // command runs; the reply is what the committed page holds back.
        receive(message("echo_task", {{"value", "token"}}, 23, 24));
        run_posted_after_wake();
    }
    std::string const diagnostic = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(page.scripts.empty());
    // Seven hand-offs, one reply and then three rounds of an event and a reply, give this single
    // line.
    EXPECT_EQ(diagnostic, "tidewell launcher: replies and events are dropped while the web view shows "
                          "\"https://example.com/\", which is not an app page\n");

    // Said again for the next page that is not the app's, and not at all for an app page.
    ::testing::internal::CaptureStderr();
    bridge.page_committed("about:blank");
    receive(message("echo_here", {{"value", "x"}}));
    bridge.page_committed(std::string{APP_PAGE});
    receive(message("echo_here", {{"value", "x"}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tidewell launcher: replies and events are dropped while the web view shows \"about:blank\", which is "
              "not an app page\n");
    // The one script is the answer to the second echo_here, sent after the app page was committed
    // again.
    EXPECT_EQ(page.scripts.size(), 1u);
}

TEST_F(BridgeTest, ListenAnswersAListenerIdAndRegistersItInThePage) {
    receive(message("plugin:event|listen",
                    {{"event", "download-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 77}}));
    // Compares the whole evaluation, including the outer function that returns early if either
    // window object is absent. The listener is added before the reply, so it is in place by the
    // time the page learns its id, 1. The 77 is the handler the page sent.
    EXPECT_EQ(only_script(), "(function(){var B=window.__TIDEWELL_BRIDGE__,E=window.__TIDEWELL_EVENTS__;if(!B||!E)"
                             "return;" +
                                 statement("E.addListener(\"download-progress\",1,77)") +
                                 statement("B.fireCallback(11,1)") + "})();");
}

TEST_F(BridgeTest, ListenRefusesNamesOutsideTheRule) {
    receive(message("plugin:event|listen",
                    {{"event", "download progress"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}));
    EXPECT_THAT(only_script(), HasSubstr("Event name must include only alphanumeric characters, `-`, `/`, `:` and "
                                         "`_`.\")"));
    // A refused name must not leave a listener behind in the page.
    EXPECT_THAT(only_script(), Not(HasSubstr("addListener")));
}

TEST_F(BridgeTest, EventsReachEveryListenerOfTheNameUntilUnlisten) {
    auto listen = [&](std::string_view event, int handler) {
        receive(
            message("plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}}));
    };
    listen("download-progress", 70); // listener 1
    listen("download-progress", 71); // listener 2
    listen("other", 72);             // listener 3
    page.scripts.clear();

    ASSERT_TRUE(bridge.app().emit("download-progress", "{\"downloaded\":5,\"total\":10}").has_value());
    run_posted_after_wake();
    // Delivery lists the ids that listen gave out, 1 and 2, and not the handler numbers 70 and 71.
    // Listener 3 is left out because its event name differs. The payload goes in as the JSON text
    // it was emitted with.
    EXPECT_THAT(only_script(), HasSubstr(statement(
                                   "E.deliver({\"event\":\"download-progress\",\"payload\":{\"downloaded\":5,\"total\":"
                                   "10}},[1,2])")));

    receive(message("plugin:event|unlisten", {{"event", "download-progress"}, {"eventId", 1}}));
    page.scripts.clear();
    // The wake-up of the first emit is still counted; left there, it would satisfy the wait below
    // and prove nothing about this emit.
    page.clear_wakes();
    ASSERT_TRUE(bridge.app().emit("download-progress", "{\"downloaded\":6,\"total\":10}").has_value());
    run_posted_after_wake();
    EXPECT_THAT(only_script(), HasSubstr("},[2])"));

    receive(message("plugin:event|unlisten", {{"event", "download-progress"}, {"eventId", 2}}));
    page.scripts.clear();
    page.clear_wakes();
    ASSERT_TRUE(bridge.app().emit("download-progress", "{\"downloaded\":7,\"total\":10}").has_value());
    run_posted_after_wake();
    // With no listener left the emit still wakes the main thread, but no script is evaluated.
    EXPECT_TRUE(page.scripts.empty());
}

TEST_F(BridgeTest, UnlistenAnswersNullAndChecksItsArguments) {
    // No listener has the id 9, and the answer is null all the same, so removing an unknown
    // listener is not an error.
    receive(message("plugin:event|unlisten", {{"event", "download-progress"}, {"eventId", 9}}));
    EXPECT_THAT(only_script(), HasSubstr(statement("B.fireCallback(11,null)")));
    page.scripts.clear();
    receive(message("plugin:event|unlisten", {{"event", "download-progress"}}));
    EXPECT_THAT(only_script(), HasSubstr("invalid args `eventId` for command `unlisten`: command unlisten missing "
                                         "required key eventId"));
}

TEST_F(BridgeTest, ANewDocumentDropsTheOldPagesListeners) {
    receive(message("plugin:event|listen",
                    {{"event", "download-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}));
    // The address is the same as before, as on a reload. It is the commit that clears the
    // listeners, not a change of address.
    bridge.page_committed(std::string{APP_PAGE});
    page.scripts.clear();
    ASSERT_TRUE(bridge.app().emit("download-progress", "{}").has_value());
    run_posted_after_wake();
    EXPECT_TRUE(page.scripts.empty());
}

TEST_F(BridgeTest, EmitRefusesNamesOutsideTheRuleAndSendsNothing) {
    auto const emitted = bridge.app().emit("download progress", "{}");
    ASSERT_FALSE(emitted.has_value());
    EXPECT_EQ(emitted.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: download progress");
    // No wake-up means that nothing was queued, so the returned error is all that comes of this
    // event.
    EXPECT_EQ(page.wakes(), 0);
}

TEST_F(BridgeTest, EventsOfOneTurnGoOutInOneEvaluationAfterOneWakeUp) {
    receive(message("plugin:event|listen",
                    {{"event", "download-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}));
    page.scripts.clear();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(bridge.app().emit("download-progress", "{\"downloaded\":" + std::to_string(i) + "}").has_value());
    // The first emit finds the queue empty and wakes the main thread; the other 49 join the queue.
    // The listen call was answered directly and adds no wake-up.
    EXPECT_EQ(page.wakes(), 1);
    bridge.run_posted_tasks();
    std::string const script = only_script();
    std::size_t position = 0;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        // Searching on from the previous hit fails if an event is out of order. The closing brace
        // keeps 1 from matching 10 to 19.
        auto const found = script.find("{\"downloaded\":" + std::to_string(i) + "}", position);
        ASSERT_NE(found, std::string::npos);
        position = found;
    }
}

TEST_F(BridgeTest, TaskEventsArriveBeforeItsReply) {
    receive(message("plugin:event|listen",
                    {{"event", "download-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}));
    page.scripts.clear();
    receive(message("emit_three", json::object(), 41, 42));
    std::string all;
    // The task emits while this loop drains, so the events and the reply may come in one
    // evaluation or in several. The search text stops at "4" to match both 41 and 42, so a failed
    // task ends the loop too instead of running into the timeout.
    while (all.find("B.fireCallback(4") == std::string::npos) {
        ASSERT_TRUE(page.wait_for_wake());
        // Cleared before the drain, so that a wake-up arriving during it stays counted for the
        // next round.
        page.clear_wakes();
        bridge.run_posted_tasks();
        all.clear();
        for (auto const& script : page.scripts)
            all += script;
    }
    auto const first = all.find("\"downloaded\":1");
    auto const second = all.find("\"downloaded\":2");
    auto const third = all.find("\"downloaded\":3");
    auto const reply = all.find("B.fireCallback(41,null)");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    ASSERT_NE(reply, std::string::npos);
    // Positions in the joined scripts give the order even where the parts went out in separate
    // evaluations.
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_LT(third, reply);
}

TEST_F(BridgeTest, OpenUrlOpensOnlyWebMailAndPhoneAddresses) {
    struct Case {
        std::string_view url;
        bool opened;
    };
    Case const cases[] = {
        {"https://emberhold.example/news", true}, {"http://127.0.0.1/", true}, {"HTTPS://EXAMPLE.COM", true},
        {"mailto:help@fernhollow.example", true}, {"tel:+441234", true},       {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},           {"app://localhost/", false}, {"ftp://example.com/", false},
        {" https://example.com", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        page.scripts.clear();
        page.opened.clear();
        page.clear_wakes();
        receive(message("plugin:opener|open_url", {{"url", c.url}}));
        // Never inside the web view's message handler: the system's handler may wait on a dialog.
        EXPECT_TRUE(page.opened.empty());
        // An allowed address is opened and answered from the queue, so nothing may have gone out
        // yet; a refusal is answered within receive().
        if (c.opened) {
            EXPECT_TRUE(page.scripts.empty());
            run_posted_after_wake();
            EXPECT_EQ(page.opened.size(), 1u);
            EXPECT_THAT(only_script(), HasSubstr(statement("B.fireCallback(11,null)")));
        } else
            EXPECT_THAT(only_script(),
                        HasSubstr("B.fireCallback(12," + json("Not allowed to open url " + std::string{c.url}).dump()));
        EXPECT_EQ(page.opened.size(), c.opened ? 1u : 0u);
    }
}

TEST(InvokeKey, IsFreshForEachRunAnd256Bits) {
    auto const first = shell::generate_invoke_key();
    auto const second = shell::generate_invoke_key();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    // 64 hexadecimal digits of 4 bits each make 256 bits.
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
}

TEST(PageScripts, KeyLivesOnlyInsideTheBridgeClosureAfterTheGuard) {
    std::string const script = shell::bridge_script("feedface", "function () { return null; }");
    EXPECT_THAT(script, HasSubstr("var KEY = \"feedface\";"));
    EXPECT_THAT(script, HasSubstr("var transport = function () { return null; };"));
    // The first and last find agree, so the key stands in the script exactly once.
    EXPECT_EQ(script.find("feedface"), script.rfind("feedface"));
    // Nothing of the bridge may run before the frame and origin checks have returned.
    auto const guard = script.find("if (window.location.protocol !== \"app:\" || window.location.host !== "
                                   "\"localhost\") return;");
    ASSERT_NE(guard, std::string::npos);
    // If the frame check were missing, find would return npos, the largest value, and the
    // comparison would fail. Together the two comparisons demand the order frame check, origin
    // check, key.
    EXPECT_LT(script.find("if (window.top !== window.self) return;"), guard);
    EXPECT_LT(guard, script.find("feedface"));
}

} // namespace
