#include "shell/web_engine.h"

#include "platform/gobject.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/page_files.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace shell {

namespace {

// The name of the script message handler: registered under it, connected to its signal and
// named by the page's bridge.
constexpr std::string_view MESSAGE_HANDLER = "tidewell";

using platform::GErrorFree;
using platform::GObjectUnref;

// Which browser key, if any, a key press is, as WebKitGTK and the desktop would read it.
BrowserKey browser_key(guint keyval, GdkModifierType state) {
    auto const modifiers = state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK);
    bool const control = (modifiers & GDK_CONTROL_MASK) != 0;
    switch (keyval) {
    case GDK_KEY_F5:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
        return BrowserKey::Reload;
    case GDK_KEY_Back:
        return BrowserKey::Back;
    case GDK_KEY_Forward:
        return BrowserKey::Forward;
    case GDK_KEY_F3:
        return BrowserKey::Find;
    case GDK_KEY_r:
    case GDK_KEY_R:
        return control ? BrowserKey::Reload : BrowserKey::Other;
    case GDK_KEY_f:
    case GDK_KEY_F:
        return control ? BrowserKey::Find : BrowserKey::Other;
    case GDK_KEY_p:
    case GDK_KEY_P:
        return control ? BrowserKey::Print : BrowserKey::Other;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
        return control ? BrowserKey::Zoom : BrowserKey::Other;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
        return modifiers == GDK_MOD1_MASK ? BrowserKey::Back : BrowserKey::Other;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
        return modifiers == GDK_MOD1_MASK ? BrowserKey::Forward : BrowserKey::Other;
    default:
        return BrowserKey::Other;
    }
}

char const* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "the web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "the web process exceeded its memory limit";
    default:
        return "the web process was terminated";
    }
}

gboolean run_task(gpointer data) {
    (*static_cast<MainTask*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
    delete static_cast<MainTask*>(data);
}

class GtkEngine final : public WebEngine {
public:
    GtkEngine(WebViewPolicy policy, WebEngineEvents& events) : m_policy(policy), m_events(events) {}

    ~GtkEngine() override {
        if (m_window)
            gtk_widget_destroy(m_window);
    }

    Result<void> build(WindowSettings const& settings, std::span<IconImage const> icon);

    void post(MainTask task) override {
        // Default-idle priority puts a batch of replies and progress events after input and
        // redrawing, so a download at full speed never starves the window. The loop owns the
        // task until it has run it, and frees it also when it drops the source unrun.
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_task, new MainTask(std::move(task)), delete_task);
    }

    void post_after(std::chrono::milliseconds delay, MainTask task) override {
        g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(delay.count()), run_task,
                           new MainTask(std::move(task)), delete_task);
    }

    void evaluate(std::string const& script) override {
        if (!m_view)
            return;
        webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void navigate(std::string const& uri) override {
        if (m_view)
            webkit_web_view_load_uri(m_view, uri.c_str());
    }

    Result<void> add_document_script(std::string const& source) override {
        // Into every frame of every document, as WebView2 does it: the scripts' own guard is what
        // keeps the key out of other frames and origins, on both web views alike.
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content.get(), script);
        webkit_user_script_unref(script);
        return {};
    }

    Result<void> serve_app_origin() override {
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
        std::string const scheme{APP_SCHEME};
        // Secure and CORS-enabled, so that the entry document's module script (requested in CORS
        // mode) loads from the same custom origin.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        webkit_web_context_register_uri_scheme(m_context.get(), scheme.c_str(), serve, this, nullptr);
        return {};
    }

    std::string message_transport() const override {
        return "function () { var w = window.webkit; return w && w.messageHandlers && w.messageHandlers." +
               std::string{MESSAGE_HANDLER} + "; }";
    }

    Result<void> open_outside(std::string const& uri) override { return platform::open_url(uri); }

    void close() override {
        if (m_window)
            gtk_window_close(GTK_WINDOW(m_window));
    }

private:
    static void serve(WebKitURISchemeRequest* request, gpointer data);
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);

    WebViewPolicy m_policy;
    WebEngineEvents& m_events;
    std::unique_ptr<WebKitWebContext, GObjectUnref> m_context;
    std::unique_ptr<WebKitUserContentManager, GObjectUnref> m_content;
    GtkWidget* m_window = nullptr;   // owned by GTK's toplevel list until destroyed
    WebKitWebView* m_view = nullptr; // owned by the window
    // The address of the document in the view now. WebKitGTK's own "uri" moves on as soon as a
    // navigation starts, while the old document may still post.
    std::string m_committed_uri;
};

