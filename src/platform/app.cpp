/*
 * Implements the application, window and tray handles, which share state through AppInner: the
 * backend, the async runtime, the per-type states, the context, the services and the window, menu,
 * tray and shortcut tables kept under one mutex. Window and tray calls are sent through call_on_ui
 * to the user-interface thread and wait for the backend's answer there. Backend callbacks arrive
 * in AppInner (as BackendHost) and in WindowHostImpl. Both copy the registered handlers under the
 * lock and call them after releasing it. build_app attaches the backend and sets up the services;
 * run_event_loop runs the loop with the set-up step first, then gives every service its exit
 * notice.
 */
#include "platform/app.h"

#include <algorithm>
#include <cstdlib>
#include <future>

#include "core/process_end.h"
#include "platform/open_policy.h"

namespace murvane_desktop {

// Window and tray handles do not keep the desktop: it is the application's, and it keeps
// its windows and tray icons.
struct WindowShared {
  // Unique among the windows still listed in AppInner::windows; build_webview_window refuses a
  // second window with the same label.
  std::string label;
  std::weak_ptr<UiThread> ui;
  std::shared_ptr<WindowBackend> impl;  // reset when the window is gone
  // Appended and dispatched only on the user-interface thread (on_event runs its push there), so
  // no lock guards this list.
  std::vector<WindowEventHandler> handlers;
  // Set by any successful Window::set_menu, including the application menu attached when the
  // window is built or by set_app_menu; set_app_menu skips windows that have it.
  bool has_menu = false;
};

// The state a TrayIcon handle points at; tray_event and find_tray match trays by this id, and the
// first match wins.
struct TrayIcon::Shared {
  std::string id;
  std::weak_ptr<UiThread> ui;
  std::shared_ptr<TrayBackend> impl;
};

// The single state behind every App copy. It is the BackendHost handed to Backend::attach, so
// backend callbacks land here, and shared_from_this lets them build App handles. That requires
// ownership by a shared_ptr, which Builder provides.
struct AppInner final : BackendHost, std::enable_shared_from_this<AppInner> {
  // Members are initialised in declaration order, so backend holds the moved pointer before
  // menus(backend) reads it; swapping the two declarations would hand MenuFactory an empty
  // pointer.
  explicit AppInner(std::shared_ptr<Backend> b) : backend(std::move(b)), menus(backend) {}

  std::shared_ptr<Backend> backend;
  MenuFactory menus;
  Runtime runtime;

  std::mutex states_mutex;
  // One entry per type; the shared_ptr<void> made from make_shared<T> still destroys the value as
  // a T.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  FrameworkContext context;
  std::vector<Service> services;
  // At most one step; Builder::setup replaces an earlier one.
  std::function<Status(const App&)> setup_step;

  // Windows, menus, tray and shortcut tables; touched on the user-interface thread, read
  // from others under the lock.
  std::mutex mutex;
  std::vector<std::shared_ptr<WindowShared>> windows;
  std::vector<std::function<void(const Window&)>> window_hooks;
  std::optional<Menu> app_menu;
  std::vector<MenuListener> menu_listeners;
  std::vector<std::pair<std::shared_ptr<TrayIcon::Shared>, TrayHandler>> trays;
  std::optional<ShortcutHandler> shortcut_handler;
  std::vector<Shortcut> shortcuts;

  App app() { return App(shared_from_this()); }
  static Window window_of(std::shared_ptr<WindowShared> shared) { return Window(std::move(shared)); }

  // Check items are flipped before any listener runs, so listeners see the new state. Listeners
  // are called after the lock is released, so one may add listeners or call App methods that take
  // the same mutex without deadlocking.
  void menu_item_chosen(const MenuItem& item) override {
    item.flip_if_check();
    std::vector<MenuListener> listeners;
    {
      std::lock_guard lock(mutex);
      listeners = menu_listeners;
    }
    MenuEvent event{item.id()};
    for (auto& listener : listeners) listener(app(), event);
  }

