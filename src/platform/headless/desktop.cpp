/*
 * Implements the simulated desktop backend. `run` turns the calling thread into the user-interface
 * loop, which drains a queue of posted closures until an exit is requested. Test code on other
 * threads drives user and system actions through `sync`, which posts a closure and blocks until
 * the loop has run it. Windows and trays keep their state in records that backend calls change,
 * and each window reports changes to its `WindowHost` as events. The queue, the lifecycle flags
 * and the recorded browser, launch, shortcut and dialog lists are guarded by `mutex_`, and
 * `changed_` wakes whoever waits on them. Each `failures_` flag makes its call return a failure
 * instead of acting.
 */
#include "platform/headless/desktop.h"

#include <algorithm>
#include <cstdlib>
#include <future>

#include "core/log.h"

namespace murvane_desktop::headless {

// Each window owns its record and its host, and reads the desktop's `failures_`, theme and
// monitors on every call, so changes made through the desktop apply to windows that already exist.
class Desktop::HeadlessWindow final : public WindowBackend {
 public:
  HeadlessWindow(Desktop& desktop, WindowRecord record, std::shared_ptr<WindowHost> host)
      : desktop_(desktop), record_(std::move(record)), host_(std::move(host)) {}

  Status show() override {
    if (desktop_.failures_.window_show) return fail("show failed");
    record_.visible = true;
    return {};
  }
  Status hide() override {
    record_.visible = false;
    record_.focused = false;
    return {};
  }
  Status unminimize() override {
    record_.minimized = false;
    return {};
  }
  Status focus() override {
    // Clears the focus of every window, closed ones included, so at most one stays focused; a
    // hidden or minimized window ends with no window focused at all.
    for (auto& other : desktop_.windows_) other->record_.focused = false;
    record_.focused = record_.visible && !record_.minimized;
    return {};
  }
  Result<bool> is_visible() override { return record_.visible; }
  Result<bool> is_focused() override { return record_.focused; }
  Result<Theme> theme() override {
    if (desktop_.failures_.window_theme) return fail("theme query failed");
    return desktop_.theme_;
  }
  // The address is recorded in `navigations` even when the host refuses the load, but `address`
  // changes only when `load` lets it through; a navigation always marks a new content process as
  // running.
  Status navigate(const std::string& address) override {
    record_.navigations.push_back(address);
    record_.content_running = true;
    load(address);
    return {};
  }
  Result<std::string> address() override {
    if (desktop_.failures_.window_address) return fail("the web view did not answer");
    return record_.address;
  }
  Status set_zoom(double factor) override {
    if (desktop_.failures_.set_zoom) return fail("zoom failed");
    record_.zoom = factor;
    return {};
  }
  Status set_menu(const Menu& menu) override {
    if (desktop_.failures_.set_menu) return fail("the menu could not be attached");
    record_.menu = menu;
    return {};
  }
  Status hide_menu() override {
    if (desktop_.failures_.hide_menu) return fail("the menu bar could not be hidden");
    if (record_.menu) record_.menu_hidden = true;
    return {};
  }
  // A second close does nothing, so the host's `destroyed` runs once; the window stays in
  // `windows_`, and `find_window` skips it from then on.
  void close() override {
    if (record_.closed) return;
    record_.closed = true;
    record_.visible = false;
    record_.focused = false;
    host_->destroyed();
  }

