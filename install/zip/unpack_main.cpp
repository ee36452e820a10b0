// unpack ARCHIVE DESTDIR: unpacks a ZIP archive the way the launcher installs an update. On
// failure the error text is the last line of standard error and the exit status is 1.
#include "install/zip/extract.h"
#include "platform/paths.h"

#include <cstdio>

int main(int argc, char** argv) {
    auto arguments = platform::program_arguments(argc, argv);
    if (!arguments) {
        std::fprintf(stderr, "%s\n", arguments.error().c_str());
        return 1;
    }
    if (arguments->size() != 2) {
        std::fprintf(stderr, "usage: unpack ARCHIVE DESTDIR\n");
        return 2;
    }
    auto extracted = install::zip::extract_archive((*arguments)[0], (*arguments)[1]);
    if (!extracted) {
        std::fprintf(stderr, "%s\n", extracted.error().c_str());
        return 1;
    }
    return 0;
}
