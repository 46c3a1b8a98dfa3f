// The simulated desktop: a real user-interface thread with an event queue, windows and
// web views with state, menus, tray, shortcut service, scripted dialogs, a recording
// browser and a virtual clock. Tests drive it from their own thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/headless/virtual_clock.h"

namespace murvane_desktop::headless {

// A snapshot of one window as the simulated desktop holds it.
struct WindowRecord {
  WindowAttributes attributes;  // as built (handlers left empty)
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  Theme theme = Theme::Dark;
  std::string address;
  std::vector<std::string> navigations;  // every address the web view was sent to
  // Whether the web view's content process runs; a navigation starts a new one.
  bool content_running = true;
  double zoom = 1.0;
  std::optional<Menu> menu;
  bool menu_hidden = false;
  bool closed = false;
  // Placement, in physical pixels (the simulated desktop's scale factor is 1).
  PhysicalPosition position{100, 100};
  PhysicalSize size;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
};

struct TrayRecord {
  std::string id;
  ImageRef image;
  std::string tooltip;
  std::vector<std::string> tooltips;  // every tooltip it had, in order, the one it was made with first
  Menu menu;
  bool menu_on_left_click = false;
};

struct ShownDialog {
  DialogRequest request;
  std::function<void(bool)> answer;
};

// Calls that can be made to fail, to reach the program's error paths.
struct Failures {
  bool event_loop = false;
  bool create_window = false;
  bool set_menu = false;
  bool hide_menu = false;
  bool create_tray = false;
  bool add_shortcut_service = false;
  bool register_shortcut = false;
  bool open_in_browser = false;
  bool shell_execute = false;
  bool window_address = false;
  bool window_show = false;
  bool window_theme = false;
  bool set_zoom = false;
  bool config_home = false;
  bool placement_query = false;    // every placement query of a window fails
  bool placement_command = false;  // every placement command of a window fails
};

class Desktop final : public Backend {
 public:
  struct Options {
    std::filesystem::path config_home;
    std::filesystem::path data_home;
    std::filesystem::path runtime_dir;  // empty: none
    std::string session = "1";          // the login session's key; empty: none
    Theme theme = Theme::Dark;
    std::vector<Monitor> monitors{Monitor{{0, 0}, {1920, 1080}}};
    // Empty: local assets are served over http on the local host; otherwise under this
    // scheme of their own (as a desktop whose web view serves them so does).
    std::string local_scheme;

    // The configuration, data and runtime folders under one root.
    static Options under(const std::filesystem::path& root) {
      Options options;
      options.config_home = root / "config";
      options.data_home = root / "data";
      options.runtime_dir = root / "run";
      return options;
    }
  };

  explicit Desktop(Options options);
  ~Desktop() override;

  // ---- Backend ----
  bool post(std::function<void()> fn) override;
  [[nodiscard]] bool is_main_thread() const override;
  Status attach(BackendHost& host) override;
  int run(std::function<void()> on_start) override;
  bool request_exit(int code) override;
  [[noreturn]] void restart() override;
  Result<std::filesystem::path> config_home() override;
  Result<std::filesystem::path> data_home() override;
  Result<std::filesystem::path> runtime_dir() override;
  Result<std::string> session_key() override;
  Status open_in_browser(const std::string& address) override;
  [[nodiscard]] std::string local_asset_origin() const override;
  [[nodiscard]] std::string local_scheme() const override;
  Result<std::shared_ptr<WindowBackend>> create_window(const WindowAttributes& attributes,
                                                       std::shared_ptr<WindowHost> host) override;
  Result<std::shared_ptr<TrayBackend>> create_tray(const TrayIconSpec& spec) override;
  Status add_shortcut_service() override;
  Status register_shortcut(const Shortcut& shortcut) override;
  void show_dialog(const DialogRequest& request, std::function<void(bool)> answer) override;
  Status shell_execute(const ShellLaunch& launch) override;
  Clock& clock() override { return clock_; }

  // ---- driving it (any thread but the user-interface thread) ----
  VirtualClock& virtual_clock() { return clock_; }
  Failures& failures() { return failures_; }
  // Waits until the loop has started and run its start step.
  bool wait_until_running(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs `fn` on the user-interface thread and waits for it.
  void sync(std::function<void()> fn);

  // The user closes the window (title bar button). True when it closed.
  bool request_close(const std::string& label);
  // The desktop switches between light and dark.
  void change_theme(Theme theme);
  // The user minimizes the window, hides it behind another program, or focuses another one.
  void minimize(const std::string& label);
  void blur(const std::string& label);
  // The user moves, resizes or maximizes the window; the window reports it.
  void user_moves(const std::string& label, PhysicalPosition position);
  void user_resizes(const std::string& label, PhysicalSize size);
  void user_maximizes(const std::string& label);
  // Monitors come and go.
  void set_monitors(std::vector<Monitor> monitors);
  // The page navigates by itself (a link, a script); true when the web view let it through.
  bool page_navigates(const std::string& label, const std::string& address);
  // A server challenges a load of the web view from `address` (an origin and "/") for
  // credentials; true when the web view would ask the user.
  bool server_asks_for_credentials(const std::string& label, const std::string& address);
  // The page asks for a new window.
  void page_opens_window(const std::string& label, const std::string& address);
  // The web view's content process ends (it crashed, ran out of memory, or was ended).
  void content_process_ends(const std::string& label, ContentEnd reason);
  // A key combination pressed while the window has the focus; true when a menu item took it.
  bool press_keys(const std::string& label, const std::string& accelerator);
  // A tray icon's event, and a click on an entry of its menu.
  void tray_event(const std::string& id, const TrayEvent& event);
  bool choose_tray_item(const std::string& id, const std::string& item_id);
  // The system reports the global shortcut (presses come on the user-interface thread,
  // releases on the calling thread).
  void press_shortcut(const Shortcut& shortcut, ShortcutState state);

  // Waits for the next dialog that is shown (in real time, at most `limit`).
  std::optional<ShownDialog> next_dialog(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // ---- what happened ----
  std::optional<WindowRecord> window(const std::string& label);
  std::optional<TrayRecord> tray(const std::string& id);
  std::vector<std::string> opened_in_browser();
  std::vector<ShellLaunch> shell_launches();
  std::vector<Shortcut> registered_shortcuts();
  std::optional<int> exit_code();

 private:
  class HeadlessWindow;
  class HeadlessTray;
  std::shared_ptr<HeadlessWindow> find_window(const std::string& label);

  Options options_;
  Failures failures_;
  VirtualClock clock_;
  BackendHost* host_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::thread::id ui_thread_;
  bool started_ = false;
  bool running_ = false;
  bool ended_ = false;
  std::optional<int> exit_request_;
  std::optional<int> exit_code_;

  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::vector<std::shared_ptr<HeadlessTray>> trays_;
  std::vector<std::string> opened_;
  std::vector<ShellLaunch> launches_;
  bool shortcut_service_ = false;
  std::vector<Shortcut> registered_;
  std::deque<ShownDialog> dialogs_;
  Theme theme_;
};

}  // namespace murvane_desktop::headless
