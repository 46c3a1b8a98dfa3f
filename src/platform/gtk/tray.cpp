/*
 * Shows a tray icon through the StatusNotifierItem and dbusmenu D-Bus interfaces on a private
 * session-bus connection, which is opened in a worker thread. After connecting, the code registers
 * both objects, owns a bus name unique to this process and tray, watches for the
 * StatusNotifierWatcher, and registers with it each time it appears. The menu is flattened into a
 * table of nodes indexed by id, which the dbusmenu methods read and which click events map back to
 * MenuItems for the host. Every GLib callback holds a heap weak_ptr to Impl, so a callback does
 * nothing once Impl is gone or shut down. The StatusNotifierTray destructor runs shutdown.
 */
#include "platform/gtk/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "platform/gtk/menu_bar.h"

namespace murvane_desktop::gtk {

namespace {

// Object paths, interface names and the watcher's well-known name. Hosts find the menu through the
// Menu property, which returns kMenuPath.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Describes the two exported interfaces. The vtables further down answer their methods and
// properties, and interface_info looks each one up by name.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Parsed once, kept for the life of the process.
GDBusNodeInfo* introspection() {
  // Initialised once, thread-safely, as a function-local static. It is null when the XML does not
  // parse, and create refuses to make a tray in that case.
  static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

GDBusInterfaceInfo* interface_info(const char* name) {
  GDBusNodeInfo* info = introspection();
  return info ? g_dbus_node_info_lookup_interface(info, name) : nullptr;
}

// Numbers trays within the process so their bus names differ. fetch_add keeps two trays created at
// once from getting the same number.
std::atomic<unsigned> next_item_number{1};

// Drops a floating value that was made but not handed on.
void discard(GVariant* value) {
  // Sinks the floating reference and then drops it, which frees a value that nothing took
  // ownership of.
  if (value) g_variant_unref(g_variant_ref_sink(value));
}

std::vector<std::string> names_of(const gchar** names) {
  std::vector<std::string> out;
  // A null array gives an empty vector, and node_properties reads an empty vector as "every
  // property".
  for (const gchar** name = names; name && *name; ++name) out.emplace_back(*name);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> argb32_from_rgba(ImageRef image) {
  // The pixel count is computed in 64 bits, so width times height cannot wrap before it is
  // compared with the byte count. For example, 2 x 2 pixels need 16 bytes.
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels * 4 != image.rgba.size()) {
    return fail("the tray image has " + std::to_string(image.rgba.size()) + " bytes, but " +
                std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels need " +
                std::to_string(pixels * 4));
  }
  // The sizes are later stored as int32, so anything above INT32_MAX is refused.
  if (image.width > 0x7fffffffu || image.height > 0x7fffffffu) return fail("the tray image is too large");
  std::vector<std::uint8_t> out(image.rgba.size());
  // Each RGBA quadruple (r, g, b, a) is written as (a, r, g, b), the byte order of the IconPixmap
  // format.
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

// One entry of the exported menu; its id is its index in the table, 0 the root.
struct MenuNode {
  // Equals the node's index in Impl::nodes. The root is 0 and gets children-display=submenu.
  std::int32_t id = 0;
  // Child ids in menu order, which is the order GetLayout returns them.
  std::vector<std::int32_t> children;
  std::optional<MenuItem> item;
  bool separator = false;
  // True for the root and for each Submenu entry; only these have children.
  bool submenu = false;
  std::string fixed_label;  // a submenu's title or a predefined item's text
  bool enabled = true;      // its own state and that of every submenu around it
};

// Owned by a shared_ptr, so callbacks can hold weak references to it. Every field is read and
// written on the thread that runs the GLib main loop, apart from the connect worker, which only
// builds the connection.
struct StatusNotifierTray::Impl : std::enable_shared_from_this<StatusNotifierTray::Impl> {
  BackendHost* host = nullptr;
  std::string tray_id;
  std::string item_id;
  std::string bus_name;
  std::string title;
  std::string tooltip;
  // Sent as ItemIsMenu. When it is true, hosts may open the menu on a primary click instead of
  // calling Activate.
  bool item_is_menu = false;
  // ARGB32 bytes from argb32_from_rgba, with width and height below. An empty pixmap makes
  // IconPixmap an empty array.
  std::vector<std::uint8_t> pixmap;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<MenuNode> nodes;
  // Sent with each GetLayout reply and never changed by the code shown here.
  std::uint32_t revision = 1;

  // Cancels the connection task and watcher registrations on shutdown, so their callbacks then see
  // an error or a closed Impl.
  GCancellable* cancellable = nullptr;
  GDBusConnection* bus = nullptr;
  // GLib registration ids, each 0 when not registered. shutdown reads these to undo only what was
  // set up.
  guint item_object = 0;
  guint menu_object = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  bool name_owned = false;
  bool is_registered = false;
  bool closed = false;
  bool absence_told = false;  // that no tray host is present, since one was last seen

  void no_host_present(std::string_view reason);

  void build_menu(const Menu& menu);
  void add_entries(std::int32_t parent, const std::vector<MenuEntry>& entries, bool parent_enabled);
  void connect();
  void connected(GDBusConnection* connection);
  void register_with_watcher();
  void emit(const char* path, const char* interface_name, const char* signal, GVariant* parameters);
  void item_changed(std::int32_t id);
  void clicked(std::int32_t id);
  void shutdown();

  [[nodiscard]] GVariant* pixmaps(bool with_icon) const;
  [[nodiscard]] GVariant* item_property(std::string_view name) const;
  [[nodiscard]] GVariant* menu_property(std::string_view name) const;
  [[nodiscard]] const MenuNode* node(std::int32_t id) const;
  [[nodiscard]] GVariant* node_properties(const MenuNode& node, const std::vector<std::string>& names) const;
  [[nodiscard]] GVariant* layout(const MenuNode& node, std::int32_t depth, const std::vector<std::string>& names) const;
};

namespace {

using Impl = StatusNotifierTray::Impl;
using WeakImpl = std::weak_ptr<Impl>;

// Each hold allocates a WeakImpl that GLib passes back. It is freed by release as a destroy
// notify, or by take for one-shot callbacks.
gpointer hold(const std::shared_ptr<Impl>& impl) { return new WeakImpl(impl); }
void release(gpointer data) { delete static_cast<WeakImpl*>(data); }
std::shared_ptr<Impl> alive(gpointer data) {
  auto impl = static_cast<WeakImpl*>(data)->lock();
  // A closed Impl counts as gone, so late callbacks after shutdown do nothing.
  return impl && !impl->closed ? impl : nullptr;
}
// For callbacks that run once: takes the holder back.
std::shared_ptr<Impl> take(gpointer data) {
  auto impl = alive(data);
  release(data);
  return impl;
}

// ---- the connection, made off the user-interface thread (finding the bus may start one) ----

void connect_in_thread(GTask* task, gpointer, gpointer, GCancellable* cancellable) {
  GError* error = nullptr;
  // Runs in the worker thread. Finding the address may start a session bus, which can block.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (!address) {
    g_task_return_error(task, error);
    return;
  }
  // A new private connection rather than the shared one, so closing it in shutdown affects only
  // this tray. The message-bus flag makes GLib send Hello and obtain a unique name.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, cancellable, &error);
  g_free(address);
  if (!connection) {
    g_task_return_error(task, error);
    return;
  }
  // Ownership of the connection passes to on_connected. If the task is dropped unread,
  // g_object_unref frees it.
  g_task_return_pointer(task, connection, g_object_unref);
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  // take frees the holder at once, since this callback runs only once.
  auto impl = take(data);
  GError* error = nullptr;
  auto* connection = static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &error));
  // No session bus: the icon stays unshown; there is nothing to register with.
  g_clear_error(&error);
  if (!connection) {
    if (impl) impl->no_host_present("there is no session bus");
    return;
  }
  if (!impl) {
    // The tray was shut down while connecting, so the new connection is closed instead of used.
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
    return;
  }
  impl->connected(connection);
}

// Declared ahead of their definitions because on_name_acquired passes the watcher callbacks.
void on_name_acquired(GDBusConnection*, const gchar*, gpointer data);
void on_name_lost(GDBusConnection*, const gchar*, gpointer data);
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data);

void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
  auto impl = alive(data);
  if (!impl) return;
  impl->name_owned = true;
  // The watch starts at the first acquisition. On a later one the watcher is already tracked, so
  // the code registers again directly.
  if (impl->watcher_watch == 0) {
    impl->watcher_watch = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         on_watcher_appeared, on_watcher_vanished, hold(impl), release);
  } else {
    impl->register_with_watcher();
  }
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  if (auto impl = alive(data)) {
    impl->name_owned = false;
    // Without the name the watcher no longer knows the item, so registration has to happen again.
    impl->is_registered = false;
  }
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  if (auto impl = alive(data)) {
    // Resets the flag so that the next absence is logged again.
    impl->absence_told = false;
    impl->register_with_watcher();
  }
}