  // An event for an id with no registered tray is ignored. The handler is copied and called
  // outside the lock.
  void tray_event(const std::string& tray_id, const TrayEvent& event) override {
    TrayHandler handler;
    {
      std::lock_guard lock(mutex);
      for (auto& [tray, h] : trays) {
        if (tray->id == tray_id) {
          handler = h;
          break;
        }
      }
    }
    if (handler) handler(app(), event);
  }

  // Events for combinations that register_global_shortcut did not record are dropped. Releases may
  // arrive off the user-interface thread, which is why the table is read under the lock.
  void shortcut_event(const Shortcut& shortcut, ShortcutState state) override {
    std::optional<ShortcutHandler> handler;
    {
      std::lock_guard lock(mutex);
      if (std::ranges::find(shortcuts, shortcut) == shortcuts.end()) return;
      handler = shortcut_handler;
    }
    if (handler) (*handler)(app(), shortcut, state);
  }

  // May be called on any thread; context is assigned in build_app before attach, and without an
  // asset server every path gets no response.
  std::optional<AssetResponse> serve_asset(std::string_view path) override {
    if (!context.assets) return std::nullopt;
    return context.assets(path);
  }
};

namespace {

// What the desktop's window calls back. It holds the application and the window's handle
// weakly: the desktop keeps it, and they keep the desktop.
class WindowHostImpl final : public WindowHost {
 public:
  // App and window are held weakly; the backend keeps this host, and the window and application
  // keep the backend.
  WindowHostImpl(std::weak_ptr<AppInner> app, std::weak_ptr<WindowShared> window,
                 NavigationHandler on_navigation, NewWindowHandler on_new_window,
                 CredentialsHandler on_credentials)
      : app_(std::move(app)),
        window_(std::move(window)),
        on_navigation_(std::move(on_navigation)),
        on_new_window_(std::move(on_new_window)),
        on_credentials_(std::move(on_credentials)) {}

  // Without a navigation handler every navigation is allowed; credentials_requested below follows
  // the same rule.
  bool navigation_requested(const std::string& address) override {
    return on_navigation_ ? on_navigation_(address) : true;
  }
  void new_window_requested(const std::string& address) override {
    if (on_new_window_) on_new_window_(address);
  }
  bool credentials_requested(const std::string& address) override {
    return on_credentials_ ? on_credentials_(address) : true;
  }
  // Handlers receive the CloseRequest and may prevent it; the window closes only if none did.
  bool close_requested() override {
    CloseRequest close;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    dispatch(event, &close);
    return !close.prevented();
  }
  void event(const WindowEvent& event) override { dispatch(event, nullptr); }
  // Handlers see Destroyed while impl is still set. Afterwards the window is removed from the
  // application's list and impl is reset, so later calls on any handle fail with kWindowGone. If
  // the application is already gone, only the reset and the clearing are done.
  void destroyed() override {
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    dispatch(event, nullptr);
    auto window = window_.lock();
    if (!window) return;
    if (auto app = app_.lock()) {
      std::lock_guard lock(app->mutex);
      std::erase(app->windows, window);
    }
    window->impl.reset();
    window->handlers.clear();  // no event comes after this one
  }

 private:
  // The list is copied because a handler may call on_event, which then runs at once on this thread
  // and would invalidate the loop; an added handler first sees the next event. close is null for
  // every event except CloseRequested.
  void dispatch(const WindowEvent& event, CloseRequest* close) {
    auto window = window_.lock();
    if (!window) return;
    auto handlers = window->handlers;  // a handler may add another
    const Window self = AppInner::window_of(window);
    for (auto& handler : handlers) handler(self, event, close);
  }

