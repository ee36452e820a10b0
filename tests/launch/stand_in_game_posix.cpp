/*
 * Collects the process id, the records folder, the arguments and the targets of descriptors 0 to
 * 2, then lets record() write them down and uses its answer as the exit status.
 */
#include "stand_in_game.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    stand_in::Start start;
    start.process_id = ::getpid();
    if (char const* folder = std::getenv("MISTVALE_STAND_IN_RECORDS"))
        start.records_folder = folder;
    start.arguments.assign(argv, argv + argc);
    // A descriptor that is not open has no link under /proc, so the failed read is noted as
    // "closed".
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code error;
        fs::path const target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        start.stream_lines +=
            "fd" + std::to_string(fd) + "=" + (error ? std::string{"closed"} : target.string()) + "\n";
    }
    return stand_in::record(start);
}