// Also called once at the start when no watcher is there.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  // Clears the registration so that registered() reports false until a new watcher accepts the
  // item.
  if (auto impl = alive(data)) {
    impl->is_registered = false;
    impl->no_host_present("no StatusNotifierWatcher on the session bus");
  }
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  auto impl = take(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // A watcher that refuses the item leaves it unshown; the next watcher gets another try.
  g_clear_error(&error);
  // Only a successful reply marks the item registered; the reply itself carries no value.
  if (!reply) return;
  g_variant_unref(reply);
  if (impl) impl->is_registered = true;
}

// ---- the StatusNotifierItem object ----

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  // The empty reply goes out first, whatever the method, and x and y are ignored. Activate maps to
  // Left, SecondaryActivate to Middle and ContextMenu to Right, each reported as a button-up
  // click.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  auto impl = alive(data);
  if (!impl) return;
  const std::string_view name(method);
  TrayEvent event;
  event.kind = TrayEvent::Kind::Click;
  event.state = ButtonState::Up;
  if (name == "Activate") {
    event.button = MouseButton::Left;
  } else if (name == "SecondaryActivate") {
    event.button = MouseButton::Middle;
  } else if (name == "ContextMenu") {
    event.button = MouseButton::Right;
  } else {
    return;  // scrolling over the icon means nothing here
  }
  impl->host->tray_event(impl->tray_id, event);
}

GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError** error, gpointer data) {
  // Answers even after shutdown while Impl still exists. A null value becomes an UnknownProperty
  // error.
  auto impl = static_cast<WeakImpl*>(data)->lock();
  GVariant* value = impl ? impl->item_property(property) : nullptr;
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

// ---- the dbusmenu object ----

void invalid_id(GDBusMethodInvocation* invocation, std::int32_t id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "there is no menu item %d",
                                        static_cast<int>(id));
}

void menu_method(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  // Every call after Impl is freed gets a Failed error instead of a reply.
  auto impl = static_cast<WeakImpl*>(data)->lock();
  if (!impl) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the menu is gone");
    return;
  }
  const std::string_view name(method);
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    const gchar** raw_names = nullptr;
    // ^a&s borrows the strings from parameters. names_of copies them, so only the array is freed.
    g_variant_get(parameters, "(ii^a&s)", &parent, &depth, &raw_names);
    const auto names = names_of(raw_names);
    g_free(raw_names);
    const MenuNode* node = impl->node(parent);
    if (!node) return invalid_id(invocation, parent);
    // @ takes the floating layout tree into the reply. Depth -1 asks for the whole subtree.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", impl->revision, impl->layout(*node, depth, names)));
    return;
  }
  if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    const gchar** raw_names = nullptr;
    g_variant_get(parameters, "(@ai^a&s)", &ids, &raw_names);
    const auto names = names_of(raw_names);
    g_free(raw_names);
    gsize count = 0;
    // An id that names no node is left out of the reply without an error.
    const auto* values = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (gsize i = 0; i < count; ++i) {
      if (const MenuNode* node = impl->node(values[i])) {
        g_variant_builder_add(&out, "(i@a{sv})", node->id, impl->node_properties(*node, names));
      }
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    return;
  }
  if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    const MenuNode* node = impl->node(id);
    if (!node) return invalid_id(invocation, id);
    // node_properties returns a floating value, which is sunk here so the lookup and unref are
    // balanced.
    GVariant* properties = g_variant_ref_sink(impl->node_properties(*node, {property}));
    GVariant* value = g_variant_lookup_value(properties, property, nullptr);
    g_variant_unref(properties);
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", static_cast<int>(id), property);
      return;
    }
    // value is a full reference from the lookup and is dropped once the reply has wrapped it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
    return;
  }
  if (name == "Event") {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    GVariant* event_data = nullptr;
    guint32 timestamp = 0;
    g_variant_get(parameters, "(i&svu)", &id, &event_id, &event_data, &timestamp);
    // Read before event_data is released, since event_id is borrowed from parameters.
    const bool click = std::string_view(event_id) == "clicked";
    g_variant_unref(event_data);
    if (!impl->node(id)) return invalid_id(invocation, id);
    // The answer goes out before the choice acts: the choice may end the program, and an
    // answer only queued then is lost (the caller is told the item's owner left unanswered).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!click) return;
    // Pushes the queued reply onto the socket before clicked runs, as the comment above requires.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    impl->clicked(id);
    return;
  }
  if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    std::vector<std::int32_t> clicks;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gsize total = 0;
    gsize unknown = 0;
    gint32 id = 0;
    const gchar* event_id = nullptr;
    GVariant* event_data = nullptr;
    guint32 timestamp = 0;
    // g_variant_iter_loop frees the previous iteration's event_data itself, so nothing is unreffed
    // inside the loop.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, &event_data, &timestamp)) {
      ++total;
      if (!impl->node(id)) {
        ++unknown;
        g_variant_builder_add(&errors, "i", id);
      } else if (std::string_view(event_id) == "clicked") {
        clicks.push_back(id);
      }
    }
    g_variant_iter_free(events);
    // Only a group whose ids are all unknown fails, and the error names the last one; for ids 7
    // and 9, both unknown, it names 9. An empty group gets an empty error list.
    if (total > 0 && unknown == total) {
      g_variant_builder_clear(&errors);
      return invalid_id(invocation, id);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    if (!clicks.empty()) g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    // Clicks run in the order they were sent, after the reply has been flushed.
    for (std::int32_t clicked : clicks) impl->clicked(clicked);
    return;
  }
  if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!impl->node(id)) return invalid_id(invocation, id);
    // The layout is built once, so nothing needs refreshing before a submenu opens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (name == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    gsize count = 0;
    const auto* values = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    GVariantBuilder updates;
    GVariantBuilder errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < count; ++i) {
      if (!impl->node(values[i])) g_variant_builder_add(&errors, "i", values[i]);
    }
    g_variant_unref(ids);
    // updates stays empty for the same reason as in AboutToShow; only unknown ids are listed.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