  Result<bool> is_maximized() override { return query(record_.maximized); }
  Result<bool> is_minimized() override { return query(record_.minimized); }
  Result<bool> is_fullscreen() override { return query(record_.fullscreen); }
  Result<bool> is_decorated() override { return query(record_.decorated); }
  Result<PhysicalSize> inner_size() override { return query(record_.size); }
  Result<PhysicalPosition> outer_position() override { return query(record_.position); }
  Result<std::vector<Monitor>> monitors() override { return query(desktop_.options_.monitors); }
  Status set_decorations(bool decorated) override {
    if (desktop_.failures_.placement_command) return fail("the window refused the change");
    record_.decorated = decorated;
    return {};
  }
  Status set_outer_position(PhysicalPosition position) override {
    if (desktop_.failures_.placement_command) return fail("the window refused the change");
    // Goes through `moved`, so the host gets the same Moved event as when the user drags the
    // window.
    moved(position);
    return {};
  }
  Status set_inner_size(PhysicalSize size) override {
    if (desktop_.failures_.placement_command) return fail("the window refused the change");
    resized(size);
    return {};
  }
  Status maximize() override {
    if (desktop_.failures_.placement_command) return fail("the window refused the change");
    record_.maximized = true;
    // Fills the first monitor, which emits a Resized event; with no monitors only the flag
    // changes, and the position is never touched.
    if (!desktop_.options_.monitors.empty()) resized(desktop_.options_.monitors.front().size);
    return {};
  }
  Status set_fullscreen(bool fullscreen) override {
    if (desktop_.failures_.placement_command) return fail("the window refused the change");
    record_.fullscreen = fullscreen;
    return {};
  }

  // The window system reports a new position or size.
  void moved(PhysicalPosition position) {
    record_.position = position;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Moved;
    event.position = position;
    host_->event(event);
  }
  void resized(PhysicalSize size) {
    record_.size = size;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Resized;
    event.size = size;
    host_->event(event);
  }

  // A navigation the web view is about to start.
  bool load(const std::string& address) {
    // The host decides; on refusal the current address stays and false is returned.
    if (!host_->navigation_requested(address)) return false;
    record_.address = address;
    return true;
  }

  WindowRecord& record() { return record_; }
  WindowHost& host() { return *host_; }

 private:
  // Every placement query goes through here, so one `placement_query` flag fails all of them, and
  // on success the value is copied into the result.
  template <class T>
  Result<T> query(const T& value) {
    if (desktop_.failures_.placement_query) return fail("the window did not answer");
    return value;
  }

  Desktop& desktop_;
  WindowRecord record_;
  std::shared_ptr<WindowHost> host_;
};

class Desktop::HeadlessTray final : public TrayBackend {
 public:
  explicit HeadlessTray(TrayRecord record) : record_(std::move(record)) {}
  Status set_image(ImageRef image) override {
    record_.image = image;
    return {};
  }
  Status set_tooltip(const std::string& tooltip) override {
    record_.tooltip = tooltip;
    record_.tooltips.push_back(tooltip);
    return {};
  }
  TrayRecord& record() { return record_; }

 private:
  TrayRecord record_;
};

// `theme_` is the last member and `options_` the first, so `options_.theme` is already set when it
// is read here.
Desktop::Desktop(Options options) : options_(std::move(options)), theme_(options_.theme) {}

Desktop::~Desktop() = default;

// Once the loop has ended, closures are refused rather than queued forever; the notify wakes
// `run`'s wait.
bool Desktop::post(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(fn));
  changed_.notify_all();
  return true;
}

// False until `run` has begun, because `ui_thread_` holds no thread's id before then.
bool Desktop::is_main_thread() const { return started_ && std::this_thread::get_id() == ui_thread_; }

Status Desktop::attach(BackendHost& host) {
  if (failures_.event_loop) return fail("the event loop could not be created");
  host_ = &host;
  return {};
}

int Desktop::run(std::function<void()> on_start) {
  {
    std::lock_guard lock(mutex_);
    ui_thread_ = std::this_thread::get_id();
    started_ = true;
  }
  // The start step runs on the loop thread before `running_` is set, so `wait_until_running`
  // returns only after it has finished.
  if (on_start) on_start();
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    changed_.notify_all();
  }
  int code = 0;
  while (true) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return exit_request_ || !queue_.empty(); });
      // An exit request is checked before the queue, so closures still queued when it arrives are
      // never run.
      if (exit_request_) {
        code = *exit_request_;
        break;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
  // The leftover closures are swapped out under the lock and destroyed only when `run` returns,
  // after the lock is released; dropping a `sync` closure breaks its promise, which wakes the
  // waiting thread with a `future_error`.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    running_ = false;
    exit_code_ = code;
    dropped.swap(queue_);
    changed_.notify_all();
  }
  return code;
}

