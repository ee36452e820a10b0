#include "shell/web_view.h"

#include "platform/gobject.h"
#include "platform/platform.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <memory>
#include <utility>

namespace shell {

namespace {

// The name of the script message handler: registered under it, connected to its signal and
// named by the page's bridge.
constexpr std::string_view MESSAGE_HANDLER = "tidewell";

std::string bridge_transport() {
    return "function () { var w = window.webkit; return w && w.messageHandlers && w.messageHandlers." +
           std::string{MESSAGE_HANDLER} + "; }";
}

using platform::GErrorFree;
using platform::GObjectUnref;

// The page is the whole application: the web view's own menu (Back, Reload, Inspect) and its
// reload keys would replace it mid-way, losing the page's state while a command runs on (a
// reload during a download once started a second download into the same archive).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

bool is_reload_or_navigation_key(guint keyval, GdkModifierType state) {
    auto const modifiers = state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK);
    switch (keyval) {
    case GDK_KEY_F5:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
        return true;
    case GDK_KEY_r:
    case GDK_KEY_R:
        return (modifiers & GDK_CONTROL_MASK) != 0;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
        return modifiers == GDK_MOD1_MASK;
    default:
        return false;
    }
}

// Runs before the web view's own handler, so a swallowed key reaches neither WebKit nor the page.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    return is_reload_or_navigation_key(event->keyval, static_cast<GdkModifierType>(event->state)) ? TRUE : FALSE;
}

using Clock = std::chrono::steady_clock;

// What the main thread's callback shares with the posting threads. The callback may still be
// queued when its web view is gone (tests create and destroy several); it reaches the bridge
// only through this cell, which the web view clears.
struct HandOff {
    explicit HandOff(Bridge* target) : bridge(target) {}
    std::atomic<Bridge*> bridge;
    // When the last hand-off started, as the steady clock's count; at first, none.
    std::atomic<Clock::rep> last_run{0};
};
using BridgeCell = std::shared_ptr<HandOff>;

class GtkWebView final : public WebView {
public:
    GtkWebView(std::span<PageFile const> page_files, Bridge& bridge)
        : m_page_files(page_files), m_bridge(bridge), m_bridge_cell(std::make_shared<HandOff>(&bridge)) {}

    ~GtkWebView() override {
        m_bridge_cell->bridge.store(nullptr);
        if (m_window)
            gtk_widget_destroy(m_window);
    }

    Result<void> build(WindowSettings const& settings, std::span<IconImage const> icon);

    void evaluate_script(std::string const& script) override {
        if (!m_view)
            return;
        webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    Result<void> open_url(std::string const& url) override { return platform::open_url(url); }

    void wake_main_thread() override {
        // Default-idle priority puts a batch of replies and progress events after input and
        // redrawing, so a download at full speed never starves the window.
        auto const wait = hand_off_wait(Clock::time_point{Clock::duration{m_bridge_cell->last_run.load()}});
        auto* cell = new BridgeCell(m_bridge_cell);
        auto const destroy = [](gpointer data) { delete static_cast<BridgeCell*>(data); };
        if (wait.count() == 0)
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted_tasks, cell, destroy);
        else
            g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(wait.count()), run_posted_tasks, cell,
                               destroy);
    }

    void load(std::string const& uri) override {
        if (m_view)
            webkit_web_view_load_uri(m_view, uri.c_str());
    }

    void close() override {
        if (m_window)
            gtk_window_close(GTK_WINDOW(m_window));
    }

private:
    static gboolean run_posted_tasks(gpointer data) {
        HandOff& hand_off = **static_cast<BridgeCell*>(data);
        // Taken before the tasks are, so that a task posted while they run waits for its frame.
        hand_off.last_run.store(Clock::now().time_since_epoch().count());
        if (Bridge* bridge = hand_off.bridge.load())
            bridge->run_posted_tasks();
        return G_SOURCE_REMOVE;
    }

    std::string view_uri() const {
        char const* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
        return uri ? uri : "";
    }

    static void serve(WebKitURISchemeRequest* request, gpointer data);
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);

    std::span<PageFile const> m_page_files;
    Bridge& m_bridge;
    BridgeCell m_bridge_cell;
    std::unique_ptr<WebKitWebContext, GObjectUnref> m_context;
    std::unique_ptr<WebKitUserContentManager, GObjectUnref> m_content;
    GtkWidget* m_window = nullptr;   // owned by GTK's toplevel list until destroyed
    WebKitWebView* m_view = nullptr; // owned by the window
};

