// The seam between the program and the desktop it runs on. A backend (the simulated
// desktop for tests, GTK/WebKitGTK on Linux) implements it; the portable application
// layer (app.h) is the only caller.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/shortcut.h"
#include "platform/tray.h"
#include "platform/types.h"
#include "platform/ui_thread.h"
#include "platform/window.h"

namespace murvane_desktop {

// A response of the local asset server.
struct AssetResponse {
  std::string body;
  std::string mime_type;
  std::string content_security_policy;  // empty: no header
};

// What a window's backend reports, on the user-interface thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // A top-level navigation is about to start (redirects included): true lets it proceed.
  virtual bool navigation_requested(const std::string& address) = 0;
  // The content asked for a new window; the backend creates none.
  virtual void new_window_requested(const std::string& address) = 0;
  // A server challenges a load of the web view for credentials; `address` is the origin of
  // the challenge followed by "/". True lets the web view ask the user; false refuses the
  // challenge (the load goes on without credentials).
  virtual bool credentials_requested(const std::string& address) = 0;
  // The user asked to close the window: true lets it close.
  virtual bool close_requested() = 0;
  virtual void event(const WindowEvent& event) = 0;
  // The window is gone.
  virtual void destroyed() = 0;
};

// What the backend reports for the application as a whole.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // A menu item was chosen (by click or by key combination); user-interface thread.
  virtual void menu_item_chosen(const MenuItem& item) = 0;
  // A tray icon's event; user-interface thread.
  virtual void tray_event(const std::string& tray_id, const TrayEvent& event) = 0;
  // A watched global shortcut fired: presses on the user-interface thread, releases on
  // any thread.
  virtual void shortcut_event(const Shortcut& shortcut, ShortcutState state) = 0;
  // A request for a local asset; any thread.
  virtual std::optional<AssetResponse> serve_asset(std::string_view path) = 0;
};

struct TrayIconSpec {
  std::string id;
  ImageRef image;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = false;
};

// A program started through the desktop's shell (the update installer).
struct ShellLaunch {
  std::string program;
  std::string command_line;  // the arguments as one text, quoted as the program expects
  std::string verb = "open";
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual Status set_image(ImageRef image) = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
};

class Backend : public UiThread {
 public:
  // Called once, before anything else: prepares the event loop. An error means the
  // application cannot be built.
  virtual Status attach(BackendHost& host) = 0;
  // Runs the event loop on the calling thread, which becomes the user-interface thread.
  // `on_start` runs on it first. Returns the exit code of the request that ended the loop.
  virtual int run(std::function<void()> on_start) = 0;
  // Asks the loop to end with `code`; false when the request cannot be delivered.
  virtual bool request_exit(int code) = 0;
  // Starts the program anew and ends this process.
  [[noreturn]] virtual void restart() = 0;

  // The per-user configuration and local data base folders (not yet joined with the
  // application's identifier).
  virtual Result<std::filesystem::path> config_home() = 0;
  virtual Result<std::filesystem::path> data_home() = 0;
  // The per-session folder for sockets and locks that must not outlive the session.
  virtual Result<std::filesystem::path> runtime_dir() { return fail("this desktop has no runtime folder"); }
  // The login session this process belongs to, as a text that names it among the user's
  // sessions (its identifier, or its display when it has none).
  virtual Result<std::string> session_key() { return fail("this desktop has no session"); }

  // Hands an address to the system's default handler.
  virtual Status open_in_browser(const std::string& address) = 0;

  // The origin under which local assets are served, without a trailing "/", and its scheme.
  [[nodiscard]] virtual std::string local_asset_origin() const = 0;
  [[nodiscard]] virtual std::string local_scheme() const = 0;

  virtual Result<std::shared_ptr<WindowBackend>> create_window(
      const WindowAttributes& attributes, std::shared_ptr<WindowHost> host) = 0;
  virtual Result<std::shared_ptr<TrayBackend>> create_tray(const TrayIconSpec& spec) = 0;

  virtual Status add_shortcut_service() = 0;
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;

  // Shows a message dialog (user-interface thread) and later calls `answer` once with true
  // for the first button, false for the second or any other way of closing it.
  virtual void show_dialog(const DialogRequest& request, std::function<void(bool)> answer) = 0;

  // Starts a program through the desktop's shell; an error carries the system's text.
  virtual Status shell_execute(const ShellLaunch& /*launch*/) {
    return fail("this desktop cannot start an installer");
  }

  virtual Clock& clock() = 0;
};

}  // namespace murvane_desktop