  std::weak_ptr<AppInner> app_;
  std::weak_ptr<WindowShared> window_;
  NavigationHandler on_navigation_;
  NewWindowHandler on_new_window_;
  CredentialsHandler on_credentials_;
};

// The error text every window call returns once the window has been destroyed.
constexpr const char* kWindowGone = "the window no longer exists";

template <class R, class F>
R on_window(const std::shared_ptr<WindowShared>& window, F&& body) {
  // The lambda holds the window's shared state until the call ends. impl is checked on the
  // user-interface thread because destroyed() resets it there, so the check and the call cannot
  // interleave with destruction.
  return call_on_ui(window->ui, [window, body = std::forward<F>(body)]() -> R {
    if (!window->impl) return fail(kWindowGone);
    return body(*window->impl);
  });
}

}  // namespace

// ---- Window ----

const std::string& Window::label() const { return shared_->label; }
Status Window::show() const { return on_window<Status>(shared_, [](WindowBackend& w) { return w.show(); }); }
Status Window::hide() const { return on_window<Status>(shared_, [](WindowBackend& w) { return w.hide(); }); }
Status Window::unminimize() const {
  return on_window<Status>(shared_, [](WindowBackend& w) { return w.unminimize(); });
}
Status Window::focus() const { return on_window<Status>(shared_, [](WindowBackend& w) { return w.focus(); }); }
Result<bool> Window::is_visible() const {
  return on_window<Result<bool>>(shared_, [](WindowBackend& w) { return w.is_visible(); });
}
Result<bool> Window::is_focused() const {
  return on_window<Result<bool>>(shared_, [](WindowBackend& w) { return w.is_focused(); });
}
Result<Theme> Window::theme() const {
  return on_window<Result<Theme>>(shared_, [](WindowBackend& w) { return w.theme(); });
}
Status Window::navigate(const std::string& address) const {
  return on_window<Status>(shared_, [address](WindowBackend& w) { return w.navigate(address); });
}
Result<std::string> Window::address() const {
  return on_window<Result<std::string>>(shared_, [](WindowBackend& w) { return w.address(); });
}
Status Window::set_zoom(double factor) const {
  return on_window<Status>(shared_, [factor](WindowBackend& w) { return w.set_zoom(factor); });
}
// has_menu is written inside the user-interface call and only when the backend accepted the menu.
Status Window::set_menu(const Menu& menu) const {
  auto shared = shared_;
  return on_window<Status>(shared_, [menu, shared](WindowBackend& w) -> Status {
    auto done = w.set_menu(menu);
    if (done) shared->has_menu = true;
    return done;
  });
}
Status Window::hide_menu() const {
  return on_window<Status>(shared_, [](WindowBackend& w) { return w.hide_menu(); });
}
Result<bool> Window::is_maximized() const {
  return on_window<Result<bool>>(shared_, [](WindowBackend& w) { return w.is_maximized(); });
}
Result<bool> Window::is_minimized() const {
  return on_window<Result<bool>>(shared_, [](WindowBackend& w) { return w.is_minimized(); });
}
Result<bool> Window::is_fullscreen() const {
  return on_window<Result<bool>>(shared_, [](WindowBackend& w) { return w.is_fullscreen(); });
}
Result<bool> Window::is_decorated() const {
  return on_window<Result<bool>>(shared_, [](WindowBackend& w) { return w.is_decorated(); });
}
Result<PhysicalSize> Window::inner_size() const {
  return on_window<Result<PhysicalSize>>(shared_, [](WindowBackend& w) { return w.inner_size(); });
}
Result<PhysicalPosition> Window::outer_position() const {
  return on_window<Result<PhysicalPosition>>(shared_, [](WindowBackend& w) { return w.outer_position(); });
}
Result<std::vector<Monitor>> Window::monitors() const {
  return on_window<Result<std::vector<Monitor>>>(shared_, [](WindowBackend& w) { return w.monitors(); });
}
Status Window::set_decorations(bool decorated) const {
  return on_window<Status>(shared_, [decorated](WindowBackend& w) { return w.set_decorations(decorated); });
}
Status Window::set_outer_position(PhysicalPosition position) const {
  return on_window<Status>(shared_, [position](WindowBackend& w) { return w.set_outer_position(position); });
}
Status Window::set_inner_size(PhysicalSize size) const {
  return on_window<Status>(shared_, [size](WindowBackend& w) { return w.set_inner_size(size); });
}
Status Window::maximize() const { return on_window<Status>(shared_, [](WindowBackend& w) { return w.maximize(); }); }
Status Window::set_fullscreen(bool fullscreen) const {
  return on_window<Status>(shared_, [fullscreen](WindowBackend& w) { return w.set_fullscreen(fullscreen); });
}
// Runs an empty body, so the answer is false once impl has been reset or the call cannot reach the
// user-interface thread.
bool Window::is_open() const {
  auto open = on_window<Result<bool>>(shared_, [](WindowBackend&) -> Result<bool> { return true; });
  return open.has_value();
}

// The push runs on the user-interface thread, so it never races with dispatch copying the list;
// after destruction it fails with kWindowGone.
Status Window::on_event(WindowEventHandler handler) const {
  auto shared = shared_;
  return on_window<Status>(shared_, [shared, handler](WindowBackend&) -> Status {
    shared->handlers.push_back(handler);
    return {};
  });
}

// ---- TrayIcon ----

const std::string& TrayIcon::id() const { return shared_->id; }

Status TrayIcon::set_image(ImageRef image) const {
  auto shared = shared_;
  return call_on_ui(shared->ui, [shared, image]() { return shared->impl->set_image(image); });
}

Status TrayIcon::set_tooltip(std::string tooltip) const {
  auto shared = shared_;
  return call_on_ui(shared->ui, [shared, tooltip = std::move(tooltip)]() {
    return shared->impl->set_tooltip(tooltip);
  });
}

// ---- App ----

std::mutex& App::states_mutex() const { return inner_->states_mutex; }
// A reference into the map, used under states_mutex by manage and try_state.
std::unordered_map<std::type_index, std::shared_ptr<void>>& App::states() const { return inner_->states; }
const std::any& App::context_data() const { return inner_->context.data; }
UiThread& App::ui() const { return *inner_->backend; }
const std::string& App::identifier() const { return inner_->context.identifier; }

bool App::run_on_main_thread(std::function<void()> fn) const { return inner_->backend->post(std::move(fn)); }
bool App::is_main_thread() const { return inner_->backend->is_main_thread(); }

// When the loop cannot be asked to stop, the process ends at once with the code and the services'
// on_exit notices do not run.
void App::exit(int code) const {
  if (!inner_->backend->request_exit(code)) end_process(code);
}

// Backend::restart is declared noreturn; should it return anyway, fatal ends the program.
void App::restart() const {
  inner_->backend->restart();
  fatal("the restart did not end the process");
}

// The backend's base folder joined with the identifier, e.g. "/home/u/.config" and "org.example"
// give "/home/u/.config/org.example"; a backend error is passed on unchanged. local_data_dir works
// the same way.
Result<std::filesystem::path> App::config_dir() const {
  auto home = inner_->backend->config_home();
  if (!home) return std::unexpected(home.error());
  return *home / identifier();
}

Result<std::filesystem::path> App::local_data_dir() const {
  auto home = inner_->backend->data_home();
  if (!home) return std::unexpected(home.error());
  return *home / identifier();
}

Result<std::filesystem::path> App::runtime_dir() const { return inner_->backend->runtime_dir(); }
Result<std::string> App::session_key() const { return inner_->backend->session_key(); }

Status App::open_in_browser(std::string_view address) const {
  // Refused addresses never reach the backend.
  if (!may_open_in_browser(address)) return fail("only http, https, mailto and tel addresses are opened");
  return inner_->backend->open_in_browser(std::string(address));
}

std::string App::local_asset_origin() const { return inner_->backend->local_asset_origin(); }
std::string App::local_scheme() const { return inner_->backend->local_scheme(); }
Status App::shell_execute(const ShellLaunch& launch) const { return inner_->backend->shell_execute(launch); }
Runtime& App::runtime() const { return inner_->runtime; }
Clock& App::clock() const { return inner_->backend->clock(); }
void App::spawn_task(std::function<void()> task) const { inner_->runtime.spawn(std::move(task)); }

// The whole build runs on the user-interface thread and waits. A duplicate label is refused before
// anything is created, and the data folder is created before the backend window. An icon with no
// pixels is replaced by the context's default.
Result<Window> App::build_webview_window(WindowAttributes attributes) const {
  auto inner = inner_;
  return call_on_ui(*inner->backend, [inner, attributes = std::move(attributes)]() mutable -> Result<Window> {
    {
      std::lock_guard lock(inner->mutex);
      for (auto& w : inner->windows) {
        if (w->label == attributes.label) return fail("a window labelled \"" + attributes.label + "\" already exists");
      }
    }
    if (!attributes.data_directory.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(attributes.data_directory, ec);
      if (ec) return fail("could not create the web view's data folder: " + ec.message());
    }
    if (attributes.icon.rgba.empty()) attributes.icon = inner->context.default_window_icon;
    auto shared = std::make_shared<WindowShared>();
    shared->label = attributes.label;
    shared->ui = inner->backend;
    // The host is built before the backend window exists and takes only weak references; the
    // backend keeps it.
    auto host = std::make_shared<WindowHostImpl>(inner, shared, std::move(attributes.on_navigation),
                                                 std::move(attributes.on_new_window),
                                                 std::move(attributes.on_credentials));
    auto impl = inner->backend->create_window(attributes, host);
    if (!impl) return std::unexpected(impl.error());
    shared->impl = std::move(*impl);
    // Hooks and the application menu are copied under the lock and used after it is released, so a
    // hook may call App methods that take the mutex.
    std::vector<std::function<void(const Window&)>> hooks;
    std::optional<Menu> menu;
    {
      std::lock_guard lock(inner->mutex);
      inner->windows.push_back(shared);
      hooks = inner->window_hooks;
      menu = inner->app_menu;
    }
    Window window(shared);
    // A failure to attach the application menu is ignored; the window is still returned.
    if (menu) (void)window.set_menu(*menu);
    for (auto& hook : hooks) hook(window);
    return window;
  });
}

// Reads the table on the calling thread under the lock; destroyed windows have already been
// removed, so only live ones are found.
std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(inner_->mutex);
  for (auto& w : inner_->windows) {
    if (w->label == label) return Window(w);
  }
  return std::nullopt;
}