void GtkWebView::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    auto page = serve_page_request(self->m_page_files, uri ? uri : "");
    if (!page) {
        auto const code =
            page.failure().status == PAGE_NOT_FOUND_STATUS ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_INVALID_DATA;
        std::unique_ptr<GError, GErrorFree> const error(g_error_new_literal(G_IO_ERROR, code, page.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto* owned = new std::string(std::move(page->body));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    std::unique_ptr<GInputStream, GObjectUnref> const stream(g_memory_input_stream_new_from_bytes(body));
    g_bytes_unref(body);
    std::unique_ptr<WebKitURISchemeResponse, GObjectUnref> const response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(owned->size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    // The content type is the file's own, with no charset parameter and no other header: no
    // Content-Security-Policy, nothing that changes how the page runs.
    std::string const content_type{page->content_type};
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkWebView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // WebKitGTK does not say which frame posted; the sender is taken to be the view's document.
    // A frame of another origin can reach the handler too, but never holds the key.
    std::string const source = self->view_uri();
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The page's bridge posts a JSON string; any other value cannot carry the key and is
    // dropped by the bridge with the diagnostic.
    if (!jsc_value_is_string(value)) {
        self->m_bridge.receive_message(source, {});
        return;
    }
    char* text = jsc_value_to_string(value);
    self->m_bridge.receive_message(source, text ? text : "");
    g_free(text);
}

void GtkWebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (event == WEBKIT_LOAD_COMMITTED)
        self->m_bridge.page_committed(self->view_uri());
}

void GtkWebView::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->m_window = nullptr;
    self->m_view = nullptr;
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

Result<void> GtkWebView::build(WindowSettings const& settings, std::span<IconImage const> icon) {
    // A context of its own: the page's origin and its scheme handler exist only for this view,
    // and the web view keeps no profile data on disk.
    m_context.reset(webkit_web_context_new_ephemeral());
    if (!m_context)
        return Error{"the web view's context could not be created"};
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
    std::string const scheme{APP_SCHEME};
    // Secure and CORS-enabled, so that the entry document's module script (requested in CORS
    // mode) loads from the same custom origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(m_context.get(), scheme.c_str(), serve, this, nullptr);

    m_content.reset(webkit_user_content_manager_new());
    // Into every frame of every document, as WebView2 does it: the scripts' own guard is what
    // keeps the key out of other frames and origins, on both web views alike.
    std::string const scripts[] = {m_bridge.page_script(bridge_transport()), link_click_script()};
    for (auto const& source : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content.get(), script);
        webkit_user_script_unref(script);
    }
    std::string const handler{MESSAGE_HANDLER};
    g_signal_connect(m_content.get(), ("script-message-received::" + handler).c_str(), G_CALLBACK(on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(m_content.get(), handler.c_str()))
        return Error{"the bridge's message handler could not be registered"};

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!m_window)
        return Error{"the window could not be created"};
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    std::string const title{settings.title};
    gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), settings.width, settings.height);
    GdkGeometry hints{};
    hints.min_width = hints.max_width = settings.width;
    hints.min_height = hints.max_height = settings.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);

    GList* icons = nullptr;
    for (auto const& image : icon) {
        std::unique_ptr<GdkPixbufLoader, GObjectUnref> const loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
        if (!loader || !gdk_pixbuf_loader_write(loader.get(), image.png.data(), image.png.size(), nullptr) ||
            !gdk_pixbuf_loader_close(loader.get(), nullptr))
            continue;
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
            icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    gtk_window_set_icon_list(GTK_WINDOW(m_window), icons);
    g_list_free_full(icons, g_object_unref);

    // Drawn by the CPU, without accelerated compositing. The page is one small panel whose only
    // motion is the progress bar, which changes with every frame of a download. Composited, each
    // of those frames is rendered through OpenGL in the web process and again in this one, and
    // where no GPU serves (a software OpenGL, a virtual machine, a remote or virtual display)
    // that took about as much processor time as the download and unpacking themselves; drawn by
    // the CPU only the changed strip of the bar and its label is painted.
    std::unique_ptr<WebKitSettings, GObjectUnref> const view_settings(WEBKIT_SETTINGS(webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr)));
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "user-content-manager",
                                          m_content.get(), "settings", view_settings.get(), nullptr));
    if (!m_view)
        return Error{"the web view could not be created"};
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(m_view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    gtk_widget_set_size_request(GTK_WIDGET(m_view), settings.width, settings.height);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show_all(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    return {};
}

} // namespace

Result<void> initialize_toolkit() {
    // No command line is read: GTK gets no arguments to parse.
    if (!gtk_init_check(nullptr, nullptr))
        return Error{"cannot open display"};
    return {};
}

Result<std::unique_ptr<WebView>> WebView::create(WindowSettings const& settings, std::span<PageFile const> page_files,
                                                 std::span<IconImage const> icon, Bridge& bridge) {
    auto view = std::make_unique<GtkWebView>(page_files, bridge);
    bridge.attach(*view);
    if (auto built = view->build(settings, icon); !built)
        return Error{std::move(built).error()};
    return std::unique_ptr<WebView>(std::move(view));
}

void run_event_loop() {
    gtk_main();
}

} // namespace shell
