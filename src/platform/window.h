// Windows hosting a web view.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/menu.h"
#include "platform/types.h"
#include "platform/ui_thread.h"

namespace murvane_desktop {

class App;

// Yes (true) lets the navigation proceed; no cancels it.
using NavigationHandler = std::function<bool(const std::string& address)>;
// A request of the content to open a new window; it is always refused.
using NewWindowHandler = std::function<void(const std::string& address)>;
// A server's challenge for credentials, by the origin it came from ("scheme://host[:port]/"):
// true lets the web view ask the user for them.
using CredentialsHandler = std::function<bool(const std::string& address)>;

struct WindowAttributes {
  std::string label;
  // Relative to the local asset origin, or an absolute address.
  std::string address;
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool visible = true;
  // Runs in the main frame of every document, before the document's own scripts.
  std::string main_frame_script;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  // None given: every challenge is put to the user.
  CredentialsHandler on_credentials;
  // The web view's data folder; created with its parents before the web view starts.
  std::filesystem::path data_directory;
  // The window's icon; none given: the framework's default window icon.
  ImageRef icon;
  // What the window and its web view show where no page has painted (from the moment the
  // window maps until the first page's first frame) and behind the program's own pages;
  // other pages get the desktop's default (white). None: the default throughout.
  std::optional<Rgb> background;
};

// Why the process that runs a web view's content ended.
enum class ContentEnd { Crashed, OutOfMemory, Ended };

struct WindowEvent {
  // ContentEnded: the web view's content process is gone. The view keeps its last picture
  // and runs nothing until it is sent to an address again, which starts a new one.
  enum class Kind { CloseRequested, ThemeChanged, Moved, Resized, Focused, Destroyed, ContentEnded };
  Kind kind = Kind::CloseRequested;
  Theme theme = Theme::Light;        // ThemeChanged
  PhysicalPosition position;         // Moved
  PhysicalSize size;                 // Resized
  bool focused = false;              // Focused
  ContentEnd content_end = ContentEnd::Crashed;  // ContentEnded
};

// Lets a close-request handler keep the close from happening.
class CloseRequest {
 public:
  void prevent() { prevented_ = true; }
  [[nodiscard]] bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

class Window;
// Gets the window the event is about, so that a handler needs no handle of its own (the
// window keeps its handlers: a handler holding the window would keep it forever).
using WindowEventHandler =
    std::function<void(const Window& window, const WindowEvent& event, CloseRequest* close)>;

// A monitor's full rectangle in physical pixels.
struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

inline constexpr const char* kWindowCallUnsupported = "this desktop does not support the window call";

// What a backend implements for one window and its web view. Called on the
// user-interface thread only.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<Theme> theme() = 0;
  virtual Status navigate(const std::string& address) = 0;
  virtual Result<std::string> address() = 0;
  virtual Status set_zoom(double factor) = 0;
  // Attaches the menu (its key combinations act) or removes the bar from view.
  virtual Status set_menu(const Menu& menu) = 0;
  virtual Status hide_menu() = 0;
  // Closes the window for good.
  virtual void close() = 0;

  // Placement: physical pixels, screen coordinates, the outer frame's position and the
  // inner (client-area) size.
  virtual Result<bool> is_maximized() { return fail(kWindowCallUnsupported); }
  virtual Result<bool> is_minimized() { return fail(kWindowCallUnsupported); }
  virtual Result<bool> is_fullscreen() { return fail(kWindowCallUnsupported); }
  virtual Result<bool> is_decorated() { return fail(kWindowCallUnsupported); }
  virtual Result<PhysicalSize> inner_size() { return fail(kWindowCallUnsupported); }
  virtual Result<PhysicalPosition> outer_position() { return fail(kWindowCallUnsupported); }
  virtual Result<std::vector<Monitor>> monitors() { return fail(kWindowCallUnsupported); }
  virtual Status set_decorations(bool /*decorated*/) { return fail(kWindowCallUnsupported); }
  virtual Status set_outer_position(PhysicalPosition /*position*/) { return fail(kWindowCallUnsupported); }
  virtual Status set_inner_size(PhysicalSize /*size*/) { return fail(kWindowCallUnsupported); }
  virtual Status maximize() { return fail(kWindowCallUnsupported); }
  virtual Status set_fullscreen(bool /*fullscreen*/) { return fail(kWindowCallUnsupported); }
};

struct WindowShared;

// A handle of a window. Every call returns a result; called off the user-interface
// thread it is carried out there while the caller waits.
class Window {
 public:
  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] Status show() const;
  [[nodiscard]] Status hide() const;
  [[nodiscard]] Status unminimize() const;
  [[nodiscard]] Status focus() const;
  [[nodiscard]] Result<bool> is_visible() const;
  [[nodiscard]] Result<bool> is_focused() const;
  [[nodiscard]] Result<Theme> theme() const;
  // Posts a navigation of the web view.
  [[nodiscard]] Status navigate(const std::string& address) const;
  // The web view's current address.
  [[nodiscard]] Result<std::string> address() const;
  [[nodiscard]] Status set_zoom(double factor) const;
  [[nodiscard]] Status set_menu(const Menu& menu) const;
  [[nodiscard]] Status hide_menu() const;
  [[nodiscard]] Result<bool> is_maximized() const;
  [[nodiscard]] Result<bool> is_minimized() const;
  [[nodiscard]] Result<bool> is_fullscreen() const;
  [[nodiscard]] Result<bool> is_decorated() const;
  [[nodiscard]] Result<PhysicalSize> inner_size() const;
  [[nodiscard]] Result<PhysicalPosition> outer_position() const;
  [[nodiscard]] Result<std::vector<Monitor>> monitors() const;
  [[nodiscard]] Status set_decorations(bool decorated) const;
  [[nodiscard]] Status set_outer_position(PhysicalPosition position) const;
  [[nodiscard]] Status set_inner_size(PhysicalSize size) const;
  [[nodiscard]] Status maximize() const;
  [[nodiscard]] Status set_fullscreen(bool fullscreen) const;
  // Whether the window still exists.
  [[nodiscard]] bool is_open() const;

  // Adds a handler for this window's events (called on the user-interface thread).
  [[nodiscard]] Status on_event(WindowEventHandler handler) const;

  friend bool operator==(const Window& a, const Window& b) { return a.shared_ == b.shared_; }

 private:
  friend class App;
  friend struct AppInner;
  explicit Window(std::shared_ptr<WindowShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<WindowShared> shared_;
};

}  // namespace murvane_desktop