bool Desktop::request_exit(int code) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  // The first requested code wins, so a later request still returns true but leaves the exit code
  // unchanged.
  if (!exit_request_) exit_request_ = code;
  changed_.notify_all();
  return true;
}

void Desktop::restart() {
  log_line("headless", "restart requested");
  // `std::_Exit` ends the process at once, with no destructors or exit handlers run.
  std::_Exit(0);
}

Result<std::filesystem::path> Desktop::config_home() {
  if (failures_.config_home) return fail("the configuration folder cannot be resolved");
  return options_.config_home;
}

Result<std::filesystem::path> Desktop::data_home() { return options_.data_home; }

Result<std::filesystem::path> Desktop::runtime_dir() {
  // An empty `runtime_dir` means this desktop has none, so the query fails.
  if (options_.runtime_dir.empty()) return fail("no runtime folder");
  return options_.runtime_dir;
}

Result<std::string> Desktop::session_key() {
  if (options_.session.empty()) return fail("no session");
  return options_.session;
}

Status Desktop::open_in_browser(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (failures_.open_in_browser) return fail("no browser could be started");
  opened_.push_back(address);
  changed_.notify_all();
  return {};
}

Status Desktop::shell_execute(const ShellLaunch& launch) {
  std::lock_guard lock(mutex_);
  if (failures_.shell_execute) return fail("The system cannot find the file specified.");
  launches_.push_back(launch);
  return {};
}

std::vector<ShellLaunch> Desktop::shell_launches() {
  std::lock_guard lock(mutex_);
  return launches_;
}

std::string Desktop::local_asset_origin() const {
  return (options_.local_scheme.empty() ? std::string("http") : options_.local_scheme) + "://murvane.localhost";
}

std::string Desktop::local_scheme() const { return options_.local_scheme; }

Result<std::shared_ptr<WindowBackend>> Desktop::create_window(const WindowAttributes& attributes,
                                                              std::shared_ptr<WindowHost> host) {
  if (failures_.create_window) return fail("the web view could not be created");
  WindowRecord record;
  record.attributes = attributes;
  // The handlers are cleared from the stored copy, so records returned by `window()` carry no
  // callbacks into the program.
  record.attributes.on_navigation = nullptr;
  record.attributes.on_new_window = nullptr;
  record.attributes.on_credentials = nullptr;
  record.visible = attributes.visible;
  // A window created visible starts focused, but the loop below unfocuses every earlier window
  // even when the new one is hidden.
  record.focused = attributes.visible;
  record.theme = theme_;
  record.size = PhysicalSize{static_cast<std::uint32_t>(attributes.inner_size.width),
                             static_cast<std::uint32_t>(attributes.inner_size.height)};
  auto window = std::make_shared<HeadlessWindow>(*this, std::move(record), std::move(host));
  for (auto& other : windows_) other->record().focused = false;
  windows_.push_back(window);
  std::string address = attributes.address;
  if (address.find(':') == std::string::npos) address = local_asset_origin() + "/" + address;
  // Recorded before `load`, so the first address appears in `navigations` even when the host
  // refuses it, and `address` then stays empty.
  window->record().navigations.push_back(address);
  window->load(address);
  return window;
}

Result<std::shared_ptr<TrayBackend>> Desktop::create_tray(const TrayIconSpec& spec) {
  if (failures_.create_tray) return fail("the tray icon could not be created");
  auto tray = std::make_shared<HeadlessTray>(
      TrayRecord{spec.id, spec.image, spec.tooltip, {spec.tooltip}, spec.menu, spec.menu_on_left_click});
  trays_.push_back(tray);
  return tray;
}

Status Desktop::add_shortcut_service() {
  if (failures_.add_shortcut_service) return fail("no global-shortcut service on this desktop");
  shortcut_service_ = true;
  return {};
}

