/*
 * Drives a test's X display through Xlib: it starts openbox with a configuration it writes itself
 * and waits until openbox holds the screen. It reads back what the window manager did to client
 * windows, namely their frame extents, position, maximized state and input focus. It also creates
 * a plain client window of the test's own. Each query opens a short-lived Connection that closes
 * on return; only OtherClient keeps a display open for its lifetime. Property reads go through
 * cardinals and title_of, which both return empty on any failure, so callers treat "absent" and
 * "failed" alike.
 */
#include "window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace murvane_e2e {
namespace {

// Installed as the process-wide Xlib error handler; returning 0 keeps errors such as BadWindow on
// a window that has gone from ending the process, so the failing call's own result is what callers
// see.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// A connection of the test's own, closed when it goes.
struct Connection {
  explicit Connection(const std::string& name) {
    // The handler is set before opening, so errors on this connection are already ignored; display
    // stays null when opening fails, and every user checks it.
    XSetErrorHandler(ignore_x_errors);
    display = XOpenDisplay(name.c_str());
  }
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* display = nullptr;
};

// Returns format-32 property items, which Xlib always hands out as an array of C long; the result
// is empty when the property is absent, of another type (no items come back) or not format 32.
std::vector<long> cardinals(Display* display, Window window, const char* name, Atom type) {
  std::vector<long> values;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length 64 counts 32-bit units, so items past the 64th are dropped; `after` is not looked
  // at.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data) {
    if (format == 32) {
      const auto* longs = reinterpret_cast<const long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

std::string title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // Reads at most 1024 32-bit units (4096 bytes); WM_NAME is not consulted, so a window with only
  // WM_NAME gives an empty title.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False, utf8, &actual,
                         &format, &count, &after, &data) == Success &&
      data) {
    // On a type mismatch the server reports the stored type with no bytes, so only a UTF8_STRING
    // value is taken.
    if (actual == utf8) title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// Depth-first walk that returns the first window whose title matches and whose WM_NORMAL_HINTS
// carry PMinSize, else 0; a window reached at depth 0 is still tested, but its children are not,
// so depth 3 from the root covers four levels.
unsigned long search(Display* display, Window window, const std::string& title, int depth) {
  if (title_of(display, window) == title) {
    XSizeHints hints{};
    long supplied = 0;
    // A matching title without the min-size hint does not stop the walk; that window's children
    // are searched next.
    if (XGetWMNormalHints(display, window, &hints, &supplied) && (hints.flags & PMinSize) != 0) return window;
  }
  if (depth == 0) return 0;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  unsigned long found = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    // Stops at the first hit; the children array is freed after the loop either way.
    for (unsigned int i = 0; i < count && found == 0; ++i) found = search(display, children[i], title, depth - 1);
    if (children) XFree(children);
  }
  return found;
}

}  // namespace

std::unique_ptr<WindowManager> WindowManager::start(const std::string& display, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto config = folder / "openbox-rc.xml";
  std::ofstream(config) << R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard>
  <mouse>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
  </mouse>
</openbox_config>
)";
  // The child gets only these three variables; PATH falls back to a fixed list when unset so that
  // openbox can still be found.
  std::map<std::string, std::string> environment{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                                 {"HOME", folder.string()},
                                                 {"DISPLAY", display}};
  auto process = Process::start({"openbox", "--sm-disable", "--config-file", config.string()}, environment,
                                folder / "openbox.log", folder / "openbox.log");
  if (!process) return nullptr;
  std::unique_ptr<WindowManager> manager(new WindowManager);
  manager->process_ = std::move(*process);
  // Managing the screen: it owns the selection of screen 0 and names its check window.
  const bool managing = eventually([&] {
    // A fresh connection on each attempt, since the server may refuse the first ones or hold stale
    // state; the check fails until both conditions are true.
    Connection x(display);
    if (!x.display) return false;
    const Window root = DefaultRootWindow(x.display);
    return XGetSelectionOwner(x.display, XInternAtom(x.display, "WM_S0", False)) != 0 &&
           !cardinals(x.display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
  }, 20s);
  if (!managing) return nullptr;
  return manager;
}

