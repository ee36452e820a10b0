#pragma once

#include "common/result.h"

#include <string>

namespace platform {

// Opens an address with the desktop's default handler (GIO; ShellExecuteExW on Windows).
Result<void> open_url(std::string const& url);

} // namespace platform
