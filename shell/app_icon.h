#pragma once

#include <span>

namespace shell {

// One PNG image of the application icon, `size` pixels square.
struct IconImage {
    int size = 0;
    std::span<unsigned char const> png;
};

// The application icon compiled into the executable, smallest image first.
std::span<IconImage const> application_icon_images();

} // namespace shell