GVariant* menu_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError** error, gpointer data) {
  auto impl = static_cast<WeakImpl*>(data)->lock();
  GVariant* value = impl ? impl->menu_property(property) : nullptr;
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

// The third slot, set_property, is null, so every exported property is read-only.
const GDBusInterfaceVTable kItemVTable = {item_method, item_get_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_method, menu_get_property, nullptr, {}};

}  // namespace

// ---- Impl ----

void Impl::build_menu(const Menu& menu) {
  // Rebuilds the table from scratch, with the root at index 0 before any entry.
  nodes.clear();
  MenuNode root;
  root.id = 0;
  root.submenu = true;
  nodes.push_back(std::move(root));
  add_entries(0, menu.entries, true);
}

void Impl::add_entries(std::int32_t parent, const std::vector<MenuEntry>& entries, bool parent_enabled) {
  for (const auto& entry : entries) {
    MenuNode node;
    // The id is the table size before the push, so ids follow depth-first order. For [A, Sub[B,
    // C], D], A=1, Sub=2, B=3, C=4, D=5.
    node.id = static_cast<std::int32_t>(nodes.size());
    node.enabled = parent_enabled;
    const std::vector<MenuEntry>* children = nullptr;
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      node.item = *item;
      // A node's enabled state combines its own state with every enclosing submenu's. An item
      // under a disabled submenu is therefore reported disabled and ignored by clicked.
      node.enabled = parent_enabled && item->enabled();
    } else if (const auto* predefined = std::get_if<PredefinedItem>(&entry)) {
      node.separator = predefined->kind == PredefinedKind::Separator;
      node.fixed_label = predefined->text;
    } else {
      const auto& sub = std::get<std::shared_ptr<const Submenu>>(entry);
      node.submenu = true;
      node.fixed_label = sub->title;
      node.enabled = parent_enabled && sub->enabled;
      children = &sub->entries;
    }
    const std::int32_t id = node.id;
    const bool enabled = node.enabled;
    nodes[static_cast<size_t>(parent)].children.push_back(id);
    nodes.push_back(std::move(node));
    if (const auto& item = nodes.back().item) {
      WeakImpl weak = weak_from_this();
      // The hook captures the id and a weak pointer, not a pointer into nodes, because nodes may
      // reallocate as more entries are added.
      item->on_change([weak, id] {
        if (auto impl = weak.lock(); impl && !impl->closed) impl->item_changed(id);
      });
    }
    // Children are added only after their parent, so a submenu's children get ids higher than its
    // own.
    if (children) add_entries(id, *children, enabled);
  }
}