void App::on_window_created(std::function<void(const Window&)> hook) const {
  std::lock_guard lock(inner_->mutex);
  inner_->window_hooks.push_back(std::move(hook));
}

const MenuFactory& App::menus() const { return inner_->menus; }

// The menu is stored first so windows built later receive it. It is attached to each open window
// without its own menu, stopping at the first failure; windows after that one keep no menu, but
// the stored menu remains.
Status App::set_app_menu(const Menu& menu) const {
  auto inner = inner_;
  return call_on_ui(*inner->backend, [inner, menu]() -> Status {
    std::vector<std::shared_ptr<WindowShared>> windows;
    {
      std::lock_guard lock(inner->mutex);
      inner->app_menu = menu;
      windows = inner->windows;
    }
    for (auto& shared : windows) {
      if (shared->has_menu || !shared->impl) continue;
      if (auto done = Window(shared).set_menu(menu); !done) return done;
    }
    return {};
  });
}

void App::add_menu_listener(MenuListener listener) const {
  std::lock_guard lock(inner_->mutex);
  inner_->menu_listeners.push_back(std::move(listener));
}

// Duplicate ids are not checked; find_tray and tray_event use the first tray registered with an
// id.
Result<TrayIcon> App::build_tray(TrayIconSpec spec, TrayHandler handler) const {
  auto inner = inner_;
  return call_on_ui(*inner->backend, [inner, spec = std::move(spec), handler = std::move(handler)]() -> Result<TrayIcon> {
    auto impl = inner->backend->create_tray(spec);
    if (!impl) return std::unexpected(impl.error());
    auto shared = std::make_shared<TrayIcon::Shared>();
    shared->id = spec.id;
    shared->ui = inner->backend;
    shared->impl = std::move(*impl);
    std::lock_guard lock(inner->mutex);
    inner->trays.emplace_back(shared, handler);
    return TrayIcon(shared);
  });
}

