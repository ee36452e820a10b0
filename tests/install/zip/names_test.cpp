#include "install/zip/names.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

using install::zip::NameRules;

// Every row is judged by both systems' rules on every build: the Windows rows guard the Windows
// launcher even where only the Linux tests run, and the build's own rules answer by default.
TEST(ZipEntryName, AcceptsOnlyNamesInsideTheTarget) {
    struct Case {
        std::string name;
        bool posix;
        bool windows;
    };
    Case const cases[] = {
        {"Mistvale.exe", true, true},
        {"bin/game.exe", true, true},
        {"data\\level1.bin", true, true},
        {"data/", true, true},
        {"a/../b.txt", true, true},
        {"a/b/../../c", true, true},
        {"./x", true, true},
        {".", true, false}, // Windows: the install folder itself, which no file can replace
        {"a/./b", true, true},
        {"...", true, false}, // no name left once Windows drops the dots
        {"..a/b", true, true},
        {"a//b", true, true},
        {"", true, true},
        {"../x.dll", false, false},
        {"..", false, false},
        {"..\\x", false, false},
        {"a/../../x", false, false},
        {"a\\..\\..\\x", false, false},
        {"./../x", false, false},
        {"a/../..", false, false},
        {"/abs/path", false, false},
        {"\\abs\\path", false, false},
        {"\\\\server\\share\\x", false, false},
        {"//server/share/x", false, false},
        {"C:x", false, false},
        {"C:\\x", false, false},
        {"c:/x", false, false},
        {"z:", false, false},
        {"a\0b"s, false, false},
        {"game.exe\0"s, false, false},
        {"\0"s, false, false},
        // Trailing dots and spaces, which Windows drops: ".. " and ". ." climb like "..".
        {".. /x", true, false},
        {"..  ", true, false},
        {"... /x", true, false},
        {". ./x", true, false},
        {" ", true, false},
        {"a/.. /b", true, true}, // ".. " undoes "a" and stays inside
        {"a/.. /../x", true, false},
        {"a/. /b", true, true},
        // A last component of dots and spaces names the folder the entry lies in (or the one
        // above) once Windows drops them: ". " would be written over the install folder itself.
        {". ", true, false},
        {" . ", true, false},
        {". /", true, false},
        {"./", true, false},
        {"a/. ", true, false},
        {"a/.", true, false},
        {"a/..", true, false},
        {"a/.. ", true, false},
        {"a\\..  \\", true, false},
        {"a/b/.", true, false},
        {"readme.txt.", true, true},
        {"game.exe ", true, true},
        // Reserved device names, in any case, with or without an extension, at any depth.
        {"CON", true, false},
        {"con", true, false},
        {"Nul.txt", true, false},
        {"nul .txt", true, false},
        {"NUL.tar.gz", true, false},
        {"data/aux", true, false},
        {"prn/x", true, false},
        {"COM1", true, false},
        {"com9.log", true, false},
        {"LPT1", true, false},
        {"lpt0", true, false},
        {"CONIN$", true, false},
        {"conout$.txt", true, false},
        {"COM\xC2\xB9", true, false},     // COM¹
        {"lpt\xC2\xB3.txt", true, false}, // LPT³
        {"CON.", true, false},
        {"aux ", true, false},
        // Names that only look like devices are ordinary names.
        {"CONSOLE", true, true},
        {"icon.png", true, true},
        {"COM", true, true},
        {"COM10", true, true},
        {"LPT\xC2\xB4", true, true}, // an acute accent, no superscript digit
        {"xCON", true, true},
        {"nul_driver.dll", true, true},
        {" CON", true, true},
        // A colon opens an alternate data stream (or names a drive) on Windows.
        {"ab:c", true, false},
        {"game.exe:Zone.Identifier", true, false},
        {"data/x::$DATA", true, false},
        {"a/c:", true, false},
    };
    NameRules const native = install::zip::native_name_rules();
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(install::zip::is_safe_entry_name(c.name, NameRules::Posix), c.posix);
        EXPECT_EQ(install::zip::is_safe_entry_name(c.name, NameRules::Windows), c.windows);
        bool const accepted = native == NameRules::Windows ? c.windows : c.posix;
        EXPECT_EQ(install::zip::is_safe_entry_name(c.name), accepted);
        auto const relative = install::zip::safe_relative_path(c.name);
        EXPECT_EQ(relative.has_value(), accepted);
        if (relative) {
            EXPECT_EQ(*relative, c.name); // a passing name is used unchanged
        }
    }
}

TEST(ZipEntryName, JoinsBothSeparatorsAndDotsWithoutLeavingTheRoot) {
    struct Case {
        std::string_view name;
        std::string_view posix;
        std::string_view windows;
    };
    Case const cases[] = {
        {"data\\level1.bin", "root/data/level1.bin", "root/data/level1.bin"},
        {"data/level1.bin", "root/data/level1.bin", "root/data/level1.bin"},
        {"a/../b.txt", "root/b.txt", "root/b.txt"},
        {"a\\b\\..\\c", "root/a/c", "root/a/c"},
        {"./x", "root/x", "root/x"},
        {"data/", "root/data", "root/data"},
        {"a//b", "root/a/b", "root/a/b"},
        {"", "root", "root"},
        // Windows drops trailing dots and spaces, so the name is joined as it will be named.
        {"readme.txt. ", "root/readme.txt. ", "root/readme.txt"},
        {"a/.. /b", "root/a/.. /b", "root/b"},
        {"a/. /b", "root/a/. /b", "root/a/b"},
    };
    auto const as_text = [](std::filesystem::path const& path) {
        std::string text;
        for (auto const& part : path) {
            if (!text.empty())
                text += '/';
            text += platform::path_text(part);
        }
        return text;
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(as_text(install::zip::join_entry_path("root", c.name, NameRules::Posix)), c.posix);
        EXPECT_EQ(as_text(install::zip::join_entry_path("root", c.name, NameRules::Windows)), c.windows);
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
