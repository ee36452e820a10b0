// Hands the launcher's generated page table to the C floor program, so that both load the very
// same compressed bytes.
#include "shell/page_files.h"

#include <cstddef>

extern "C" {

struct floor_page_file {
    char const* path;
    std::size_t path_size;
    char const* content_type;
    std::size_t content_type_size;
    unsigned char const* compressed;
    std::size_t compressed_size;
    std::size_t size;
};

std::size_t floor_page_file_count(void) {
    return shell::embedded_page_files().size();
}

int floor_page_file_at(std::size_t index, floor_page_file* out) {
    auto const files = shell::embedded_page_files();
    if (index >= files.size())
        return 0;
    auto const& file = files[index];
    *out = {file.path.data(),
            file.path.size(),
            file.content_type.data(),
            file.content_type.size(),
            file.compressed.data(),
            file.compressed.size(),
            file.size};
    return 1;
}
}
