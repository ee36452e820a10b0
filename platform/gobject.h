#pragma once

#include <glib-object.h>

#include <memory>

// Owners for GLib's objects, for the Linux files of platform/ and shell/.
namespace platform {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

// The GError a GLib call reports through its last argument (`&owned.error`), freed with the owner.
struct OwnedError {
    GError* error = nullptr;
    OwnedError() = default;
    OwnedError(OwnedError const&) = delete;
    OwnedError& operator=(OwnedError const&) = delete;
    ~OwnedError() {
        if (error != nullptr)
            g_error_free(error);
    }
};

} // namespace platform
