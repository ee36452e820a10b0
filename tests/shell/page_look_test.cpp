// The launcher's own page, as the build embeds it, in the real web view under Xvfb: the styles the
// engine computes for every element of the look, walked through the screens that show them, held
// against the look's table. The commands answer from here, so that every screen can be reached.
#include "common/runtime.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/page_files.h"
#include "shell/web_view.h"
#include "web_view_driving.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
using shell_test::run_until;

// How long the page may take to reach a screen, or a transition its end.
constexpr std::chrono::seconds WAIT_LIMIT{20};

// What the measuring scripts reported, by the name they gave (main thread only).
std::vector<json> g_answers;

// Holds download_and_install on the blocking pool until the test lets the download end.
shell_test::Gate g_download_ends;

shell::Reply answer(shell::CommandContext const&, json const& arguments) {
    g_answers.push_back(arguments);
    return std::string{"null"};
}

shell::Reply remembered_session(shell::CommandContext const&, json const&) {
    return std::string{R"({"access":"a","refresh":"r"})"};
}

shell::Reply nothing(shell::CommandContext const&, json const&) {
    return std::string{"null"};
}

shell::Reply launch_fails(shell::CommandContext const&, json const&) {
    return Error{"game executable not found at C:\\Games\\Mistvale.exe"};
}

common::Task<shell::Reply> not_up_to_date(shell::CommandContext, json) {
    co_return std::string{R"({"version":"1.4.0","up_to_date":false})"};
}

common::Task<shell::Reply> sign_in_refused(shell::CommandContext, json) {
    co_return Error{"server returned 401 Unauthorized: bad credentials"};
}

common::Task<shell::Reply> download_until_let_go(shell::CommandContext context, json) {
    co_await g_download_ends.pass(context.runtime);
    co_return std::string{"null"};
}

// Sends the page one download-progress event with the arguments as its payload.
common::Task<shell::Reply> emit_progress(shell::CommandContext context, json arguments) {
    (void)context.app.emit("download-progress", arguments.dump());
    co_return std::string{"null"};
}

shell::Command const COMMANDS[] = {
    {"answer", shell::RunsOn::MainThread, answer, nullptr},
    {"emit_progress", shell::RunsOn::Runtime, nullptr, emit_progress},
    {"login", shell::RunsOn::Runtime, nullptr, sign_in_refused},
    {"load_saved_session", shell::RunsOn::MainThread, remembered_session, nullptr},
    {"save_saved_session", shell::RunsOn::MainThread, nothing, nullptr},
    {"sign_out", shell::RunsOn::MainThread, nothing, nullptr},
    {"check_update", shell::RunsOn::Runtime, nullptr, not_up_to_date},
    {"download_and_install", shell::RunsOn::Runtime, nullptr, download_until_let_go},
    {"launch_game", shell::RunsOn::MainThread, launch_fails, nullptr},
};

// Writes every rgb() and rgba() colour in a computed value as the stylesheet writes colours:
// "#rrggbb", or "#rrggbbaa" when it is not opaque, the opacity rounded to a byte. The table gives
// colours that way; the engine computes them as rgb() with an opacity fraction.
std::string with_hex_colours(std::string const& value) {
    static std::regex const colour{R"(rgba?\((\d+), (\d+), (\d+)(?:, ([0-9.]+))?\))"};
    std::string result;
    auto rest = value.cbegin();
    for (std::sregex_iterator it{value.begin(), value.end(), colour}, end; it != end; ++it) {
        auto const& match = *it;
        result.append(rest, match[0].first);
        char hex[10];
        std::snprintf(hex, sizeof hex, "#%02x%02x%02x", std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]));
        result += hex;
        if (match[4].matched) {
            long const alpha = std::lround(std::stod(match[4]) * 255);
            if (alpha != 255) {
                std::snprintf(hex, sizeof hex, "%02lx", alpha);
                result += hex;
            }
        }
        rest = match[0].second;
    }
    result.append(rest, value.cend());
    return result;
}

// Whether a computed value is the expected one. A length in pixels may differ by the engine's
// layout unit, 1/64 px, from the exact figure the table gives.
bool is_value(std::string const& computed, std::string_view expected) {
    if (computed == expected)
        return true;
    static std::regex const pixels{R"(-?[0-9.]+px)"};
    std::string const wanted{expected};
    if (!std::regex_match(computed, pixels) || !std::regex_match(wanted, pixels))
        return false;
    return std::abs(std::stod(computed) - std::stod(wanted)) <= 1.0 / 64;
}

// One computed property of the first element a selector finds.
struct Style {
    std::string_view what; // the look table's row
    std::string_view selector;
    std::string_view property;
    std::string_view expected; // colours written as the stylesheet writes them
    std::string_view pseudo = "";
};

