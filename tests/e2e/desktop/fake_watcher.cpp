/*
 * Plays the StatusNotifier watcher on a given bus and reads or clicks the menu of the icon
 * registered first. start runs a thread with its own main context that exports the watcher object,
 * requests its well-known name and then serves calls; the registration handler fills a list
 * guarded by a mutex, from which items and the menu functions read. The menu functions block the
 * calling thread on the same connection, so the thread that serves the icon must stay free
 * meanwhile. start has to come first, because the connection is made there.
 */
#include "tests/e2e/desktop/fake_watcher.hpp"

#include <chrono>
#include <condition_variable>

namespace qv::testing {

namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

FakeWatcher::FakeWatcher(std::string bus_address) : address_(std::move(bus_address)) {}

// The thread is stopped and joined before anything is freed, because its handlers use this object;
// closing the connection also gives up the bus name.
FakeWatcher::~FakeWatcher() {
  if (loop_) {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
  }
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_) g_main_context_unref(context_);
}

bool FakeWatcher::start() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  thread_ = std::thread([&, this] {
    // GDBus dispatches to the context that is the thread's default at registration, so this has to
    // come before the object is registered; the loop below runs the same context.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ =
        g_dbus_connection_new_for_address_sync(address_.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (connection_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
              GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<FakeWatcher*>(data);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              const gchar* service = nullptr;
              g_variant_get(params, "(&s)", &service);
              std::string bus = sender, path = "/StatusNotifierItem";
              // The argument may be an object path or a bus name. A path from sender :1.5 is
              // stored as (":1.5", path); a bus name is stored with the default path
              // /StatusNotifierItem.
              if (service && service[0] == '/') {
                path = service;
              } else if (service) {
                bus = service;
              }
              // Taken because items may be called from other threads.
              std::lock_guard lock(self->mutex_);
              self->items_.emplace_back(bus, path);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
              gpointer data) -> GVariant* {
            auto* self = static_cast<FakeWatcher*>(data);
            if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            // The one property left is the list of items, each written as bus name and path
            // joined, such as :1.5/StatusNotifierItem.
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            std::lock_guard lock(self->mutex_);
            for (const auto& [bus, path] : self->items_) g_variant_builder_add(&b, "s", (bus + path).c_str());
            return g_variant_builder_end(&b);
          },
          nullptr,
          {}};
      // The object is exported before the name is requested, so whoever sees the name appear can
      // already call it.
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Reply 1 means this connection became the primary owner; with queuing refused, a name
        // already taken gives another reply and start answers false.
        owned_.store(result == 1);
        g_variant_unref(reply);
      }
    }
    g_clear_error(&error);
    {
      // Reached after a failed connection too, so start does not wait in vain for a thread that
      // could not connect.
      std::lock_guard lock(m);
      ready = true;
    }
    cv.notify_all();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return ready; });
  return owned_.load();
}

std::vector<std::pair<std::string, std::string>> FakeWatcher::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<std::string> FakeWatcher::menu_path(const std::string& bus, const std::string& path) const {
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  // Copied into a string before inner, which owns the text, is released.
  std::string out = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

std::optional<std::vector<MenuEntry>> FakeWatcher::menu() const {
  const auto all = items();
  if (all.empty()) return std::nullopt;
  const auto menu = menu_path(all.front().first, all.front().second);
  if (!menu) return std::nullopt;
  // Asks for the root entry 0 and one level below it; the empty name list requests every property.
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, all.front().first.c_str(), menu->c_str(), "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  // The layout is (id, properties, children), so index 2 is the children; each is boxed in a
  // variant and must be unpacked.
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &e.id);
    props = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    // The text is borrowed from props, so it is copied into e before props is released.
    const gchar* text = nullptr;
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) e.label = text;
    // A dbusmenu entry may leave out properties at their default, and the default for enabled is
    // true.
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) e.enabled = enabled;
    const gchar* type = nullptr;
    if (g_variant_dict_lookup(&dict, "type", "&s", &type)) e.separator = g_strcmp0(type, "separator") == 0;
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(std::move(e));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Sends a clicked event for an id taken from menu. True means that the icon's side answered the
// call, not that the chosen action has run, so callers wait for its effect.
bool FakeWatcher::click(int id) const {
  const auto all = items();
  if (all.empty()) return false;
  const auto menu = menu_path(all.front().first, all.front().second);
  if (!menu) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, all.front().first.c_str(), menu->c_str(), "com.canonical.dbusmenu",
                                  "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace qv::testing