// Null when the display cannot be opened or the window's attributes cannot be read. Example:
// client at root (105, 130) with extents left 5, right 5, top 30, bottom 5 gives frame_x 105 - 5 =
// 100 and frame_y 130 - 30 = 100.
std::optional<ManagedWindow> managed_window(const std::string& display, unsigned long window) {
  Connection x(display);
  if (!x.display) return std::nullopt;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x.display, window, &attributes)) return std::nullopt;
  int root_x = 0;
  int root_y = 0;
  Window child = 0;
  // The result is ignored; on failure root_x and root_y stay 0.
  XTranslateCoordinates(x.display, window, DefaultRootWindow(x.display), 0, 0, &root_x, &root_y, &child);
  ManagedWindow out;
  const auto extents = cardinals(x.display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  // IsViewable requires the window and all its ancestors to be mapped.
  out.framed = extents.size() == 4 && attributes.map_state == IsViewable;
  // Without four extents the offsets are 0, so the frame corner is the client's own corner.
  const long left = extents.size() == 4 ? extents[0] : 0;
  const long top = extents.size() == 4 ? extents[2] : 0;
  if (extents.size() == 4) {
    out.left = static_cast<int>(extents[0]);
    out.right = static_cast<int>(extents[1]);
    out.top = static_cast<int>(extents[2]);
    out.bottom = static_cast<int>(extents[3]);
  }
  out.frame_x = root_x - static_cast<int>(left);
  out.frame_y = root_y - static_cast<int>(top);
  out.width = static_cast<unsigned>(attributes.width);
  out.height = static_cast<unsigned>(attributes.height);
  const Atom vertical = XInternAtom(x.display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  const Atom horizontal = XInternAtom(x.display, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  bool has_vertical = false;
  bool has_horizontal = false;
  for (long atom : cardinals(x.display, window, "_NET_WM_STATE", XA_ATOM)) {
    has_vertical = has_vertical || static_cast<Atom>(atom) == vertical;
    has_horizontal = has_horizontal || static_cast<Atom>(atom) == horizontal;
  }
  // Only one of the two atoms counts as not maximized.
  out.maximized = has_vertical && has_horizontal;
  return out;
}

unsigned long find_client(const std::string& display, const std::string& title) {
  Connection x(display);
  if (!x.display) return 0;
  return search(x.display, DefaultRootWindow(x.display), title, 3);
}

bool focus_within(const std::string& display, unsigned long window) {
  Connection x(display);
  if (!x.display) return false;
  Window current = 0;
  int revert = 0;
  XGetInputFocus(x.display, &current, &revert);
  // Walks up from the focus window through XQueryTree's parents; None, PointerRoot, a failed
  // query, reaching the root or 32 steps all give false.
  for (int depth = 0; current != None && current != PointerRoot && depth < 32; ++depth) {
    if (current == window) return true;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x.display, current, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    // Tested after the match, so asking about the root itself still succeeds.
    if (current == root) return false;
    current = parent;
  }
  return false;
}

// The display stays open in display_ until the destructor; on a timeout the returned null destroys
// client, which closes it. Both WM_NAME and _NET_WM_NAME are set, so title_of finds the window.
std::unique_ptr<OtherClient> OtherClient::open(const std::string& display_name, const std::string& title,
                                               bool managed) {
  XSetErrorHandler(ignore_x_errors);
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return nullptr;
  std::unique_ptr<OtherClient> client(new OtherClient);
  client->display_ = display;
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 1000, 930, 250, 60, 0,
                                            BlackPixel(display, screen), WhitePixel(display, screen));
  client->window_ = window;
  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  // Asked for at the bottom right, clear of the program's window in the middle.
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = 1000;
  size.y = 930;
  size.width = 250;
  size.height = 60;
  XSetWMNormalHints(display, window, &size);
  XWMHints hints{};
  // With InputHint set to True, the window manager may give this window the focus.
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(display, window, &hints);
  // Selected before any probe write, so note_user_input's PropertyNotify is delivered on this
  // connection.
  XSelectInput(display, window, PropertyChangeMask);
  XMapWindow(display, window);
  // Flushes the map and properties to the server before they are polled from another connection.
  XSync(display, False);
  if (!eventually([&] {
        XWindowAttributes attributes;
        if (!managed) return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
        // A managed window counts only once the window manager has set its extents and the window
        // is viewable.
        auto state = managed_window(display_name, window);
        return state && state->framed;
      }, 20s)) {
    return nullptr;
  }
  return client;
}

// Appending zero bytes leaves the probe unchanged but still yields a PropertyNotify stamped with
// the server's current time, which becomes the user time.
void OtherClient::note_user_input() {
  auto* display = static_cast<Display*>(display_);
  const Atom probe = XInternAtom(display, "_MURVANE_E2E_TIME", False);
  XChangeProperty(display, window_, probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event{};
  do {
    // Blocks until an event arrives; events for other atoms are consumed and dropped.
    XWindowEvent(display, window_, PropertyChangeMask, &event);
  } while (event.type != PropertyNotify || event.xproperty.atom != probe);
  const long now = static_cast<long>(event.xproperty.time);
  XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&now), 1);
  // The new user time reaches the server before this returns, ahead of any focus request the test
  // makes next.
  XSync(display, False);
}

OtherClient::~OtherClient() {
  // Closing the connection also destroys the window created on it.
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace murvane_e2e
