// System-wide key combinations on an X11 display: passive key grabs on the root window,
// seen through a GDK event filter. Each combination is grabbed with every mix of the lock
// modifiers (Caps Lock, Num Lock, Scroll Lock), so that it works whatever locks are on.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/backend.h"

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GdkWindow GdkWindow;

namespace murvane_desktop::gtk {

// Whether the X server's keyboard focus is in `toplevel` (the window or one of its own child
// windows); none when it is not an X11 window. A keyboard grab, such as the one that takes a
// global shortcut while it is pressed, leaves this focus where it is, while GTK is told that
// the focus left the window for the time of the grab.
[[nodiscard]] std::optional<bool> x11_focus_within(GdkWindow* toplevel);

class X11GlobalShortcuts {
 public:
  struct Grab;

  // Watches the default display's key grabs for `host`. Fails on a display that is not X11
  // (Wayland has no way for a program to take a key combination for itself).
  static Result<std::unique_ptr<X11GlobalShortcuts>> start(BackendHost& host);
  ~X11GlobalShortcuts();
  X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
  X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

  // Grabs the combination. A combination that another program holds fails with
  // "HotKey already registered". Presses are reported on the user-interface thread, once
  // per press however long the keys are held, and so are releases.
  Status register_shortcut(const Shortcut& shortcut);

  // For the event filter: acts on one X event (an XEvent*); true when it was a key event of
  // a grabbed combination, which then goes no further.
  bool handle(const void* xevent);

 private:
  X11GlobalShortcuts(GdkDisplay* display, BackendHost& host);
  void ungrab(const Grab& grab);

  GdkDisplay* display_;
  BackendHost& host_;
  std::vector<std::unique_ptr<Grab>> grabs_;
};

}  // namespace murvane_desktop::gtk