class PageLook : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(shell::initialize_toolkit().has_value()); }

    void SetUp() override {
        g_answers.clear();
        g_download_ends.close();
        auto window = shell_test::PageWindow::open(COMMANDS, shell::embedded_page_files());
        ASSERT_TRUE(window.has_value()) << window.error();
        m_window = std::move(*window);
    }

    void TearDown() override {
        g_download_ends.open();
        m_window.reset();
    }

    // The value of a script expression in the page (a promise is waited for), or nothing when no
    // answer came within a few seconds (a script evaluated while the page is still loading is lost).
    std::optional<json> ask(std::string const& expression) {
        std::string const name = "answer " + std::to_string(++m_questions);
        m_window->view().evaluate_script("{ Promise.resolve().then(() => (" + expression +
                                         ")).then((value) => window.__TIDEWELL_BRIDGE__.invoke(\"answer\", { name: " +
                                         json(name).dump() + ", value: value === undefined ? null : value }));}");
        json const* found = nullptr;
        run_until(
            [&] {
                for (auto const& answer : g_answers)
                    if (answer.value("name", "") == name)
                        found = &answer;
                return found != nullptr;
            },
            5);
        if (found == nullptr)
            return std::nullopt;
        return (*found)["value"];
    }

    // Waits until the expression is true in the page, asking again after each answer.
    bool wait_in_page(std::string const& expression) {
        auto const deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ask("Boolean(" + expression + ")") == json(true))
                return true;
        }
        return false;
    }

    // The computed value, colours as hex, of `property` of the first element `selector` finds.
    std::string computed(std::string_view selector, std::string_view property, std::string_view pseudo = "") {
        auto const value =
            ask("(() => { const e = document.querySelector(" + json(selector).dump() +
                "); return e && getComputedStyle(e, " + (pseudo.empty() ? std::string{"null"} : json(pseudo).dump()) +
                ").getPropertyValue(" + json(property).dump() + "); })()");
        if (!value || !value->is_string())
            return "(no such element)";
        return with_hex_colours(value->get<std::string>());
    }

    void expect_styles(std::vector<Style> const& styles) {
        for (auto const& style : styles) {
            SCOPED_TRACE(std::string{style.what} + ": " + std::string{style.selector} + std::string{style.pseudo} +
                         " " + std::string{style.property});
            auto const value = computed(style.selector, style.property, style.pseudo);
            EXPECT_TRUE(is_value(value, style.expected)) << value << " is not " << style.expected;
        }
    }

    // For a value reached through a transition: waits until it has eased to `expected`.
    void expect_eased_to(Style const& style) {
        SCOPED_TRACE(std::string{style.what} + ": " + std::string{style.selector} + " " + std::string{style.property});
        auto const deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        std::string value = computed(style.selector, style.property);
        while (!is_value(value, style.expected) && std::chrono::steady_clock::now() < deadline)
            value = computed(style.selector, style.property);
        EXPECT_TRUE(is_value(value, style.expected)) << value << " is not " << style.expected;
    }

    // Moves the pointer to the middle of the first element `selector` finds.
    void point_at(std::string_view selector) {
        auto const box = ask("(() => { const r = document.querySelector(" + json(selector).dump() +
                             ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
        ASSERT_TRUE(box && box->is_array()) << selector;
        shell_test::move_pointer(shell_test::the_web_view(), (*box)[0].get<double>(), (*box)[1].get<double>());
    }

    std::unique_ptr<shell_test::PageWindow> m_window;
    int m_questions = 0;
};

