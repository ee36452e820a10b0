/*
 * Checks how a request for a page becomes bytes: the path is percent-decoded and matched to a file
 * in a list, then the file's brotli data is expanded and compared with the size recorded beside
 * it. The first tests take these steps one at a time on hand-made lists, and later ones run them
 * together from a whole URI to a body and content type. The last test repeats the lookup and the
 * expansion on the files embedded by the build. Failures are compared with the shell's own error
 * constants, so rewording a message there does not break a test here.
 */
#include "shell/page_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> brotli(std::string const& text) {
    // Sized for the encoder's worst case, because the one-shot call fails when the output does not
    // fit.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    // On entry size holds the buffer's capacity, and on return the number of bytes written. A
    // failure is recorded without ending the test, since the fatal ASSERT macros cannot be used in
    // a function that returns a value.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<std::uint8_t const*>(text.data()), &size, out.data()));
    // Drops the unused tail, so that the data ends where the brotli stream does.
    out.resize(size);
    return out;
}

// Must stay above FILES, whose entries are built from it. Resolution tests compare only path and
// type, so no content is needed.
std::vector<unsigned char> const NO_BYTES;

// The files of a page as its build emits them, plus a nested document for the "/index.html" rule.
std::vector<shell::PageFile> const FILES = {
    {"index.html", "text/html", NO_BYTES, 0},           {"assets/index-4f2a.js", "text/javascript", NO_BYTES, 0},
    {"assets/index-77b1.css", "text/css", NO_BYTES, 0}, {"favicon.svg", "image/svg+xml", NO_BYTES, 0},
    {"about.html", "text/html", NO_BYTES, 0},           {"docs/index.html", "text/html", NO_BYTES, 0},
    {"caf\xC3\xA9.html", "text/html", NO_BYTES, 0},
};

TEST(PagePathResolution, ServesEachRequestWithTheFileTheRulesName) {
    struct Case {
        std::string_view request;
        std::string_view served;
        std::string_view content_type;
    };
    Case const cases[] = {
        {"/", "index.html", "text/html"},
        {"", "index.html", "text/html"},
        {"/index.html", "index.html", "text/html"},
        {"/settings", "index.html", "text/html"},
        {"/settings/", "index.html", "text/html"},
        {"/assets/index-4f2a.js", "assets/index-4f2a.js", "text/javascript"},
        {"/assets/index-77b1.css", "assets/index-77b1.css", "text/css"},
        {"/favicon.svg", "favicon.svg", "image/svg+xml"},
        // A script that is not there is answered with the entry document, not an error.
        {"/assets/missing-0000.js", "index.html", "text/html"},
        {"/about", "about.html", "text/html"},
        {"/about/", "about.html", "text/html"},
        {"/docs", "docs/index.html", "text/html"},
        {"/docs/", "docs/index.html", "text/html"},
        {"/assets/index%2D4f2a.js", "assets/index-4f2a.js", "text/javascript"},
        {"/caf%C3%A9", "caf\xC3\xA9.html", "text/html"},
        // Only one trailing slash is trimmed, so "//" keeps one and names no file.
        {"/about//", "index.html", "text/html"},
        {"/../index.html", "index.html", "text/html"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto const* file = shell::resolve_page_request(FILES, c.request);
        // Fatal, because the pointer is dereferenced next; it ends the whole table, not just this
        // case.
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->path, c.served);
        EXPECT_EQ(file->content_type, c.content_type);
    }
}

TEST(PagePathResolution, PercentDecodingReplacesInvalidUtf8WithReplacementCharacters) {
    struct Case {
        std::string_view encoded;
        std::string_view decoded;
    };
    // E2 opens a three-byte sequence, so E2 82 is a valid beginning cut short and gives one
    // replacement character. C0 can never start a sequence, and ED may not be followed by A0, so
    // there each byte is replaced separately: two for C0 AF, three for ED A0 80. Hexadecimal
    // digits count in either case, and an escaped slash becomes a real one.
    Case const cases[] = {
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"/a%20b", "/a b"},
        {"/%ff", "/\xEF\xBF\xBD"},
        // A truncated sequence is one maximal ill-formed part: one replacement character.
        {"/%E2%82", "/\xEF\xBF\xBD"},
        {"/%E2%82x", "/\xEF\xBF\xBDx"},
        // An overlong form and a surrogate are ill-formed byte by byte.
        {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"/%F0%9F%8C%8A", "/\xF0\x9F\x8C\x8A"},
        // Escapes without two hexadecimal digits stay as they are.
        {"/100%", "/100%"},
        {"/%zz", "/%zz"},
        {"/%4", "/%4"},
        {"/%2f", "//"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(shell::percent_decode_path(c.encoded), c.decoded);
    }
}

