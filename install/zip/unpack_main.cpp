// unpack ARCHIVE DESTDIR: unpacks a ZIP archive the way the launcher installs an update. On
// failure the error text is the last line of standard error and the exit status is 1.
#include "install/zip/extract.h"

#include <cstdio>
#include <filesystem>

#ifdef _WIN32
// The arguments as UTF-16: the char form would pass them through the ANSI code page.
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    if (argc != 3) {
        std::fprintf(stderr, "usage: unpack ARCHIVE DESTDIR\n");
        return 2;
    }
    auto extracted = install::zip::extract_archive(std::filesystem::path{argv[1]}, std::filesystem::path{argv[2]});
    if (!extracted) {
        std::fprintf(stderr, "%s\n", extracted.error().c_str());
        return 1;
    }
    return 0;
}
