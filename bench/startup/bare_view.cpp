// The least a WebKitGTK program does before its page is on screen: a GTK window with one web
// view, an ephemeral web context and a script message handler, showing a page whose only script
// reports its first animation frame. It draws the way the program's window does (no GPU, no
// DMA-BUF renderer: see platform/desktop/app.hpp), so the two differ only in what the program
// itself adds. Prints "first frame" to standard error when that report
// arrives, then idles until it is ended by a signal. bench/startup holds the program against it.
// With --storage the web context keeps its data on disk, in a folder under the user's data
// folder, as the program's does for the page's local storage: the row that start-up cost alone.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head>"
    "<body><div id=root>bare view</div><script>"
    "requestAnimationFrame(() => window.webkit.messageHandlers.qv.postMessage('drawn'));"
    "</script></body></html>";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::fprintf(stderr, "first frame\n");
  std::fflush(stderr);
}

// Ephemeral, or keeping its data in "bare-view" under the user's data folder.
WebKitWebContext* web_context(bool on_disk) {
  if (!on_disk) return webkit_web_context_new_ephemeral();
  gchar* data = g_build_filename(g_get_user_data_dir(), "bare-view", "data", nullptr);
  gchar* cache = g_build_filename(g_get_user_data_dir(), "bare-view", "cache", nullptr);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  g_free(data);
  g_free(cache);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  std::signal(SIGTERM, [](int) { std::_Exit(0); });

  WebKitWebContext* context = web_context(argc > 1 && std::strcmp(argv[1], "--storage") == 0);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "qv");
  g_signal_connect(content, "script-message-received::qv", G_CALLBACK(on_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
