// The launcher's own page as the build embeds it from ui/: the four files, their content types,
// and an entry document that names the script and the stylesheet the table holds.
#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The lambdas passed in must capture nothing, since `wanted` is a plain function pointer. The
// result points at the table's own entries, so the table has to outlive it.
std::vector<shell::PageFile const*> files_where(bool (*wanted)(std::string_view path)) {
    std::vector<shell::PageFile const*> found;
    for (auto const& file : shell::embedded_page_files())
        if (wanted(file.path))
            found.push_back(&file);
    return found;
}

TEST(EmbeddedLauncherPage, HoldsTheFourPageFilesWithTheirContentTypes) {
    auto const scripts =
        files_where([](std::string_view path) { return path.starts_with("assets/") && path.ends_with(".js"); });
    auto const styles =
        files_where([](std::string_view path) { return path.starts_with("assets/") && path.ends_with(".css"); });
    // Only a path without a slash counts: `icon.svg` matches, `assets/icon.svg` does not.
    auto const icons = files_where(
        [](std::string_view path) { return path.find('/') == std::string_view::npos && path.ends_with(".svg"); });
    auto const entry = files_where([](std::string_view path) { return path == "index.html"; });
    // These four checks stop the test on failure, because the lines below read element 0 of each
    // list.
    ASSERT_EQ(scripts.size(), 1u);
    ASSERT_EQ(styles.size(), 1u);
    ASSERT_EQ(icons.size(), 1u);
    ASSERT_EQ(entry.size(), 1u);
    // No path can fall into two of the groups, so one file in each and four in total leave no file
    // outside them.
    EXPECT_EQ(shell::embedded_page_files().size(), 4u);
    EXPECT_EQ(scripts[0]->content_type, "text/javascript");
    EXPECT_EQ(styles[0]->content_type, "text/css");
    EXPECT_EQ(icons[0]->content_type, "image/svg+xml");
    EXPECT_EQ(entry[0]->content_type, "text/html");

    auto const document = shell::decompress_page_file(*entry[0]);
    ASSERT_TRUE(document.has_value());
    for (auto const* named : {scripts[0], styles[0], icons[0]}) {
        SCOPED_TRACE(named->path);
        // The search includes both quotes and the leading slash, so `assets/a.js` must appear as
        // `"/assets/a.js"`; a relative reference fails.
        EXPECT_NE(document->find("\"/" + std::string{named->path} + "\""), std::string::npos);
    }
    EXPECT_NE(document->find("type=\"module\""), std::string::npos);
}

TEST(EmbeddedLauncherPage, EveryFileDecompressesToItsRecordedSize) {
    for (auto const& file : shell::embedded_page_files()) {
        SCOPED_TRACE(file.path);
        auto const bytes = shell::decompress_page_file(file);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), file.size);
        // Without this, an empty file with a recorded size of 0 would pass the comparison above.
        EXPECT_GT(file.size, 0u);
        // Brotli at its highest quality must actually shrink the page's text files.
        if (file.size > 1000) {
            EXPECT_LT(file.compressed.size(), file.size);
        }
    }
}

} // namespace
