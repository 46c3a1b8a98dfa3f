/*
 * Starts a private dbus-daemon and a thread that serves org.kde.StatusNotifierWatcher on it, so
 * tests can watch a tray icon the way a panel would. SessionBus::start writes a bus config,
 * launches the daemon and reads the bus address from a pipe. TrayHost::start hands that address to
 * run() on a new thread and blocks until the watcher name is acquired, lost or 20 s pass. The host
 * thread's callbacks append registrations and item or menu signals under mutex_; items() and
 * signals() copy them out from any thread. call, get, menu and click make synchronous calls on the
 * same connection from the caller's thread.
 */
#include "tray_host.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>

namespace murvane_e2e {

namespace {

// run registers interfaces[0], so the watcher interface must stay the first and only one in this
// XML.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Takes ownership of `error` and frees it; a null error yields "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// "&s" borrows the string from `properties`, and the std::string return copies it before the
// dictionary can go away; a missing key gives `fallback`.
std::string string_of(GVariant* properties, const char* key, const char* fallback) {
  const gchar* value = nullptr;
  if (g_variant_lookup(properties, key, "&s", &value)) return value;
  return fallback;
}

}  // namespace

// ---- SessionBus ----

std::optional<SessionBus> SessionBus::start(const std::filesystem::path& folder) {
  const auto config = folder / "bus.conf";
  // The daemon listens on a socket inside `folder`, and its policy lets any client own any name,
  // so the host can claim the watcher's name.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        << "<busconfig>\n  <type>session</type>\n"
                        << "  <listen>unix:path=" << (folder / "bus").string() << "</listen>\n"
                        << "  <auth>EXTERNAL</auth>\n"
                        << "  <policy context=\"default\">\n"
                        << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                        << "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                        << "  </policy>\n</busconfig>\n";
  int fds[2];
  // The daemon writes its address to the write end, which goes to Process::start alongside
  // --print-address=9.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // The daemon gets only PATH, with "/usr/bin:/bin" as the fallback when PATH is unset.
  std::map<std::string, std::string> environment{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  auto process = Process::start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=9"},
                                environment, folder / "bus.log", folder / "bus.log", fds[1]);
  // The parent must drop its copy of the write end; otherwise read() never sees EOF when the
  // daemon dies, and the loop runs out the full deadline.
  close(fds[1]);
  if (!process) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string address;
  // Reads one byte at a time until a newline, EOF, a read error or 20 s; a poll that times out
  // after 200 ms only rechecks the deadline.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fds[0], POLLIN, 0};
    if (poll(&waiting, 1, 200) <= 0) continue;
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    address += c;
  }
  close(fds[0]);
  if (address.empty()) return std::nullopt;
  SessionBus bus;
  bus.process_ = std::move(*process);
  bus.address_ = address;
  return bus;
}

// ---- TrayHost ----

std::unique_ptr<TrayHost> TrayHost::start(const std::string& address) {
  std::unique_ptr<TrayHost> host(new TrayHost);
  host->context_ = g_main_context_new();
  host->loop_ = g_main_loop_new(host->context_, FALSE);
  // The raw pointer stays valid because the destructor joins this thread before the host is freed.
  host->thread_ = std::thread([raw = host.get(), address] { raw->run(address); });
  std::unique_lock lock(host->mutex_);
  // A timeout leaves ready_ empty, which value_or turns into failure; the returned null then
  // destroys the host, whose destructor stops the loop and joins the thread.
  host->changed_.wait_for(lock, 20s, [&] { return host->ready_.has_value(); });
  const bool ready = host->ready_.value_or(false);
  lock.unlock();
  if (!ready) return nullptr;
  return host;
}