std::optional<TrayIcon> App::find_tray(std::string_view id) const {
  std::lock_guard lock(inner_->mutex);
  for (auto& [tray, handler] : inner_->trays) {
    if (tray->id == id && tray->impl) return TrayIcon(tray);
  }
  return std::nullopt;
}

// The handler is stored only after the backend accepts the service; calling this again asks the
// backend again and replaces the handler.
Status App::add_global_shortcut_service(ShortcutHandler handler) const {
  auto inner = inner_;
  return call_on_ui(*inner->backend, [inner, handler = std::move(handler)]() -> Status {
    if (auto added = inner->backend->add_shortcut_service(); !added) return added;
    std::lock_guard lock(inner->mutex);
    inner->shortcut_handler = handler;
    return {};
  });
}

// The lock is released during the backend call and retaken to record the combination, so a
// combination the backend refused is never listed. Duplicates are refused before the backend sees
// them.
Status App::register_global_shortcut(const Shortcut& shortcut) const {
  auto inner = inner_;
  return call_on_ui(*inner->backend, [inner, shortcut]() -> Status {
    {
      std::lock_guard lock(inner->mutex);
      if (!inner->shortcut_handler) return fail("the global-shortcut service is not added");
      if (std::ranges::find(inner->shortcuts, shortcut) != inner->shortcuts.end()) {
        return fail("the key combination is already registered");
      }
    }
    if (auto done = inner->backend->register_shortcut(shortcut); !done) return done;
    std::lock_guard lock(inner->mutex);
    inner->shortcuts.push_back(shortcut);
    return {};
  });
}

