#pragma once

#include "common/result.h"

#include <filesystem>

namespace install::zip {

// Unpacks every entry of the archive over `install_folder`, in central-directory order. Unsafe
// names are skipped silently; the first failure stops with its text and leaves earlier entries.
Result<void> extract_archive(std::filesystem::path const& archive, std::filesystem::path const& install_folder);

} // namespace install::zip