TrayHost::~TrayHost() {
  // Queued on the host's own context, so that it ends the loop even before the loop runs.
  if (loop_) {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
  }
  // Joining must come before the unrefs, because run() uses loop_ and context_ until it returns.
  if (thread_.joinable()) thread_.join();
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void TrayHost::run(std::string address) {
  // Making context_ the thread default sends every callback of the connection, the object, the
  // subscription and the name ownership to this thread's loop.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  // With these flags the address is treated as a message bus: the client authenticates and sends
  // Hello, so it can own names.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  guint object = 0;
  guint subscription = 0;
  guint owner = 0;
  if (connection_ && info) {
    // GDBus keeps a pointer to the vtable for as long as the object is registered, hence static
    // storage; writes to properties are not handled.
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    object = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    // Subscribes to every signal from every sender; on_signal keeps only the ones it needs.
    subscription = g_dbus_connection_signal_subscribe(connection_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // DO_NOT_QUEUE makes a name that is already owned call on_name_lost instead of waiting in
    // line, so start() fails rather than timing out.
    owner = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher",
                                         G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired, on_name_lost, this,
                                         nullptr);
    // Runs until the destructor's idle source quits the loop.
    g_main_loop_run(loop_);
  } else {
    // Storing false wakes start() at once instead of leaving it waiting 20 s.
    g_clear_error(&error);
    std::lock_guard lock(mutex_);
    ready_ = false;
    changed_.notify_all();
  }
  // Teardown reverses setup: release the name, drop the subscription and the object, then close
  // and free the connection.
  if (owner) g_bus_unown_name(owner);
  if (connection_) {
    if (subscription) g_dbus_connection_signal_unsubscribe(connection_, subscription);
    if (object) g_dbus_connection_unregister_object(connection_, object);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_clear_object(&connection_);
  }
  if (info) g_dbus_node_info_unref(info);
  // Whatever the bus left queued for this context goes now.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

// Wakes start(), which is waiting for ready_ to hold a value.
void TrayHost::on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  std::lock_guard lock(host->mutex_);
  host->ready_ = true;
  host->changed_.notify_all();
}

void TrayHost::on_name_lost(GDBusConnection*, const gchar*, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  std::lock_guard lock(host->mutex_);
  // Decides only when nothing has been decided yet; losing the name after acquiring it leaves
  // ready_ true.
  if (!host->ready_) host->ready_ = false;
  host->changed_.notify_all();
}

void TrayHost::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  // The sender can be null, which becomes an empty string here.
  static_cast<TrayHost*>(self)->watcher_call(sender ? sender : "", method, parameters, invocation);
}

// Only RegisterStatusNotifierItem is recorded, and a repeated registration is appended again.
// Every method gets an empty reply, including RegisterStatusNotifierHost.
void TrayHost::watcher_call(const std::string& sender, const std::string& method, GVariant* parameters,
                            GDBusMethodInvocation* invocation) {
  if (method == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    // "&s" borrows `service` from `parameters`, which stays alive for the whole call.
    g_variant_get(parameters, "(&s)", &service);
    // An item may name itself by its object path; its bus name is then the sender's.
    const std::string name = service[0] == '/' ? sender : service;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(name);
      changed_.notify_all();
    }
    // A broadcast with no destination; on_signal also receives it but drops it, because the
    // watcher's interface is not one it keeps.
    g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError**, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  const std::string name = property;
  // Whatever is asked, the host claims it is registered and reports protocol version 0; every
  // other property name gets the list of items.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  std::lock_guard lock(host->mutex_);
  for (const auto& item : host->items_) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

void TrayHost::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface_name,
                         const gchar* member, GVariant* parameters, gpointer self) {
  // Keeps only StatusNotifierItem and dbusmenu signals. Arguments are printed without type
  // annotations, and missing ones become "()".
  const std::string interface_text = interface_name ? interface_name : "";
  if (interface_text != "org.kde.StatusNotifierItem" && interface_text != "com.canonical.dbusmenu") return;
  gchar* printed = parameters ? g_variant_print(parameters, FALSE) : g_strdup("()");
  auto* host = static_cast<TrayHost*>(self);
  {
    std::lock_guard lock(host->mutex_);
    host->signals_.push_back(std::string(member) + " " + printed);
    host->changed_.notify_all();
  }
  g_free(printed);
}

