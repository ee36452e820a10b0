#include "shell/event_name.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace shell {

bool is_valid_event_name(std::string_view name) {
    auto const* const bytes = reinterpret_cast<std::uint8_t const*>(name.data());
    auto const length = static_cast<std::int32_t>(name.size());
    if (static_cast<std::size_t>(length) != name.size())
        return false;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0)
            return false;
        if (c == '-' || c == '/' || c == ':' || c == '_')
            continue;
        // Letters are the Alphabetic property; digits every numeric category, so that the rule
        // admits "Ⅻ" and "٣" as well as "3".
        auto const category = u_charType(c);
        bool const numeric =
            category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
        if (!numeric && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
            return false;
    }
    return true;
}

} // namespace shell
