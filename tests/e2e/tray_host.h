// The desktop's side of a tray icon, for tests: a private message bus, and a tray host that
// is the bus's StatusNotifierWatcher and talks to the items that register with it the way a
// panel does (properties, Activate, the dbusmenu layout and its "clicked" events).
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace murvane_e2e {

// A dbus-daemon of its own, listening in `folder`, that starts no services.
class SessionBus {
 public:
  static std::optional<SessionBus> start(const std::filesystem::path& folder);
  const std::string& address() const { return address_; }

 private:
  Process process_;
  std::string address_;
};

struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value) g_variant_unref(value);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// One entry of an exported menu, as a tray host reads it.
struct TrayMenuEntry {
  int id = 0;
  std::string type;   // "standard" or "separator"
  std::string label;  // as exported, with "_" before the mnemonic letter
  bool enabled = true;
  std::string toggle_type;
  int toggle_state = -1;
};

class TrayHost {
 public:
  // Connects to the bus at `address` and owns org.kde.StatusNotifierWatcher; null when that
  // fails. Its bus traffic runs on a thread of its own; its calls may come from any thread.
  static std::unique_ptr<TrayHost> start(const std::string& address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The services that registered an item, in order.
  std::vector<std::string> items();
  // The signals seen from items and menus, each as "Member" followed by its printed
  // arguments ("NewToolTip ()", "ItemsPropertiesUpdated ([(8, {...})], [])").
  std::vector<std::string> signals();

  // A property of an object of `service`; null (and `error` set) on failure.
  Variant get(const std::string& service, const std::string& path, const std::string& interface_name,
              const std::string& property, std::string* error = nullptr);
  // A method call; `arguments` (a floating tuple or null) is consumed. Null on failure.
  Variant call(const std::string& service, const std::string& path, const std::string& interface_name,
               const std::string& method, GVariant* arguments, std::string* error = nullptr);
  // The item's menu: the path its Menu property names, read with GetLayout.
  std::optional<std::vector<TrayMenuEntry>> menu(const std::string& service, std::string* error = nullptr);
  // Sends the dbusmenu event "clicked" for the entry with `id`.
  bool click(const std::string& service, int id, std::string* error = nullptr);

 private:
  TrayHost() = default;
  void run(std::string address);
  void watcher_call(const std::string& sender, const std::string& method, GVariant* parameters,
                    GDBusMethodInvocation* invocation);
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer self);
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface_name,
                        const gchar* member, GVariant* parameters, gpointer self);
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self);
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer self);

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> ready_;  // the watcher's name was acquired (true) or not (false)
  std::vector<std::string> items_;
  std::vector<std::string> signals_;
};

// A private session bus with the tests' tray host on it: the desktop a tray icon needs.
struct TrayDesktop {
  // Null, with the reason in `error`, when the bus or the host does not come up.
  static std::optional<TrayDesktop> start(const std::filesystem::path& folder, std::string* error);
  // `environment` with the session bus pointed at this desktop's.
  std::map<std::string, std::string> environment(std::map<std::string, std::string> environment) const;

  SessionBus bus;
  std::unique_ptr<TrayHost> host;
};

}  // namespace murvane_e2e
