/*
 * Ends the process without running destructors or exit handlers, so buffered output is flushed by
 * hand first.
 */
#include "shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace shell {

void fail_start(std::string_view cause) {
    std::cerr << FATAL_START_TEXT << cause << '\n';
    end_process(EXIT_START_FAILED);
}

void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace shell
