#include "install/zip/names.h"

#include "common/utf8.h"
#include "platform/paths.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <vector>

namespace install::zip {

namespace {

// Code page 437, bytes 0x80 to 0xFF. Bytes below 0x80 are ASCII, which is what the ZIP
// application note's readers and writers use for them.
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Splits on both separators; empty components (from "a//b") carry no meaning and are dropped.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            if (i > start)
                parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != upper[i])
            return false;
    }
    return true;
}

// Whether Windows opens a device for this component: a reserved name, alone or before an
// extension, with spaces before the dot ignored ("nul .txt" is NUL too).
bool is_windows_device_name(std::string_view part) {
    std::string_view base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equals_ignoring_ascii_case(base, device))
            return true;
    }
    if (base.size() < 4)
        return false;
    std::string_view const prefix = base.substr(0, 3);
    if (!equals_ignoring_ascii_case(prefix, "COM") && !equals_ignoring_ascii_case(prefix, "LPT"))
        return false;
    std::string_view const number = base.substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9')
        return true;
    // The superscript digits one, two and three, in UTF-8.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// The component as the system will name it, or nothing when that is unsafe. Posix keeps every
// component as it is. Windows drops trailing dots and spaces from a name, so ". " and ".. " are
// "." and ".."; a component of dots and spaces only that is neither is refused rather than left
// to the system's reading of it, as are streams and devices.
std::optional<std::string_view> component_as_named(std::string_view part, NameRules rules) {
    if (rules == NameRules::Posix)
        return part;
    if (part.find(':') != std::string_view::npos)
        return std::nullopt;
    if (part.find_first_not_of(". ") == std::string_view::npos) {
        std::string_view dots = part;
        while (!dots.empty() && dots.back() == ' ')
            dots.remove_suffix(1);
        if (dots == "." || dots == "..")
            return dots;
        return std::nullopt;
    }
    std::string_view name = part;
    while (name.back() == '.' || name.back() == ' ')
        name.remove_suffix(1);
    if (is_windows_device_name(name))
        return std::nullopt;
    return name;
}

} // namespace

std::string decode_cp437(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            out.push_back(c);
        else
            common::utf8::append(out, CP437_HIGH[byte - 0x80]);
    }
    return out;
}

std::string decode_entry_name(std::string_view raw, bool utf8_flag) {
    return utf8_flag ? common::utf8::decode(raw) : decode_cp437(raw);
}

bool is_safe_entry_name(std::string_view name, NameRules rules) {
    if (name.find('\0') != std::string_view::npos)
        return false;
    if (!name.empty() && is_separator(name.front()))
        return false;
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':')
        return false;
    auto const parts = components(name);
    // Windows drops the trailing dots and spaces of ". " or "a/.. " too, so such a last component
    // names the folder the entry lies in (or the one above), the install folder itself at the top:
    // a file there can never be written, and a folder entry for it adds nothing.
    if (rules == NameRules::Windows && !parts.empty() && parts.back().find_first_not_of(". ") == std::string_view::npos)
        return false;
    std::size_t depth = 0;
    for (auto raw : parts) {
        auto const part = component_as_named(raw, rules);
        if (!part)
            return false;
        if (*part == ".")
            continue;
        if (*part == "..") {
            if (depth == 0)
                return false;
            --depth;
        } else {
            ++depth;
        }
    }
    return true;
}

std::optional<std::string> safe_relative_path(std::string_view name, NameRules rules) {
    if (!is_safe_entry_name(name, rules))
        return std::nullopt;
    return std::string{name};
}

std::vector<std::string_view> resolved_components(std::string_view safe_name, NameRules rules) {
    assert(is_safe_entry_name(safe_name, rules));
    std::vector<std::string_view> kept;
    for (auto raw : components(safe_name)) {
        auto const part = component_as_named(raw, rules);
        if (!part || *part == ".")
            continue;
        if (*part == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(*part);
    }
    return kept;
}

std::filesystem::path join_entry_path(std::filesystem::path const& root, std::string_view safe_name, NameRules rules) {
    std::filesystem::path target = root;
    for (auto part : resolved_components(safe_name, rules))
        target /= platform::path_from_text(part);
    return target;
}

bool is_folder_name(std::string_view name) {
    return !name.empty() && is_separator(name.back());
}

} // namespace install::zip
