/*
 * Drives a real web view from tests by turning the GLib main loop until a condition holds and by
 * handing the view hand-built GDK events. Each event is built for the view's own window, then
 * given a seat device, dispatched and freed in one step. PageWindow ties together a runtime, a
 * bridge and a view, which are torn down in a set order. Gate parks command tasks on a shared
 * future that a test fulfils.
 */
#include "web_view_driving.h"

#include "shell/app.h"
#include "support/user_folders.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell_test {

bool run_until(std::function<bool()> const& done, unsigned seconds) {
    bool expired = false;
    // The callback writes to a local variable, so this source must be gone before the function
    // returns.
    guint const deadline = g_timeout_add_seconds(
        seconds,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    // The loop below blocks while no source is ready; this empty timer wakes it so that `done` is
    // asked again.
    guint const recheck = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(recheck);
    // A deadline that fired has already removed itself, so its id is no longer valid here.
    if (!expired)
        g_source_remove(deadline);
    // Asked once more, so a condition met just as the deadline passed still counts as success.
    return done();
}

WebKitWebView* the_web_view() {
    for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child))
            return WEBKIT_WEB_VIEW(child);
    }
    return nullptr;
}

namespace {

// An event for the web view's window, as the window system would send it (not a synthetic one).
GdkEvent* event_for(WebKitWebView* view, GdkEventType type) {
    GdkEvent* event = gdk_event_new(type);
    // The event owns a reference to its window, which gdk_event_free releases.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view))));
    event->any.send_event = FALSE;
    return event;
}

// Hands the event to the web view and frees it; answers whether it was handled.
bool deliver(WebKitWebView* view, GdkEvent* event, GdkDevice* device) {
    gdk_event_set_device(event, device);
    gboolean const handled = gtk_widget_event(GTK_WIDGET(view), event);
    gdk_event_free(event);
    return handled;
}

GdkSeat* seat_of(WebKitWebView* view) {
    return gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view)));
}

} // namespace

bool press_key(WebKitWebView* view, unsigned keyval, unsigned modifiers) {
    GdkEvent* event = event_for(view, GDK_KEY_PRESS);
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = modifiers;
    event->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(GTK_WIDGET(view)));
    // The first key that yields the keyval is taken; with no match the keycode stays 0.
    if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) && count > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    return deliver(view, event, gdk_seat_get_keyboard(seat_of(view)));
}

void move_pointer(WebKitWebView* view, double x, double y) {
    GdkEvent* event = event_for(view, GDK_MOTION_NOTIFY);
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    gint origin_x = 0;
    gint origin_y = 0;
    gdk_window_get_origin(event->any.window, &origin_x, &origin_y);
    // Root coordinates are the window's origin plus the offset: origin 100 and x 10 give 110.
    event->motion.x_root = origin_x + x;
    event->motion.y_root = origin_y + y;
    deliver(view, event, gdk_seat_get_pointer(seat_of(view)));
}

Result<std::unique_ptr<PageWindow>> PageWindow::open(std::span<shell::Command const> commands,
                                                     std::span<shell::PageFile const> page_files) {
    auto key = shell::generate_invoke_key();
    if (!key)
        return Error{key.error()};
    std::unique_ptr<PageWindow> window{new PageWindow};
    window->m_bridge = std::make_unique<shell::Bridge>(*key, commands, window->m_runtime, [] {
        return Result<std::filesystem::path>{test_support::folders_of_the_run().data_folder()};
    });
    auto view = shell::WebView::create({"test window", shell::WINDOW_WIDTH, shell::WINDOW_HEIGHT}, page_files, {},
                                       *window->m_bridge);
    if (!view)
        return Error{view.error()};
    window->m_view = std::move(*view);
    return window;
}

PageWindow::~PageWindow() {
    // Members would otherwise be destroyed in reverse order of declaration, leaving the runtime
    // until last. The view goes before the bridge it was created with.
    m_runtime.stop();
    m_view.reset();
    m_bridge.reset();
}

void Gate::close() {
    std::lock_guard lock{m_mutex};
    // Replacing a promise that was never fulfilled breaks it, which also wakes tasks still waiting
    // on the earlier future.
    m_opener = std::promise<void>{};
    m_opened = m_opener.get_future().share();
    m_open = false;
}

void Gate::open() {
    std::lock_guard lock{m_mutex};
    // A second set_value on the same promise would throw.
    if (m_open)
        return;
    m_opener.set_value();
    m_open = true;
}

common::Task<void> Gate::pass(common::Runtime& runtime) const {
    std::shared_future<void> opened;
    {
        std::lock_guard lock{m_mutex};
        // Copied under the lock but waited on outside it, since open() needs the same mutex to
        // release the waiters.
        opened = m_opened;
    }
    // Named, not written into the co_await expression: g++ 12 destroys a lambda temporary with
    // captures twice when it appears in the expression that suspends.
    auto wait = [opened]() -> Result<void> {
        // Before the first close() the future has no state, and the task passes at once.
        if (opened.valid())
            opened.wait();
        return {};
    };
    (void)co_await runtime.run_blocking(std::move(wait));
}

} // namespace shell_test
