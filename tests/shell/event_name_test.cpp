#include "shell/event_name.h"

#include <gtest/gtest.h>

namespace {

TEST(EventName, AdmitsOnlyLettersDigitsAndTheFourMarks) {
    struct Case {
        std::string_view name;
        bool valid;
    };
    Case const cases[] = {
        {"download-progress", true},
        {"launcher://update/status_1", true},
        {"a:b/c_d-e", true},
        {"Fortschritt", true},
        {"caf\xC3\xA9", true},              // é, a letter outside ASCII
        {"\xE6\x9B\xB4\xE6\x96\xB0", true}, // 更新
        {"\xD9\xA3", true},                 // ARABIC-INDIC DIGIT THREE
        {"\xE2\x85\xAB", true},             // Ⅻ, a letter number
        {"\xC2\xBD", true},                 // ½, an other number
        {"\xE0\xA4\x95\xE0\xA5\x85", true}, // कॅ: the vowel sign is a mark, but alphabetic
        {"\xF0\xA0\x80\x80", true},         // U+20000, an ideograph beyond the first plane
        {"e\xCC\x81", false},               // a combining accent is no letter
        {"\xE2\x80\x8B", false},            // zero width space
        {"\xED\xA0\x80", false},            // an encoded surrogate
        {"download progress", false},
        {"download.progress", false},
        {"download*", false},
        {"a\nb", false},
        {"\xF0\x9F\x8C\x8A", false}, // 🌊 is a symbol, not a letter
        {"caf\xC3", false},          // cut in the middle of a character
        {"\xFF", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell::is_valid_event_name(c.name), c.valid);
    }
}

TEST(EventName, RuleTextsAreTheBridgesOwn) {
    EXPECT_EQ(shell::EVENT_NAME_RULE_TEXT,
              "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    EXPECT_EQ(shell::EMIT_EVENT_NAME_TEXT, "only alphanumeric, '-', '/', ':', '_' permitted for event names: ");
}

} // namespace
