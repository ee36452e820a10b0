/* The platform's floor for the launcher's start-up: the least a WebKitGTK program must do to show
 * the launcher's page and receive its first command. It opens the same 420 x 620 window, serves
 * the same Brotli-compressed page files from a custom scheme, injects a bridge that only posts
 * messages, and on the page's first message touches the data folder the way the launcher's first
 * command does (creates it and looks for the saved session), so that one outside observer times
 * both programs alike. It then keeps running until its window is closed. */
#include <brotli/decode.h>
#include <errno.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

/* Must match the definition in startup_page_table.cpp field for field and in order, since that C++
   side fills it through a pointer. The paths and types come with lengths; don't rely on a
   terminating NUL. */
struct floor_page_file {
    const char* path;
    size_t path_size;
    const char* content_type;
    size_t content_type_size;
    const unsigned char* compressed;
    size_t compressed_size;
    size_t size;
};
size_t floor_page_file_count(void);
int floor_page_file_at(size_t index, struct floor_page_file* out);

/* The promise from invoke never settles, as no reply is ever sent, so a page awaiting its first
   command waits there for good. */
static const char BRIDGE[] =
    "window.__TIDEWELL_BRIDGE__ = { invoke: function (cmd, args) {"
    "  window.webkit.messageHandlers.tidewell.postMessage(JSON.stringify({cmd: cmd, payload: args || {}}));"
    "  return new Promise(function () {}); },"
    " storeCallback: function () { return 0; } };"
    "window.__TIDEWELL_EVENTS__ = { dropListener: function () {} };";

static int find_file(const char* path, struct floor_page_file* out) {
    size_t count = floor_page_file_count();
    size_t length = strlen(path);
    for (size_t i = 0; i < count; ++i) {
        if (floor_page_file_at(i, out) && out->path_size == length && memcmp(out->path, path, length) == 0)
            return 1;
    }
    return 0;
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
    (void)unused;
    const char* path = webkit_uri_scheme_request_get_path(request);
    struct floor_page_file file;
    /* Table paths have no leading slash: "/index.html" is looked up as "index.html". */
    if (path[0] == '/')
        ++path;
    /* An empty or unknown path gets the index page instead of an error. */
    if (path[0] == '\0' || !find_file(path, &file))
        find_file("index.html", &file);
    /* Goes in as the buffer's capacity and comes back as the number of bytes written. */
    size_t size = file.size;
    /* g_malloc(0) returns NULL, so an empty file still gets one byte. */
    guint8* bytes = g_malloc(size ? size : 1);
    if (BrotliDecoderDecompress(file.compressed_size, file.compressed, &size, bytes) != BROTLI_DECODER_RESULT_SUCCESS) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "corrupt page file");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(bytes);
        return;
    }
    /* The stream now owns the bytes and releases them with g_free, so only the error path above
       frees them directly. */
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
    /* The setter needs a NUL-terminated string, so the counted text is copied. */
    char* type = g_strndup(file.content_type, file.content_type_size);
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_free(type);
    g_object_unref(response);
    g_object_unref(stream);
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer unused) {
    (void)manager;
    (void)result;
    (void)unused;
    static int seen = 0;
    /* The first message reads 0 and goes on; later ones return here. */
    if (seen++)
        return;
    /* There is no fallback folder: with the variable unset, nothing on disk is touched. */
    const char* data_home = getenv("XDG_DATA_HOME");
    if (!data_home)
        return;
    char folder[4096];
    /* Larger than folder so that the file name fits: at most 4095 characters plus 22 and the NUL
       make 4118. */
    char session[4200];
    snprintf(folder, sizeof folder, "%s/com.fernhollow.mistvalelauncher", data_home);
    snprintf(session, sizeof session, "%s/launcher_session.json", folder);
    /* A folder left by an earlier run counts as success. Other failures are only reported, and the
       lookup below still runs. */
    if (mkdir(folder, 0700) != 0 && errno != EEXIST)
        perror("mkdir");
    FILE* saved = fopen(session, "rb");
    if (saved)
        fclose(saved);
}

int main(void) {
    if (!gtk_init_check(NULL, NULL)) {
        fputs("startup_floor: cannot open display\n", stderr);
        return 101;
    }
    /* An ephemeral context keeps no website data on disk, so no run starts with a cache left by an
       earlier one. */
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_web_context_register_uri_scheme(context, "app", serve, NULL, NULL);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    /* Injection at document start puts the bridge in place before the page's own scripts run. */
    WebKitUserScript* script = webkit_user_script_new(BRIDGE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    /* Connected before the handler is registered, so no message can arrive unheard. The name
       "tidewell" must be the same here, in the registration and in BRIDGE. */
    g_signal_connect(content, "script-message-received::tidewell", G_CALLBACK(on_message), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "tidewell");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tidewell Launcher");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 620);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    /* Both properties can be set only at construction, hence g_object_new with the context that
       knows the "app" scheme and the manager that holds the bridge. */
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
    /* GTK sizes a non-resizable window by its content's request, so the view has to ask for the
       full size itself. */
    gtk_widget_set_size_request(view, 420, 620);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    gtk_main();
    return 0;
}
