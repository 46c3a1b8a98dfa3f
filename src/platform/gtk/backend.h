// The Linux desktop: GTK 3 windows hosting WebKitGTK web views, the GLib main loop as the
// user-interface thread, GIO for the default browser, GtkMessageDialog for dialogs, a
// StatusNotifierItem on the session bus for the tray icon, X11 key grabs for the global
// shortcut.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"

typedef struct _GMainLoop GMainLoop;

namespace murvane_desktop::gtk {

class GtkWindowBackend;
class X11GlobalShortcuts;

class GtkBackend final : public Backend {
 public:
  struct Options {
    // The name the desktop knows the program by: its .desktop entry, icon and window class.
    std::string program_name = "murvane";
    // The scheme and host under which the embedded assets are served.
    std::string local_scheme = "murvane";
    std::string local_host = "murvane.localhost";
  };

  explicit GtkBackend(Options options);
  GtkBackend() : GtkBackend(Options{}) {}
  ~GtkBackend() override;

  // ---- UiThread ----
  bool post(std::function<void()> fn) override;
  [[nodiscard]] bool is_main_thread() const override;

  // ---- Backend ----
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
  Clock& clock() override;

  // The desktop's light or dark preference, as GTK's settings say it now.
  [[nodiscard]] Theme current_theme() const;
  [[nodiscard]] const std::string& local_asset_host() const { return options_.local_host; }
  BackendHost* host() const { return host_; }

 private:
  friend class GtkWindowBackend;
  static int drain_queue(void* self);
  static int quit_loop(void* self);
  void theme_setting_changed();
  void forget_window(GtkWindowBackend* window);

  Options options_;
  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;

  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  bool ended_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;

  Theme theme_ = Theme::Light;
  std::vector<std::weak_ptr<GtkWindowBackend>> windows_;  // user-interface thread only
  std::unique_ptr<X11GlobalShortcuts> shortcuts_;          // user-interface thread only
};

}  // namespace murvane_desktop::gtk
