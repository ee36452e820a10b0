/*
 * Checks that UTF-8 text turned into a path and back keeps its bytes, for names of one to four
 * bytes a character and for empty text.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(PathText, CarriesUtf8TextIntoPathsAndBackUnchanged) {
    std::string const texts[] = {
        "Mistvale.exe",
        "data/level 1.bin",
        "s\xC3\xA9ssion.json",                   // é: two bytes
        "\xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC", // €, 日本: three bytes each
        "\xF0\x9F\x8E\xAE",                      // 🎮: outside the Basic Multilingual Plane
        "",
    };
    for (auto const& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(platform::path_text(platform::path_from_text(text)), text);
    }
}

TEST(PathText, JoinsComponentsAsSeparateNames) {
    fs::path const joined = platform::path_from_text("game") / platform::path_from_text("d\xC3\xA9j\xC3\xA0");
    // The join must add a real separator: filename gives back only the accented name, and
    // parent_path only "game".
    EXPECT_EQ(platform::path_text(joined.filename()), "d\xC3\xA9j\xC3\xA0");
    EXPECT_EQ(platform::path_text(joined.parent_path()), "game");
}

} // namespace