const MenuNode* Impl::node(std::int32_t id) const {
  // Negative ids and ids past the end give null, which callers turn into InvalidArgs or skip.
  if (id < 0 || static_cast<size_t>(id) >= nodes.size()) return nullptr;
  return &nodes[static_cast<size_t>(id)];
}

GVariant* Impl::node_properties(const MenuNode& n, const std::vector<std::string>& names) const {
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a{sv}"));
  // An empty names list means every property is included.
  auto wanted = [&names](std::string_view key) {
    if (names.empty()) return true;
    for (const auto& name : names) {
      if (name == key) return true;
    }
    return false;
  };
  auto add = [&](const char* key, auto make) {
    if (wanted(key)) g_variant_builder_add(&out, "{sv}", key, make());
  };
  // The root carries only children-display, which marks it as holding a submenu.
  if (n.id == 0) {
    add("children-display", [] { return g_variant_new_string("submenu"); });
    return g_variant_builder_end(&out);
  }
  if (n.separator) {
    add("type", [] { return g_variant_new_string("separator"); });
    add("visible", [] { return g_variant_new_boolean(TRUE); });
    return g_variant_builder_end(&out);
  }
  // Converts & mnemonics to the _ form dbusmenu expects, so "&Quit" becomes "_Quit".
  const std::string label = gtk_mnemonic_text(n.item ? n.item->text() : n.fixed_label);
  add("label", [&] { return g_variant_new_string(label.c_str()); });
  add("enabled", [&] { return g_variant_new_boolean(n.enabled ? TRUE : FALSE); });
  add("visible", [] { return g_variant_new_boolean(TRUE); });
  if (n.item && n.item->is_check()) {
    // A check item with no checked state is reported as unchecked (toggle-state 0).
    const bool checked = n.item->is_checked().value_or(false);
    add("toggle-type", [] { return g_variant_new_string("checkmark"); });
    add("toggle-state", [&] { return g_variant_new_int32(checked ? 1 : 0); });
  }
  if (n.submenu) add("children-display", [] { return g_variant_new_string("submenu"); });
  // The result is floating, and callers either embed it with @ or sink it.
  return g_variant_builder_end(&out);
}

