#pragma once

#include <string_view>

namespace shell {

// The failure of a subscription to a name outside the rule (the end of the call's failure text).
inline constexpr std::string_view EVENT_NAME_RULE_TEXT =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
// The failure of an emit under a name outside the rule; the name follows.
inline constexpr std::string_view EMIT_EVENT_NAME_TEXT =
    "only alphanumeric, '-', '/', ':', '_' permitted for event names: ";

// True when the name holds only Unicode letters and digits and "-", "/", ":", "_". A name that
// is not valid UTF-8 does not qualify.
bool is_valid_event_name(std::string_view name);

} // namespace shell
