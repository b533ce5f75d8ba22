/*
 * Shows a tray icon through the AppIndicator library, opened at run time and called through
 * function pointers. TrayIcon::create checks for a watcher, a menu and a well-sized image, loads
 * the library, stores the image as a PNG file, then makes the indicator and its GTK menu. Impl
 * owns these pieces, so its destructor also cleans up after a create that fails halfway.
 * Activating a menu item passes its id to the handler kept in Impl. These are GTK calls and belong
 * on the thread that runs GTK.
 */
#include "platform/desktop/tray.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>

namespace qv::desktop {
namespace {

// The AppIndicator library, and the menu and indicator libraries it pulls in, are loaded when
// the first icon is made rather than at start-up: a run without an icon never maps them.
constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";

// decltype takes only the types from the library's header, so the calls are type-checked without
// linking against it. A table handed out by indicator_library has all four pointers set.
struct IndicatorLibrary {
  decltype(&app_indicator_new) make = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
};

// Function is deduced from the member passed in, so the symbol is cast to that member's type. A
// missing symbol leaves the member as it was.
template <typename Function>
bool resolve(void* library, const char* name, Function& out) {
  void* symbol = dlsym(library, name);
  if (!symbol) return false;
  out = reinterpret_cast<Function>(symbol);
  return true;
}

// Loaded once and kept for the process's life: the library registers GObject types, which
// cannot be taken back. A failure is kept too; every later icon reports it.
const std::expected<IndicatorLibrary, std::string>& indicator_library() {
  // A local static is initialised once even when several threads arrive together.
  static const std::expected<IndicatorLibrary, std::string> loaded =
      []() -> std::expected<IndicatorLibrary, std::string> {
    void* library = dlopen(kIndicatorLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
      // dlerror may return null, which must not be appended to a string.
      const char* why = dlerror();
      return std::unexpected(std::string("the tray library could not be loaded: ") + (why ? why : kIndicatorLibrary));
    }
    IndicatorLibrary api;
    // Stops at the first name that cannot be found and keeps it for the message; null means all
    // four were resolved.
    const char* missing = !resolve(library, "app_indicator_new", api.make)                ? "app_indicator_new"
                          : !resolve(library, "app_indicator_set_title", api.set_title)   ? "app_indicator_set_title"
                          : !resolve(library, "app_indicator_set_menu", api.set_menu)     ? "app_indicator_set_menu"
                          : !resolve(library, "app_indicator_set_status", api.set_status) ? "app_indicator_set_status"
                                                                                          : nullptr;
    if (missing) return std::unexpected(std::string("the tray library has no ") + missing);
    return api;
  }();
  return loaded;
}

}  // namespace

// Asks the bus itself whether the watcher's name has an owner. Having no bus, an error and a
// timeout all count as absent. The call blocks its thread, for up to 2000 ms while waiting for the
// reply.
bool status_notifier_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool present = false;
  if (reply) {
    // The "b" format writes a gboolean, which is int-sized, so the address of a bool would not do.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return present;
}

// The menu signals hold this object's address, so it must not move while a menu exists; TrayIcon
// keeps it behind a unique_ptr.
struct TrayIcon::Impl {
  std::string id;
  std::string icon_file;
  const IndicatorLibrary* library = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  MenuHandler on_menu;

  ~Impl() {
    // Indicator and menu are null if create stopped early. The icon is hidden before its reference
    // is dropped, and the file it names is removed last.
    if (indicator) {
      library->set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu) g_object_unref(menu);
    if (!icon_file.empty()) g_unlink(icon_file.c_str());
  }

  GtkWidget* build_menu(const TrayMenu& items) {
    GtkWidget* m = gtk_menu_new();
    for (const TrayMenuItem& item : items) {
      GtkWidget* entry =
          item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.separator) {
        gtk_widget_set_sensitive(entry, item.enabled);
        // The entry owns a copy of the id, freed along with it, so the TrayMenu need not outlive
        // this call. Separators get neither an id nor a handler.
        g_object_set_data_full(G_OBJECT(entry), "qv-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                           auto* impl = static_cast<Impl*>(data);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "qv-id"));
                           if (impl->on_menu && id) impl->on_menu(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(m), entry);
    }
    gtk_widget_show_all(m);
    // Turns the new menu's floating reference into an owned one, which the holder gives back with
    // g_object_unref.
    g_object_ref_sink(m);
    return m;
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const noexcept { return impl_->id; }

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(std::string id, TrayImage image,
                                                                       std::string tooltip, const TrayMenu& menu,
                                                                       MenuHandler on_menu) {
  if (!status_notifier_watcher_present()) {
    return std::unexpected(std::string("no StatusNotifier watcher on the session bus"));
  }
  if (menu.empty()) return std::unexpected(std::string("a tray menu needs at least one item"));
  // Four bytes a pixel: 32 by 32 needs 4096. The pixbuf below reads the buffer by these
  // dimensions, so a shorter one would be read past its end.
  if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(std::string("the tray image has the wrong size"));
  }
  const auto& library = indicator_library();
  if (!library) return std::unexpected(library.error());
  auto impl = std::make_unique<Impl>();
  // Points into the static result of indicator_library, so it stays valid for the rest of the
  // process.
  impl->library = &*library;
  impl->id = std::move(id);
  impl->on_menu = std::move(on_menu);

  // StatusNotifier items name their icon by file or theme name: the built-in image is stored
  // for the run in the user's runtime folder.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  const std::filesystem::path folder = g_get_user_runtime_dir();
  g_mkdir_with_parents(folder.c_str(), 0700);
  // The process id and icon id keep files apart: process 1234 with id "main" writes
  // quorvane-tray-1234-main.png. Icons alive together in one process therefore need different ids.
  const std::filesystem::path file = folder / ("quorvane-tray-" + std::to_string(::getpid()) + "-" + impl->id + ".png");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  // The pixbuf only borrowed the image's bytes, so this frees the wrapper and not the data.
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("could not store the tray image: " + why);
  }
  // Set only after a successful save; from here on each exit that drops impl also deletes the
  // file.
  impl->icon_file = file.string();

  impl->indicator = library->make(impl->id.c_str(), impl->icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return std::unexpected(std::string("the tray icon could not be made"));
  library->set_title(impl->indicator, tooltip.c_str());
  impl->menu = impl->build_menu(menu);
  library->set_menu(impl->indicator, GTK_MENU(impl->menu));
  // An indicator starts out passive, so the icon appears only now that its title and menu are in
  // place.
  library->set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

std::expected<void, std::string> TrayIcon::set_menu(const TrayMenu& menu) {
  if (menu.empty()) return std::unexpected(std::string("a tray menu needs at least one item"));
  GtkWidget* next = impl_->build_menu(menu);
  // The new menu is installed before the old one is released, so the indicator is not left with a
  // menu that is gone.
  impl_->library->set_menu(impl_->indicator, GTK_MENU(next));
  if (impl_->menu) g_object_unref(impl_->menu);
  impl_->menu = next;
  return {};
}

std::expected<void, std::string> TrayIcon::set_tooltip(std::string_view text) {
  // A string_view need not end in a zero byte; the temporary string supplies one and lives until
  // the call returns.
  impl_->library->set_title(impl_->indicator, std::string(text).c_str());
  return {};
}

}  // namespace qv::desktop