// The colours and lengths below are the look table's, written by hand; lengths the table gives
// relative to something else are worked out here: the panel's content is 360 - 2 × 1 - 2 × 32 =
// 294 px wide (every box is sized by its border box), the window 620 px high.
TEST_F(PageLook, EveryElementHasTheTablesStyle) {
    std::string const gradient = "linear-gradient(90deg, #7dd3fc, #a78bfa)";
    std::string const fonts = "\"Segoe UI\", Inter, Avenir, Helvetica, Arial, sans-serif";

    // Updating, before any event: the indeterminate bar.
    ASSERT_TRUE(wait_in_page("document.querySelector('.progress-fill.indeterminate')"));
    expect_styles({
        {"whole page", ":root", "color-scheme", "dark"},
        {"whole page", ":root", "font-family", fonts},
        {"whole page", ".progress-label", "font-family", fonts},
        {"whole page", ".panel", "box-sizing", "border-box"},
        {"whole page", ".progress-track", "box-sizing", "border-box"},
        {"whole page", ".panel", "box-sizing", "border-box", "::before"},
        {"whole page", ".panel", "box-sizing", "border-box", "::after"},
        {"html", "html", "height", "620px"},
        {"html", "html", "margin", "0px"},
        {"body", "body", "height", "620px"},
        {"body", "body", "margin", "0px"},
        {"root", "#root", "height", "620px"},
        {"root", "#root", "margin", "0px"},
        {"body", "body", "background-image", "radial-gradient(circle at 50% 0%, #1c2333, #0b0e16 65%)"},
        {"body", "body", "color", "#f2f3f7"},
        {"launcher", "main.launcher", "min-height", "620px"},
        {"launcher", "main.launcher", "display", "flex"},
        {"launcher", "main.launcher", "align-items", "center"},
        {"launcher", "main.launcher", "justify-content", "center"},
        {"launcher", "main.launcher", "-webkit-user-select", "none"},
        {"panel", ".panel", "width", "360px"},
        {"panel", ".panel", "padding", "36px 32px"},
        {"panel", ".panel", "border-radius", "16px"},
        {"panel", ".panel", "background-color", "#161b29d9"},
        {"panel", ".panel", "border", "1px solid #ffffff0f"},
        {"panel", ".panel", "box-shadow", "#00000073 0px 20px 60px 0px"},
        {"panel", ".panel", "display", "flex"},
        {"panel", ".panel", "flex-direction", "column"},
        {"panel", ".panel", "gap", "14px"},
        {"title", ".title", "margin", "0px"},
        {"title", ".title", "font-size", "26px"},
        {"title", ".title", "font-weight", "700"},
        {"title", ".title", "letter-spacing", "0.78px"},
        {"title", ".title", "text-align", "center"},
        {"title", ".title", "background-image", gradient},
        {"title", ".title", "-webkit-background-clip", "text"},
        {"title", ".title", "color", "#00000000"},
        {"subtitle", ".subtitle", "margin", "0px 0px 8px"},
        {"subtitle", ".subtitle", "text-align", "center"},
        {"subtitle", ".subtitle", "color", "#9aa3b8"},
        {"subtitle", ".subtitle", "font-size", "14px"},
        {"progress-track", ".progress-track", "height", "8px"},
        {"progress-track", ".progress-track", "border-radius", "999px"},
        {"progress-track", ".progress-track", "background-color", "#ffffff14"},
        {"progress-track", ".progress-track", "overflow", "hidden"},
        {"progress-fill", ".progress-fill", "height", "8px"},
        {"progress-fill", ".progress-fill", "border-radius", "999px"},
        {"progress-fill", ".progress-fill", "background-image", gradient},
        {"progress-fill indeterminate", ".progress-fill", "width", "117.6px"},
        {"progress-fill indeterminate", ".progress-fill", "animation-name", "indeterminate"},
        {"progress-fill indeterminate", ".progress-fill", "animation-duration", "1.2s"},
        {"progress-fill indeterminate", ".progress-fill", "animation-timing-function", "ease-in-out"},
        {"progress-fill indeterminate", ".progress-fill", "animation-iteration-count", "infinite"},
        {"progress-label", ".progress-label", "margin", "0px"},
        {"progress-label", ".progress-label", "text-align", "center"},
        {"progress-label", ".progress-label", "font-size", "13px"},
        {"progress-label", ".progress-label", "color", "#9aa3b8"},
    });
    // The animation moves the fill horizontally from -100 % to 250 % of its own width (the engine
    // writes a translation along x alone as translate()).
    EXPECT_EQ(ask("document.querySelector('.progress-fill').getAnimations()[0].effect.getKeyframes()"
                  ".map((k) => [k.offset, k.transform])"),
              json::parse(R"json([[0, "translate(-100%)"], [1, "translate(250%)"]])json"));

    // A reported size: the determinate bar, whose width eases.
    ASSERT_TRUE(ask("window.__TIDEWELL_BRIDGE__.invoke('emit_progress', { downloaded: 50, total: 100 })"));
    ASSERT_TRUE(wait_in_page("!document.querySelector('.progress-fill.indeterminate')"));
    expect_styles({
        {"progress-fill", ".progress-fill", "transition-property", "width"},
        {"progress-fill", ".progress-fill", "transition-duration", "0.2s"},
        {"progress-fill", ".progress-fill", "height", "8px"},
    });
    expect_eased_to({"progress-fill", ".progress-fill", "width", "147px"});

    // Ready, then a failed launch: the play button, the link and the error.
    g_download_ends.open();
    ASSERT_TRUE(wait_in_page("document.querySelector('.primary.play')"));
    ASSERT_TRUE(ask("document.querySelector('.primary.play').click()"));
    ASSERT_TRUE(wait_in_page("document.querySelector('.error')"));
    expect_styles({
        {"every button", ".primary.play", "font-family", fonts},
        {"every button", ".primary.play", "cursor", "pointer"},
        {"every button", ".primary.play", "border-style", "none"},
        {"every button", ".link", "font-family", fonts},
        {"every button", ".link", "cursor", "pointer"},
        {"every button", ".link", "border-style", "none"},
        {"primary play", ".primary.play", "padding", "16px"},
        {"primary play", ".primary.play", "font-size", "17px"},
        {"primary play", ".primary.play", "margin-top", "8px"},
        {"primary play", ".primary.play", "border-radius", "10px"},
        {"link", ".link", "background-color", "#00000000"},
        {"link", ".link", "background-image", "none"},
        {"link", ".link", "color", "#7f8aa3"},
        {"link", ".link", "font-size", "13px"},
        {"link", ".link", "padding", "4px"},
        {"error", ".error", "margin", "0px"},
        {"error", ".error", "padding", "8px 10px"},
        {"error", ".error", "border-radius", "8px"},
        {"error", ".error", "background-color", "#f871711f"},
        {"error", ".error", "border", "1px solid #f8717159"},
        {"error", ".error", "color", "#fca5a5"},
        {"error", ".error", "font-size", "13px"},
    });
    point_at(".link");
    expect_eased_to({"link under the pointer", ".link", "color", "#f2f3f7"});

    // Sign out: the sign-in form, which keeps the launch's error.
    ASSERT_TRUE(ask("document.querySelector('.link').click()"));
    ASSERT_TRUE(wait_in_page("document.querySelector('form.panel')"));
    expect_styles({
        {"field", ".field", "display", "flex"},
        {"field", ".field", "flex-direction", "column"},
        {"field", ".field", "gap", "6px"},
        {"field", ".field", "font-size", "13px"},
        {"field", ".field", "color", "#b7bfd1"},
        {"input", ".field input[type=password]", "padding", "10px 12px"},
        {"input", ".field input[type=password]", "border-radius", "8px"},
        {"input", ".field input[type=password]", "border", "1px solid #ffffff1a"},
        {"input", ".field input[type=password]", "background-color", "#00000040"},
        {"input", ".field input[type=password]", "color", "#f2f3f7"},
        {"input", ".field input[type=password]", "font-size", "14px"},
        {"input", ".field input[type=password]", "outline-style", "none"},
        {"input", ".field input[type=password]", "transition-property", "border-color"},
        {"input", ".field input[type=password]", "transition-duration", "0.15s"},
        {"checkbox", ".checkbox", "display", "flex"},
        {"checkbox", ".checkbox", "flex-direction", "row"},
        {"checkbox", ".checkbox", "align-items", "center"},
        {"checkbox", ".checkbox", "gap", "8px"},
        {"checkbox", ".checkbox", "font-size", "13px"},
        {"checkbox", ".checkbox", "color", "#9aa3b8"},
        {"every button", ".primary", "font-family", fonts},
        {"every button", ".primary", "cursor", "pointer"},
        {"every button", ".primary", "border-style", "none"},
        {"primary", ".primary", "margin-top", "8px"},
        {"primary", ".primary", "padding", "12px"},
        {"primary", ".primary", "border-radius", "10px"},
        {"primary", ".primary", "font-size", "15px"},
        {"primary", ".primary", "font-weight", "600"},
        {"primary", ".primary", "color", "#0b0e16"},
        {"primary", ".primary", "background-image", gradient},
        {"primary", ".primary", "transition-property", "transform, opacity"},
        {"primary", ".primary", "transition-duration", "0.1s, 0.15s"},
        {"primary", ".primary", "transform", "none"},
        {"error", ".error", "color", "#fca5a5"},
    });

    // A focused input, a button under the pointer, and a disabled button.
    ASSERT_TRUE(ask("document.querySelector('.field input[type=password]').focus()"));
    expect_eased_to({"input when focused", ".field input[type=password]", "border-color", "#7dd3fc"});
    point_at(".primary");
    expect_eased_to({"primary under the pointer", ".primary", "transform", "matrix(1, 0, 0, 1, 0, -1)"});
    ASSERT_TRUE(ask("document.querySelector('.primary').disabled = true"));
    expect_eased_to({"primary disabled", ".primary", "opacity", "0.6"});
    expect_styles({
        {"primary disabled", ".primary", "cursor", "default"},
        // Under the pointer still, but disabled: it does not rise.
        {"primary disabled", ".primary", "transform", "none"},
    });
}

} // namespace
