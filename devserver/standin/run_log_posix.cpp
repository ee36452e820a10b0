#include "run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace standin {

std::optional<std::string> working_folder() {
    std::error_code error;
    auto const folder = std::filesystem::current_path(error);
    if (error)
        return std::nullopt;
    return folder.string();
}

long long process_id() {
    return static_cast<long long>(::getpid());
}

bool append_line(char const* name, std::string const& line) {
    // One write on an append-only descriptor keeps the lines of two games started together whole.
    int const fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    bool written = true;
    // A write may take only part of the line, so the loop sends the rest from `done` on; an
    // interrupted call is simply repeated. An empty line writes nothing and succeeds.
    while (done < line.size()) {
        auto const count = ::write(fd, line.data() + done, line.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    ::close(fd);
    return written;
}

} // namespace standin