void GtkEngine::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkEngine*>(data);
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    auto answer = self->m_events.resource_requested(uri ? uri : "");
    if (answer.status != 200) {
        auto const code = answer.status == 404 ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_INVALID_DATA;
        std::string const reason{answer.reason};
        std::unique_ptr<GError, GErrorFree> const error(g_error_new_literal(G_IO_ERROR, code, reason.c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto* owned = new std::string(std::move(answer.body));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    std::unique_ptr<GInputStream, GObjectUnref> const stream(g_memory_input_stream_new_from_bytes(body));
    g_bytes_unref(body);
    std::unique_ptr<WebKitURISchemeResponse, GObjectUnref> const response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(owned->size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    std::string const content_type{answer.content_type};
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkEngine::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkEngine*>(data);
    // WebKitGTK does not say which frame posted; the sender is taken to be the view's document.
    // A frame of another origin can reach the handler too, but never holds the key.
    std::string const source = self->m_committed_uri;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The page's bridge posts a JSON string; any other value cannot carry the key and is
    // dropped by the bridge with the diagnostic.
    if (!jsc_value_is_string(value)) {
        self->m_events.page_message(source, {});
        return;
    }
    char* text = jsc_value_to_string(value);
    self->m_events.page_message(source, text ? text : "");
    g_free(text);
}

void GtkEngine::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkEngine*>(data);
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    char const* uri = webkit_web_view_get_uri(view);
    self->m_committed_uri = uri ? uri : "";
    self->m_events.page_committed(self->m_committed_uri);
}

gboolean GtkEngine::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
    // No error page: a load the rule cancelled, or one that failed, leaves the app's page as it
    // was instead of replacing it with WebKit's page about the failure.
    return TRUE;
}

gboolean GtkEngine::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
    auto* self = static_cast<GtkEngine*>(data);
    auto const apply = [&](char const* uri, NavigationKind kind) -> gboolean {
        if (self->m_events.navigation_starting(uri ? uri : "", kind) == NavigationVerdict::Allow)
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    };
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        return apply(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)),
                     NavigationKind::NewWindow);
    }
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // WebKitGTK asks here for the view's frames alike and does not say which one is going
        // (WebView2 asks for the top document only). The app's page has no frames of the web, so
        // a web, mail or phone address is taken as the page leaving, before any request goes out;
        // a frame of its own (about:, data:, the app's origin) keeps its document. Every other
        // address the top document would go to is judged at its response below.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_openable_url(uri ? uri : ""))
            return apply(uri, NavigationKind::TopLevel);
        return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        return apply(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)),
                     NavigationKind::TopLevel);
    }
    default:
        return FALSE;
    }
}

// window.open comes here without a policy decision first.
GtkWidget* GtkEngine::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    (void)static_cast<GtkEngine*>(data)->m_events.navigation_starting(uri ? uri : "", NavigationKind::NewWindow);
    // No second window, whatever the rule said about the address.
    return nullptr;
}

void GtkEngine::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    static_cast<GtkEngine*>(data)->m_events.page_process_failed(termination_text(reason));
}

gboolean GtkEngine::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer data) {
    return static_cast<GtkEngine*>(data)->m_policy.context_menu ? FALSE : TRUE;
}

// Runs before the web view's own handler, so a blocked key reaches neither WebKit nor the page.
gboolean GtkEngine::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto const key = browser_key(event->keyval, static_cast<GdkModifierType>(event->state));
    return static_cast<GtkEngine*>(data)->m_events.key_pressed(key) == KeyVerdict::Block ? TRUE : FALSE;
}

void GtkEngine::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkEngine*>(data);
    self->m_window = nullptr;
    self->m_view = nullptr;
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

Result<void> GtkEngine::build(WindowSettings const& settings, std::span<IconImage const> icon) {
    // A context of its own: the page's origin and its scheme handler exist only for this view,
    // and the web view keeps no profile data on disk.
    m_context.reset(webkit_web_context_new_ephemeral());
    if (!m_context)
        return Error{"the web view's context could not be created"};

    m_content.reset(webkit_user_content_manager_new());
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
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-developer-extras",
        m_policy.developer_tools ? TRUE : FALSE, nullptr)));
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "user-content-manager",
                                          m_content.get(), "settings", view_settings.get(), nullptr));
    if (!m_view)
        return Error{"the web view could not be created"};
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(m_view, "key-press-event", G_CALLBACK(on_key_press), this);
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

Result<std::unique_ptr<WebEngine>> create_web_engine(EngineSettings const& settings, WebEngineEvents& events) {
    auto engine = std::make_unique<GtkEngine>(settings.policy, events);
    if (auto built = engine->build(settings.window, settings.icon); !built)
        return Error{std::move(built).error()};
    return std::unique_ptr<WebEngine>(std::move(engine));
}

void run_event_loop() {
    gtk_main();
}

} // namespace shell
