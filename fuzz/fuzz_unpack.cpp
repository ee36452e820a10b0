// libFuzzer target: every input is written to a file and unpacked into a fresh folder, and the
// reader is also walked entry by entry past failures, so that damaged later entries are reached.
// Aborts when anything appears outside the unpack folder.
#include "install/zip/extract.h"
#include "install/zip/names.h"
#include "install/zip/reader.h"
#include "platform/files.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

// Inputs that declare more than this in total are only walked by the reader with a cap, so that
// a small input cannot make each run write hundreds of megabytes.
constexpr std::uint64_t WRITE_LIMIT = 8 * 1024 * 1024;

fs::path const& work_folder() {
    static fs::path const folder = [] {
        std::string pattern = (fs::temp_directory_path() / "fuzz-unpack-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return fs::path{pattern};
    }();
    return folder;
}

void walk_reader(fs::path const& archive_path) {
    auto file = platform::File::open_for_reading(archive_path);
    if (!file)
        return;
    auto archive = install::zip::Archive::open(std::move(*file));
    if (!archive)
        return;
    std::array<std::byte, 8192> buffer{};
    for (std::size_t index = 0; index < (*archive)->entry_count(); ++index) {
        auto const& entry = (*archive)->entry(index);
        (void)install::zip::is_safe_entry_name(entry.name);
        auto reader = (*archive)->open_entry(index);
        if (!reader)
            continue;
        std::uint64_t total = 0;
        for (;;) {
            auto count = (*reader)->read(buffer);
            if (!count || *count == 0)
                break;
            total += *count;
            if (total > entry.uncompressed_size)
                std::abort(); // the reader must never yield more than the recorded size
            if (total > WRITE_LIMIT)
                break;
        }
    }
}

std::uint64_t declared_total(fs::path const& archive_path) {
    auto file = platform::File::open_for_reading(archive_path);
    if (!file)
        return 0;
    auto archive = install::zip::Archive::open(std::move(*file));
    if (!archive)
        return 0;
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < (*archive)->entry_count(); ++index) {
        auto const size = (*archive)->entry(index).uncompressed_size;
        if (size > WRITE_LIMIT || total + size > WRITE_LIMIT)
            return WRITE_LIMIT + 1;
        total += size;
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    fs::path const& folder = work_folder();
    fs::path const archive_path = folder / "input.zip";
    fs::path const target = folder / "out";
    std::error_code error;
    fs::remove_all(target, error);
    if (!platform::write_file(archive_path, std::string_view{reinterpret_cast<char const*>(data), size}))
        std::abort();

    walk_reader(archive_path);
    if (declared_total(archive_path) <= WRITE_LIMIT)
        (void)install::zip::extract_archive(archive_path, target);

    for (auto const& item : fs::directory_iterator(folder, error))
        if (item.path() != archive_path && item.path() != target)
            std::abort(); // something was created outside the unpack folder
    fs::remove_all(target, error);
    return 0;
}
