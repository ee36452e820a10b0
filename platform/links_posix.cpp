/*
 * Hands an address to GIO's default handler and reports failure as text.
 */
#include "platform/links.h"

#include "platform/gobject.h"

#include <gio/gio.h>

namespace platform {

Result<void> open_url(std::string const& url) {
    OwnedError error;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error.error))
        return {};
    // The fixed text covers a failure that set no GError.
    return Error{error.error != nullptr ? error.error->message : "the address could not be opened"};
}

} // namespace platform