TEST(PageFileDecompression, AnswersTheOriginalBytes) {
    // The long run of one letter makes the 3038 bytes of text far larger than their compressed
    // form.
    std::string const text = "<!doctype html><title>Tidewell</title>" + std::string(3000, 'x');
    auto const compressed = brotli(text);
    shell::PageFile const file{"index.html", "text/html", compressed, text.size()};
    auto const bytes = shell::decompress_page_file(file);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, text);
}

TEST(PageFileDecompression, RejectsBytesThatAreNotTheRecordedFile) {
    auto compressed = brotli("body { color: teal; }");
    // The stream itself is intact but expands to 21 bytes, not the recorded 5.
    shell::PageFile const wrong_size{"a.css", "text/css", compressed, 5};
    // The opposite case: the recorded size of 21 is right, but only the first three bytes of the
    // stream are there.
    auto const truncated_bytes = std::vector<unsigned char>(compressed.begin(), compressed.begin() + 3);
    shell::PageFile const truncated{"a.css", "text/css", truncated_bytes, 21};
    for (auto const* file : {&wrong_size, &truncated}) {
        auto const bytes = shell::decompress_page_file(*file);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error(), shell::PAGE_FILE_CORRUPT);
    }
}

// Both web views hand the whole request URI to the same code; only the app's origin is served,
// and the query and fragment never take part in the lookup.
TEST(PageRequestServing, AnswersAppOriginUrisWithTheResolvedFileAndItsType) {
    std::string const html = "<!doctype html><p>entry</p>";
    std::string const script = "export const x = 1;";
    auto const html_bytes = brotli(html);
    auto const script_bytes = brotli(script);
    std::vector<shell::PageFile> const files = {{"index.html", "text/html", html_bytes, html.size()},
                                                {"assets/app.js", "text/javascript", script_bytes, script.size()}};
    struct Case {
        std::string_view uri;
        std::string_view body; // empty: refused as not found
        std::string_view content_type;
    };
    Case const cases[] = {
        {"app://localhost", html, "text/html"},
        {"app://localhost/", html, "text/html"},
        {"app://localhost/index.html?reload=1#top", html, "text/html"},
        {"app://localhost/assets/app.js", script, "text/javascript"},
        {"app://localhost/assets/app.js?v=2", script, "text/javascript"},
        {"app://localhost/assets/app.js#x", script, "text/javascript"},
        {"app://localhost/assets/app%2Ejs", script, "text/javascript"},
        {"app://localhost/settings/", html, "text/html"},
        {"app://localhost/assets/missing.js", html, "text/html"},
        {"app://localhost?assets/app.js", html, "text/html"},
        {"app://localhost.example/assets/app.js", "", ""},
        {"app://localhost:8080/index.html", "", ""},
        {"https://localhost/index.html", "", ""},
        {"app://other/index.html", "", ""},
        {"", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.uri);
        auto const page = shell::serve_page_request(files, c.uri);
        // An empty body can mark a refusal because neither file in the list is empty.
        if (c.body.empty()) {
            ASSERT_FALSE(page.has_value());
            EXPECT_EQ(page.error(), shell::PAGE_FILE_NOT_FOUND);
            continue;
        }
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_EQ(page->body, c.body);
        EXPECT_EQ(page->content_type, c.content_type);
    }
}

// The lookup succeeds here, but the 21 bytes of the stylesheet do not match the recorded 3. The
// caller must get the decompression error itself, not the one for a missing file.
TEST(PageRequestServing, ReportsAFileThatDoesNotDecompress) {
    auto const compressed = brotli("body { color: teal; }");
    std::vector<shell::PageFile> const files = {{"index.html", "text/html", compressed, 3}};
    auto const page = shell::serve_page_request(files, "app://localhost/");
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), shell::PAGE_FILE_CORRUPT);
}

TEST(EmbeddedPageFiles, HoldTheEntryDocumentAsHtml) {
    auto const* entry = shell::resolve_page_request(shell::embedded_page_files(), "/");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, "index.html");
    EXPECT_EQ(entry->content_type, "text/html");
    auto const bytes = shell::decompress_page_file(*entry);
    ASSERT_TRUE(bytes.has_value());
    // Searches for the literal text, so a build that writes the tag with other quotes or puts
    // another attribute first fails here.
    EXPECT_NE(bytes->find("<script type=\"module\""), std::string::npos);
}

} // namespace