Status Desktop::register_shortcut(const Shortcut& shortcut) {
  // The service must be added first; this check comes before the `register_shortcut` failure flag,
  // so without a service that flag is never reached.
  if (!shortcut_service_) return fail("the global-shortcut service is not running");
  if (failures_.register_shortcut) {
    return fail("HotKey already registered");
  }
  std::lock_guard lock(mutex_);
  registered_.push_back(shortcut);
  return {};
}

void Desktop::show_dialog(const DialogRequest& request, std::function<void(bool)> answer) {
  std::lock_guard lock(mutex_);
  // The answer callback is kept with the request, and `next_dialog` hands both to the test that
  // answers it; the notify wakes that wait.
  dialogs_.push_back(ShownDialog{request, std::move(answer)});
  changed_.notify_all();
}

// ---- driving ----

bool Desktop::wait_until_running(std::chrono::milliseconds limit) {
  // False both on timeout and when the loop ended before it was ever marked running.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return running_ || ended_; }) && running_;
}

void Desktop::sync(std::function<void()> fn) {
  // On the loop thread the closure runs at once, because waiting for a queued closure there would
  // block the very thread that has to run it.
  if (is_main_thread()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // If `run` has not started yet, the closure is queued and this call blocks until the loop runs
  // it; the callers' by-reference captures stay valid because this call waits.
  if (!post([fn = std::move(fn), done] {
        fn();
        done->set_value();
      })) {
    // When the loop has already ended, `fn` is not run, and callers keep their default results.
    return;
  }
  try {
    future.get();
  } catch (const std::future_error&) {
    // The loop ended before it ran.
  }
}

// Gives the first open window with the label, so a label can be used again once its earlier window
// is closed.
std::shared_ptr<Desktop::HeadlessWindow> Desktop::find_window(const std::string& label) {
  for (auto& window : windows_) {
    if (window->record().attributes.label == label && !window->record().closed) return window;
  }
  return nullptr;
}

bool Desktop::request_close(const std::string& label) {
  bool closed = false;
  sync([&] {
    auto window = find_window(label);
    if (!window) return;
    // The host can veto the close by returning false, and the window then stays open.
    if (window->host().close_requested()) {
      window->close();
      closed = true;
    }
  });
  return closed;
}

void Desktop::change_theme(Theme theme) {
  sync([&] {
    // The new theme applies to later `theme()` queries and to windows created afterwards; closed
    // windows get no event.
    theme_ = theme;
    for (auto& window : windows_) {
      if (window->record().closed) continue;
      window->record().theme = theme;
      WindowEvent event;
      event.kind = WindowEvent::Kind::ThemeChanged;
      event.theme = theme;
      window->host().event(event);
    }
  });
}

void Desktop::minimize(const std::string& label) {
  sync([&] {
    if (auto window = find_window(label)) {
      // No event goes to the host; only the record changes, so a later `focus()` leaves the window
      // unfocused until it is unminimized.
      window->record().minimized = true;
      window->record().focused = false;
    }
  });
}

void Desktop::blur(const std::string& label) {
  sync([&] {
    if (auto window = find_window(label)) window->record().focused = false;
  });
}

void Desktop::user_moves(const std::string& label, PhysicalPosition position) {
  sync([&] {
    if (auto window = find_window(label)) window->moved(position);
  });
}

void Desktop::user_resizes(const std::string& label, PhysicalSize size) {
  sync([&] {
    if (auto window = find_window(label)) window->resized(size);
  });
}

void Desktop::user_maximizes(const std::string& label) {
  sync([&] {
    // A `placement_command` failure is dropped here, leaving the window unchanged.
    if (auto window = find_window(label)) (void)window->maximize();
  });
}

void Desktop::set_monitors(std::vector<Monitor> monitors) {
  // Goes through the loop because windows read the monitor list there when they answer queries and
  // maximize.
  sync([&] { options_.monitors = std::move(monitors); });
}

bool Desktop::page_navigates(const std::string& label, const std::string& address) {
  bool loaded = false;
  sync([&] {
    if (auto window = find_window(label)) loaded = window->load(address);
  });
  return loaded;
}

bool Desktop::server_asks_for_credentials(const std::string& label, const std::string& address) {
  bool asked = false;
  sync([&] {
    if (auto window = find_window(label)) asked = window->host().credentials_requested(address);
  });
  return asked;
}

void Desktop::page_opens_window(const std::string& label, const std::string& address) {
  sync([&] {
    if (auto window = find_window(label)) window->host().new_window_requested(address);
  });
}

void Desktop::content_process_ends(const std::string& label, ContentEnd reason) {
  sync([&] {
    auto window = find_window(label);
    // Reports a content process's end once: a second call does nothing until a navigation marks a
    // new process as running.
    if (!window || !window->record().content_running) return;
    window->record().content_running = false;
    WindowEvent event;
    event.kind = WindowEvent::Kind::ContentEnded;
    event.content_end = reason;
    window->host().event(event);
  });
}

bool Desktop::press_keys(const std::string& label, const std::string& accelerator) {
  auto key = parse_accelerator(accelerator);
  // An accelerator that does not parse is not taken, and the loop is never entered.
  if (!key) return false;
  bool taken = false;
  sync([&] {
    auto window = find_window(label);
    // Only a focused window with a menu takes keys; a hidden menu bar still takes them.
    if (!window || !window->record().focused || !window->record().menu) return;
    if (auto item = find_by_accelerator(*window->record().menu, *key)) {
      // Counts as taken when a menu item matches, even with no host attached to be told.
      taken = true;
      if (host_) host_->menu_item_chosen(*item);
    }
  });
  return taken;
}

void Desktop::tray_event(const std::string& id, const TrayEvent& event) {
  sync([&] {
    if (host_) host_->tray_event(id, event);
  });
}

bool Desktop::choose_tray_item(const std::string& id, const std::string& item_id) {
  bool chosen = false;
  sync([&] {
    for (auto& tray : trays_) {
      if (tray->record().id != id) continue;
      if (auto item = find_by_id(tray->record().menu, item_id)) {
        chosen = true;
        if (host_) host_->menu_item_chosen(*item);
      }
      // Stops at the first tray with the id, whether or not its menu has the item.
      return;
    }
  });
  return chosen;
}

void Desktop::press_shortcut(const Shortcut& shortcut, ShortcutState state) {
  auto is_registered = [&] {
    std::lock_guard lock(mutex_);
    // The lock is held only for the lookup and is released before the host is called.
    return std::ranges::find(registered_, shortcut) != registered_.end();
  };
  if (!is_registered() || !host_) return;
  // Releases reach the host on the calling thread, presses on the loop thread; a shortcut that is
  // not registered, or a missing host, is ignored.
  if (state == ShortcutState::Released) {
    host_->shortcut_event(shortcut, state);
    return;
  }
  sync([&] { host_->shortcut_event(shortcut, state); });
}

std::optional<ShownDialog> Desktop::next_dialog(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Waits in real time, not virtual time, and hands out dialogs in the order they were shown.
  if (!changed_.wait_for(lock, limit, [&] { return !dialogs_.empty(); })) return std::nullopt;
  ShownDialog dialog = std::move(dialogs_.front());
  dialogs_.pop_front();
  return dialog;
}

std::optional<WindowRecord> Desktop::window(const std::string& label) {
  std::optional<WindowRecord> found;
  sync([&] {
    for (auto& window : windows_) {
      // Keeps the last window with the label, closed ones included, and copies its record, unlike
      // `find_window`, which takes the first open one.
      if (window->record().attributes.label == label) found = window->record();
    }
  });
  return found;
}

std::optional<TrayRecord> Desktop::tray(const std::string& id) {
  std::optional<TrayRecord> found;
  sync([&] {
    for (auto& tray : trays_) {
      if (tray->record().id == id) {
        found = tray->record();
        return;
      }
    }
  });
  return found;
}

std::vector<std::string> Desktop::opened_in_browser() {
  std::lock_guard lock(mutex_);
  // A copy is returned, so the caller never reads the list while the program adds to it.
  return opened_;
}

std::vector<Shortcut> Desktop::registered_shortcuts() {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::optional<int> Desktop::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace murvane_desktop::headless
