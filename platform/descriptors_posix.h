#pragma once

#include "common/result.h"
#include "platform/handle.h"

#include <cstddef>
#include <sys/types.h>

// What the POSIX files of platform/ share about descriptors.
namespace platform {

struct CloseDescriptor {
    void operator()(std::intptr_t descriptor) const noexcept;
};
// A descriptor that is not handed out as a File.
using Descriptor = UniqueHandle<CloseDescriptor>;

// open(), tried again when a signal interrupted it.
int open_retrying(char const* path, int flags, mode_t mode);

// read(), tried again when a signal interrupted it: the count, 0 at the end, -1 with errno set.
ssize_t read_retrying(int descriptor, void* buffer, std::size_t size);

// Writes every byte, going on after a partial write or an interruption.
Result<void> write_all_to(int descriptor, char const* data, std::size_t size);

} // namespace platform
