// A real window manager (openbox) on a test's X server, and what a test reads of the windows
// it manages: the frame, the states, the keyboard focus; and another X client that can take
// the focus.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support.h"

namespace murvane_e2e {

class WindowManager {
 public:
  // Starts openbox on `display` with a configuration of its own in `folder` (placement in
  // the middle of the screen, click to focus, no key bindings) and waits until it manages
  // the screen. Null when it does not come up.
  static std::unique_ptr<WindowManager> start(const std::string& display, const std::filesystem::path& folder);

 private:
  WindowManager() = default;
  Process process_;
};

// A managed client window as the X server has it.
struct ManagedWindow {
  int frame_x = 0;  // the top-left corner of the window manager's frame, root coordinates
  int frame_y = 0;
  unsigned width = 0;  // the client area
  unsigned height = 0;
  int left = 0;  // the frame's extents around the client area
  int right = 0;
  int top = 0;
  int bottom = 0;
  bool maximized = false;  // both _NET_WM_STATE_MAXIMIZED atoms
  bool framed = false;     // the window manager has set _NET_FRAME_EXTENTS and maps it
};
std::optional<ManagedWindow> managed_window(const std::string& display, unsigned long window);

// The client window titled `title` that asks for a minimum size (GTK's hidden leader window
// carries the same title); 0 when there is none.
unsigned long find_client(const std::string& display, const std::string& title);

// Whether the X server's input focus is `window` or one of its descendants.
bool focus_within(const std::string& display, unsigned long window);

// Another program's window (a plain X client of the test's own), mapped (and framed, when
// `managed`: a window manager runs).
class OtherClient {
 public:
  static std::unique_ptr<OtherClient> open(const std::string& display, const std::string& title, bool managed);
  ~OtherClient();
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;
  unsigned long window() const { return window_; }
  // What a toolkit does on each input event: sets the window's _NET_WM_USER_TIME, here to the
  // X server's time of now, so that the window manager knows this program's input is the
  // latest and turns down focus requests with an older time.
  void note_user_input();

 private:
  OtherClient() = default;
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace murvane_e2e