bool App::show_dialog_blocking(const DialogRequest& request) const {
  // Waiting on the user-interface thread would block the thread that must show the dialog, so the
  // answer there is false.
  if (is_main_thread()) return false;
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  auto backend = inner_->backend;
  // The answer is handed over once; a dialog that is dropped unanswered counts as "no".
  struct Once {
    std::shared_ptr<std::promise<bool>> promise;
    std::shared_ptr<std::once_flag> flag = std::make_shared<std::once_flag>();
    // Copies of Once share the promise and the flag, so only the first answer is delivered and
    // later calls do nothing.
    void operator()(bool value) const {
      std::call_once(*flag, [&] { promise->set_value(value); });
    }
  };
  // Only the dialog holds the promise from here on, so a dialog dropped unanswered breaks it.
  if (!backend->post([backend, request, once = Once{std::move(answer)}] { backend->show_dialog(request, once); })) {
    // The closure was not posted, so no dialog will be shown.
    return false;
  }
  try {
    // If every copy of Once is destroyed unanswered, the promise is broken and get throws
    // future_error.
    return future.get();
  } catch (const std::future_error&) {
    return false;  // the dialog went away unanswered
  }
}

// ---- Builder, build and run ----

Builder::Builder(std::shared_ptr<Backend> backend) : inner_(std::make_shared<AppInner>(std::move(backend))) {}

// Registration order is the order of set-up and of exit notices.
void Builder::register_service(Service service) { inner_->services.push_back(std::move(service)); }

std::vector<std::string> App::service_names() const {
  std::vector<std::string> names;
  for (auto& service : inner_->services) names.push_back(service.name);
  return names;
}

// Replaces any earlier step.
void Builder::setup(std::function<Status(const App&)> step) { inner_->setup_step = std::move(step); }

// The context is stored before attach, so asset requests during attach can already use it. Service
// set-up stops at the first error, which becomes the result; later services are not set up, and
// earlier ones are not undone here.
Result<App> build_app(Builder builder, FrameworkContext context) {
  auto inner = builder.inner_;
  inner->context = std::move(context);
  if (auto attached = inner->backend->attach(*inner); !attached) return std::unexpected(attached.error());
  App app(inner);
  for (auto& service : inner->services) {
    if (!service.setup) continue;
    if (auto done = service.setup(app); !done) return std::unexpected(done.error());
  }
  return app;
}

int run_event_loop(const App& app) {
  auto inner = app.inner_;
  // The set-up step runs on the user-interface thread as the loop's start callback; its failure
  // ends the program through fatal.
  int code = inner->backend->run([app] {
    if (!app.inner_->setup_step) return;
    if (auto done = app.inner_->setup_step(app); !done) fatal("Failed to setup app: " + done.error().message);
  });
  // Exit notices run on the calling thread after the loop has ended, in registration order.
  for (auto& service : inner->services) {
    if (service.on_exit) service.on_exit(app);
  }
  return code;
}

// The process ends with the loop's exit code, right after the exit notices.
void run_app(const App& app) { end_process(run_event_loop(app)); }

}  // namespace murvane_desktop
