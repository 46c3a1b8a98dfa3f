// The application framework: the handle every part of the program holds, its builder,
// the services set up at start, and the event loop.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/result.h"
#include "platform/backend.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/runtime.h"
#include "platform/shortcut.h"
#include "platform/window.h"

namespace murvane_desktop {

struct AppInner;
class App;

struct MenuEvent {
  std::string id;
};

using MenuListener = std::function<void(const App& app, const MenuEvent& event)>;
using TrayHandler = std::function<void(const App& app, const TrayEvent& event)>;
using ShortcutHandler =
    std::function<void(const App& app, const Shortcut& shortcut, ShortcutState state)>;
using AssetServer = std::function<std::optional<AssetResponse>(std::string_view path)>;

// A framework service: set up at the end of build_app in registration order, and given
// the exit notice in the same order when the event loop ends normally.
struct Service {
  std::string name;
  std::function<Status(const App& app)> setup;
  std::function<void(const App& app)> on_exit;
};

// What the framework needs of the compiled-in context.
struct FrameworkContext {
  std::string identifier;
  AssetServer assets;
  std::any data;  // the program's own context record, read back with App::context<T>()
  // The icon of every window that is built without one of its own.
  ImageRef default_window_icon;
};

class TrayIcon;

class App {
 public:
  // ---- shared states, one per type ----
  // Registers a state unless one of that type exists (then the new value is dropped).
  template <class T, class... Args>
  bool manage(Args&&... args) const {
    std::lock_guard lock(states_mutex());
    auto& slot = states()[std::type_index(typeid(T))];
    if (slot) return false;
    slot = std::make_shared<T>(std::forward<Args>(args)...);
    return true;
  }
  // The registered state of type T; a missing one is a broken invariant.
  template <class T>
  T& state() const {
    T* found = try_state<T>();
    if (!found) fatal(std::string("state not managed: ") + typeid(T).name());
    return *found;
  }
  template <class T>
  T* try_state() const {
    std::lock_guard lock(states_mutex());
    auto it = states().find(std::type_index(typeid(T)));
    return it == states().end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The program's context record handed to build_app.
  template <class T>
  const T& context() const {
    const T* found = std::any_cast<T>(&context_data());
    if (!found) fatal("the application context has another type");
    return *found;
  }
  [[nodiscard]] const std::string& identifier() const;

  // ---- the user-interface thread ----
  // Posts `fn` to the user-interface thread without waiting; false when it cannot run.
  bool run_on_main_thread(std::function<void()> fn) const;
  // Runs `fn` there and waits for its result (at once when already there).
  template <class F>
  auto run_on_main_thread_sync(F&& fn) const {
    return call_on_ui(ui(), std::forward<F>(fn));
  }
  [[nodiscard]] bool is_main_thread() const;

  // Asks the event loop to end with `code`; when that cannot be delivered, ends the process
  // with it at once (end_process), without exit notices.
  void exit(int code) const;
  [[noreturn]] void restart() const;

  // ---- places and peers ----
  [[nodiscard]] Result<std::filesystem::path> config_dir() const;
  [[nodiscard]] Result<std::filesystem::path> local_data_dir() const;
  // The per-session runtime folder (not joined with the identifier).
  [[nodiscard]] Result<std::filesystem::path> runtime_dir() const;
  // The login session this process belongs to, named among the user's sessions.
  [[nodiscard]] Result<std::string> session_key() const;
  // Hands an http, https, mailto or tel address to the system browser. Addresses of other
  // schemes are refused: remote content must not make the desktop open local files or
  // programs.
  [[nodiscard]] Status open_in_browser(std::string_view address) const;
  [[nodiscard]] std::string local_asset_origin() const;
  [[nodiscard]] std::string local_scheme() const;

  // Starts a program through the desktop's shell (the update installer).
  [[nodiscard]] Status shell_execute(const ShellLaunch& launch) const;

  [[nodiscard]] Runtime& runtime() const;
  [[nodiscard]] Clock& clock() const;
  // Starts a task on the shared async runtime without waiting for it.
  void spawn_task(std::function<void()> task) const;

  [[nodiscard]] std::vector<std::string> service_names() const;

  // ---- windows ----
  [[nodiscard]] Result<Window> build_webview_window(WindowAttributes attributes) const;
  [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;
  // Called with every window as it is created (before build_webview_window returns).
  void on_window_created(std::function<void(const Window&)> hook) const;

  // ---- menus ----
  [[nodiscard]] const MenuFactory& menus() const;
  // Makes `menu` the application menu and attaches it to every window without one.
  [[nodiscard]] Status set_app_menu(const Menu& menu) const;
  void add_menu_listener(MenuListener listener) const;

  // ---- tray ----
  [[nodiscard]] Result<TrayIcon> build_tray(TrayIconSpec spec, TrayHandler handler) const;
  // The first registered tray icon with this id.
  [[nodiscard]] std::optional<TrayIcon> find_tray(std::string_view id) const;

  // ---- global shortcuts ----
  [[nodiscard]] Status add_global_shortcut_service(ShortcutHandler handler) const;
  // Registers the combination with the system (on the user-interface thread, waiting).
  [[nodiscard]] Status register_global_shortcut(const Shortcut& shortcut) const;

  // ---- dialogs ----
  // Shows a dialog through the user-interface thread and waits for the answer. Must not be
  // called on the user-interface thread (it answers false there).
  [[nodiscard]] bool show_dialog_blocking(const DialogRequest& request) const;

  friend bool operator==(const App& a, const App& b) { return a.inner_ == b.inner_; }

 private:
  friend class Builder;
  friend class WeakApp;
  friend struct AppInner;
  friend Result<App> build_app(class Builder builder, FrameworkContext context);
  friend int run_event_loop(const App& app);
  explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
  std::mutex& states_mutex() const;
  std::unordered_map<std::type_index, std::shared_ptr<void>>& states() const;
  const std::any& context_data() const;
  UiThread& ui() const;
  std::shared_ptr<AppInner> inner_;
};

// A handle that does not keep the application alive, for the closures that the application
// itself keeps (window, service and updater callbacks): a strong handle there would hold
// the application, and everything it holds, in a cycle that never ends.
class WeakApp {
 public:
  WeakApp() = default;
  explicit WeakApp(const App& app) : inner_(app.inner_) {}
  // The application, while something else keeps it alive.
  [[nodiscard]] std::optional<App> lock() const {
    if (auto inner = inner_.lock()) return App(std::move(inner));
    return std::nullopt;
  }

 private:
  std::weak_ptr<AppInner> inner_;
};

class TrayIcon {
 public:
  [[nodiscard]] const std::string& id() const;
  [[nodiscard]] Status set_image(ImageRef image) const;
  [[nodiscard]] Status set_tooltip(std::string tooltip) const;

 private:
  friend class App;
  friend struct AppInner;
  struct Shared;
  explicit TrayIcon(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);
  void register_service(Service service);
  template <class T, class... Args>
  bool manage(Args&&... args) {
    return app().manage<T>(std::forward<Args>(args)...);
  }
  // The set-up step, run once on the user-interface thread when the loop starts.
  void setup(std::function<Status(const App& app)> step);

 private:
  friend Result<App> build_app(Builder builder, FrameworkContext context);
  App app() const { return App(inner_); }
  std::shared_ptr<AppInner> inner_;
};

// Prepares the framework and sets up the services in registration order.
[[nodiscard]] Result<App> build_app(Builder builder, FrameworkContext context);

// Runs the event loop on the calling thread (the set-up step first; its failure is a fault:
// "Failed to setup app: ..."), gives the services their exit notice, and returns the exit
// code of the request that ended the loop.
int run_event_loop(const App& app);

// run_event_loop, then ends the process with its exit code (end_process: no exit handler or
// static destructor runs while the update thread and other threads may still run).
[[noreturn]] void run_app(const App& app);

}  // namespace murvane_desktop