std::vector<std::string> TrayHost::items() {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers never see items_ while the host thread appends
  // to it.
  return items_;
}

std::vector<std::string> TrayHost::signals() {
  std::lock_guard lock(mutex_);
  return signals_;
}

// Blocks the calling thread for up to 10 s, not the host thread. On failure, `error` gets the
// message when it is given, and the returned Variant is null.
Variant TrayHost::call(const std::string& service, const std::string& path, const std::string& interface_name,
                       const std::string& method, GVariant* arguments, std::string* error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(), interface_name.c_str(),
                                                method.c_str(), arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                nullptr, &failure);
  if (!reply) {
    const std::string text = take_error(failure);
    if (error) *error = text;
  }
  return Variant(reply);
}

Variant TrayHost::get(const std::string& service, const std::string& path, const std::string& interface_name,
                      const std::string& property, std::string* error) {
  Variant reply = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", interface_name.c_str(), property.c_str()), error);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Properties.Get answers (v); g_variant_get hands back a new reference to the inner value, which
  // the returned Variant then owns.
  g_variant_get(reply.get(), "(v)", &value);
  return Variant(value);
}

// Reads the item's Menu property, then calls GetLayout from root 0 at depth -1 with an empty
// property filter, which asks for all properties. Only the root's direct children become entries;
// deeper submenus are not read.
std::optional<std::vector<TrayMenuEntry>> TrayHost::menu(const std::string& service, std::string* error) {
  Variant path = get(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu", error);
  if (!path) return std::nullopt;
  const std::string menu_path = g_variant_get_string(path.get(), nullptr);
  Variant reply = call(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
  if (!reply) return std::nullopt;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  // The layout is (revision, (id, properties, children)); index 2 of the root is its array of
  // boxed children.
  g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<TrayMenuEntry> entries;
  const gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* properties = g_variant_get_child_value(child, 1);
    TrayMenuEntry entry;
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    entry.id = id;
    // Absent properties take the defaults: type "standard", empty label and toggle type, enabled
    // true and toggle state -1.
    entry.type = string_of(properties, "type", "standard");
    entry.label = string_of(properties, "label", "");
    entry.toggle_type = string_of(properties, "toggle-type", "");
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled == TRUE;
    gint32 state = -1;
    if (g_variant_lookup(properties, "toggle-state", "i", &state)) entry.toggle_state = state;
    entries.push_back(std::move(entry));
    // get_child_value and get_variant each return a new reference, so every one is released here.
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  return entries;
}

// Sends Event(id, "clicked", int32 0 boxed as a variant, timestamp 0) to the menu path; any reply
// counts as success.
bool TrayHost::click(const std::string& service, int id, std::string* error) {
  Variant path = get(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu", error);
  if (!path) return false;
  const std::string menu_path = g_variant_get_string(path.get(), nullptr);
  return call(service, menu_path, "com.canonical.dbusmenu", "Event",
              g_variant_new("(is@vu)", id, "clicked", g_variant_new_variant(g_variant_new_int32(0)), 0u), error) !=
         nullptr;
}

// `error` must not be null, since each failure writes through it. If the host fails, the bus that
// was started is destroyed when this returns.
std::optional<TrayDesktop> TrayDesktop::start(const std::filesystem::path& folder, std::string* error) {
  auto bus = SessionBus::start(folder);
  if (!bus) {
    *error = "dbus-daemon did not start";
    return std::nullopt;
  }
  auto host = TrayHost::start(bus->address());
  if (!host) {
    *error = "the tray host could not own the watcher's name";
    return std::nullopt;
  }
  return TrayDesktop{std::move(*bus), std::move(host)};
}

// Works on a copy of `environment`; any DBUS_SESSION_BUS_ADDRESS already in it is replaced with
// this desktop's address.
std::map<std::string, std::string> TrayDesktop::environment(std::map<std::string, std::string> environment) const {
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  return environment;
}

}  // namespace murvane_e2e
