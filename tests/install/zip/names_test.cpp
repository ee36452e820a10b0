#include "install/zip/names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

TEST(ZipEntryName, AcceptsOnlyNamesInsideTheTarget) {
    struct Case {
        std::string name;
        bool accepted;
    };
    Case const cases[] = {
        {"Mistvale.exe", true},
        {"bin/game.exe", true},
        {"data\\level1.bin", true},
        {"data/", true},
        {"a/../b.txt", true},
        {"a/b/../../c", true},
        {"./x", true},
        {".", true},
        {"a/./b", true},
        {"...", true},
        {"..a/b", true},
        {"a//b", true},
        {"ab:c", true},
        {"", true},
        {"../x.dll", false},
        {"..", false},
        {"..\\x", false},
        {"a/../../x", false},
        {"a\\..\\..\\x", false},
        {"./../x", false},
        {"a/../..", false},
        {"/abs/path", false},
        {"\\abs\\path", false},
        {"\\\\server\\share\\x", false},
        {"//server/share/x", false},
        {"C:x", false},
        {"C:\\x", false},
        {"c:/x", false},
        {"z:", false},
        {"a\0b"s, false},
        {"game.exe\0"s, false},
        {"\0"s, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(install::zip::is_safe_entry_name(c.name), c.accepted);
        auto const relative = install::zip::safe_relative_path(c.name);
        EXPECT_EQ(relative.has_value(), c.accepted);
        if (relative) {
            EXPECT_EQ(*relative, c.name); // a passing name is used unchanged
        }
    }
}

TEST(ZipEntryName, JoinsBothSeparatorsAndDotsWithoutLeavingTheRoot) {
    struct Case {
        std::string_view name;
        std::string_view joined;
    };
    Case const cases[] = {
        {"data\\level1.bin", "/root/data/level1.bin"},
        {"data/level1.bin", "/root/data/level1.bin"},
        {"a/../b.txt", "/root/b.txt"},
        {"a\\b\\..\\c", "/root/a/c"},
        {"./x", "/root/x"},
        {"data/", "/root/data"},
        {"a//b", "/root/a/b"},
        {"", "/root"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(install::zip::join_entry_path("/root", c.name).string(), c.joined);
    }
}

TEST(ZipEntryName, TellsFoldersByTheirTrailingSeparator) {
    EXPECT_TRUE(install::zip::is_folder_name("data/"));
    EXPECT_TRUE(install::zip::is_folder_name("data\\"));
    EXPECT_FALSE(install::zip::is_folder_name("data"));
    EXPECT_FALSE(install::zip::is_folder_name(""));
}

TEST(ZipEntryName, DecodesUnflaggedNamesAsCodePage437) {
    struct Case {
        std::string raw;
        std::string decoded;
    };
    Case const cases[] = {
        {"plain.txt", "plain.txt"},
        {"\x94", "\xC3\xB6"},             // ö
        {"\x84\x86", "\xC3\xA4\xC3\xA5"}, // äå
        {"\xE1", "\xC3\x9F"},             // ß
        {"\xB0", "\xE2\x96\x91"},         // ░
        {"\xFF", "\xC2\xA0"},             // no-break space
        {"\x9E", "\xE2\x82\xA7"},         // ₧
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.raw));
        EXPECT_EQ(install::zip::decode_entry_name(c.raw, false), c.decoded);
    }
}

TEST(ZipEntryName, KeepsFlaggedUtf8AndReplacesBrokenSequences) {
    struct Case {
        std::string raw;
        std::string decoded;
    };
    Case const cases[] = {
        {"\xE8\xA1\xA8.txt", "\xE8\xA1\xA8.txt"}, // 表.txt
        {"\xF0\x9F\x94\xA5", "\xF0\x9F\x94\xA5"}, // a four-byte sequence
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        // A truncated sequence is one maximal ill-formed subsequence: one U+FFFD, and the byte
        // that cut it short is read again.
        {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
        {"\xC3", "\xEF\xBF\xBD"},                                 // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.raw));
        EXPECT_EQ(install::zip::decode_entry_name(c.raw, true), c.decoded);
    }
}

} // namespace