GVariant* Impl::layout(const MenuNode& n, std::int32_t depth, const std::vector<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    // Depth -1 means unlimited and 0 means no children. From the root, depth 1 returns the top
    // entries each with an empty child list.
    const std::int32_t below = depth < 0 ? -1 : depth - 1;
    for (std::int32_t child : n.children) {
      g_variant_builder_add(&children, "v", layout(nodes[static_cast<size_t>(child)], below, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", n.id, node_properties(n, names), &children);
}

GVariant* Impl::pixmaps(bool with_icon) const {
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(iiay)"));
  // with_icon false, or no pixels, gives an empty array. That is how the overlay, attention and
  // tooltip icons are left blank.
  if (with_icon && !pixmap.empty()) {
    g_variant_builder_add(&out, "(ii@ay)", width, height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.data(), pixmap.size(), 1));
  }
  return g_variant_builder_end(&out);
}

GVariant* Impl::item_property(std::string_view name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(item_id.c_str());
  if (name == "Title") return g_variant_new_string(title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmaps(true);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(false);
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName") {
    // No themed icon names are used; hosts draw IconPixmap instead.
    return g_variant_new_string("");
  }
  // The fields are icon name, icon pixmaps, title and description; the tooltip text goes in the
  // title field.
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps(false), tooltip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(item_is_menu ? TRUE : FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

GVariant* Impl::menu_property(std::string_view name) const {
  // Version 3 of the dbusmenu protocol, in left-to-right text direction and the normal state.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

void Impl::connect() {
  cancellable = g_cancellable_new();
  // The holder is freed by take in on_connected, whether the task succeeds, fails or is cancelled.
  GTask* task = g_task_new(nullptr, cancellable, on_connected, hold(shared_from_this()));
  g_task_run_in_thread(task, connect_in_thread);
  g_object_unref(task);
}

void Impl::connected(GDBusConnection* connection) {
  // The reference handed over by on_connected is kept here, and shutdown closes and frees it.
  bus = connection;
  GDBusInterfaceInfo* item_info = interface_info(kItemInterface);
  GDBusInterfaceInfo* menu_info = interface_info(kMenuInterface);
  // If registration stops early, bus is still kept, so shutdown still closes the connection.
  if (!item_info || !menu_info) return;
  auto self = shared_from_this();
  // Registering can only fail for a path already in use on this private connection.
  item_object = g_dbus_connection_register_object(bus, kItemPath, item_info, &kItemVTable, hold(self), release, nullptr);
  menu_object = g_dbus_connection_register_object(bus, kMenuPath, menu_info, &kMenuVTable, hold(self), release, nullptr);
  if (item_object == 0 || menu_object == 0) return;
  // DO_NOT_QUEUE makes a taken name fail at once through on_name_lost instead of waiting in a
  // queue.
  name_owner = g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                            on_name_acquired, on_name_lost, hold(self), release);
}

void Impl::no_host_present(std::string_view reason) {
  // Logs once per absence. on_watcher_appeared clears the flag for the next one.
  if (absence_told) return;
  absence_told = true;
  log_line("tray", "no tray host is present (" + std::string(reason) + "); the tray icon is not shown");
}

void Impl::register_with_watcher() {
  // The watcher is given bus_name, which resolves only while it is owned, so registering earlier
  // would fail.
  if (!bus || !name_owned) return;
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                         on_registered, hold(shared_from_this()));
}

void Impl::emit(const char* path, const char* interface_name, const char* signal, GVariant* parameters) {
  if (!bus || closed) {
    // Without a live bus, floating parameters would leak, so they are dropped here.
    discard(parameters);
    return;
  }
  // A null destination broadcasts the signal, and GLib takes over the floating parameters.
  g_dbus_connection_emit_signal(bus, nullptr, path, interface_name, signal, parameters, nullptr);
}

void Impl::item_changed(std::int32_t id) {
  const MenuNode* changed = node(id);
  if (!changed || !bus) return;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  // Sends every property of the changed node and removes none, so a host replaces its cached
  // values for that id.
  g_variant_builder_add(&updated, "(i@a{sv})", id, node_properties(*changed, {}));
  GVariantBuilder removed;
  g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
  emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
}

void Impl::clicked(std::int32_t id) {
  const MenuNode* chosen = node(id);
  // Root, separator, submenu and disabled nodes are not passed on.
  if (!chosen || !chosen->item || !chosen->enabled || closed) return;
  // A copy, so the host gets an item that does not point into nodes, which a call could change.
  const MenuItem item = *chosen->item;
  host->menu_item_chosen(item);
}

void Impl::shutdown() {
  // A second call does nothing; closed also makes alive report the Impl as gone.
  if (closed) return;
  closed = true;
  if (cancellable) {
    g_cancellable_cancel(cancellable);
    g_clear_object(&cancellable);
  }
  if (watcher_watch) g_bus_unwatch_name(watcher_watch);
  if (name_owner) g_bus_unown_name(name_owner);
  // Watch and owner ids are cleared so that they are never released twice.
  watcher_watch = name_owner = 0;
  if (bus) {
    if (item_object) g_dbus_connection_unregister_object(bus, item_object);
    if (menu_object) g_dbus_connection_unregister_object(bus, menu_object);
    // Objects are unregistered before close, and their release notifies free the holders.
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_clear_object(&bus);
  }
  item_object = menu_object = 0;
  is_registered = false;
}

// ---- StatusNotifierTray ----

Result<std::shared_ptr<StatusNotifierTray>> StatusNotifierTray::create(const TrayIconSpec& spec, BackendHost& host,
                                                                      std::string item_id) {
  // Checked first so that a bad description fails creation instead of leaving an icon that never
  // registers.
  if (!introspection()) return fail("the tray icon's bus interfaces could not be described");
  auto pixels = argb32_from_rgba(spec.image);
  if (!pixels) return std::unexpected(pixels.error());
  auto impl = std::make_shared<Impl>();
  impl->host = &host;
  impl->tray_id = spec.id;
  impl->item_id = std::move(item_id);
  // Process id plus tray number, for example "org.kde.StatusNotifierItem-4321-2" for the second
  // tray of process 4321.
  impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                   std::to_string(next_item_number.fetch_add(1));
  impl->title = spec.tooltip;
  impl->tooltip = spec.tooltip;
  impl->item_is_menu = spec.menu_on_left_click;
  impl->pixmap = std::move(*pixels);
  impl->width = static_cast<std::int32_t>(spec.image.width);
  impl->height = static_cast<std::int32_t>(spec.image.height);
  // The menu is built before connect, so the first GetLayout already sees every node.
  impl->build_menu(spec.menu);
  impl->connect();
  return std::make_shared<StatusNotifierTray>(std::move(impl));
}

StatusNotifierTray::StatusNotifierTray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Only shuts Impl down. Impl itself lives until the last callback drops its locked shared_ptr.
StatusNotifierTray::~StatusNotifierTray() { impl_->shutdown(); }

Status StatusNotifierTray::set_image(ImageRef image) {
  // The new image is checked before anything changes; a bad one keeps the old icon and returns the
  // error.
  auto pixels = argb32_from_rgba(image);
  if (!pixels) return std::unexpected(pixels.error());
  impl_->pixmap = std::move(*pixels);
  impl_->width = static_cast<std::int32_t>(image.width);
  impl_->height = static_cast<std::int32_t>(image.height);
  // NewIcon has no arguments; hosts then read IconPixmap again.
  impl_->emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  return {};
}

Status StatusNotifierTray::set_tooltip(const std::string& tooltip) {
  impl_->tooltip = tooltip;
  // Hosts re-read ToolTip on NewToolTip. Title keeps the value it was given at creation.
  impl_->emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
  return {};
}

const std::string& StatusNotifierTray::bus_name() const { return impl_->bus_name; }

// True only between a successful RegisterStatusNotifierItem reply and the next loss of the name,
// watcher vanishing or shutdown.
bool StatusNotifierTray::registered() const { return impl_->is_registered; }

}  // namespace murvane_desktop::gtk
