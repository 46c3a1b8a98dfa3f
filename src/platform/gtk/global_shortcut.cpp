/*
 * Takes system-wide key combinations on X11. register_shortcut turns a Shortcut into a keycode and
 * an X modifier mask, grabs it on the root window once per mix of the lock modifiers, and keeps
 * the resulting Grab. The GDK filter installed by start hands every X event to handle, which
 * matches presses against the grabs and reports each press and its release to the host once. Each
 * grab's pressed flag ties a press to its release. The file also answers whether the X keyboard
 * focus lies inside a given toplevel.
 */
#include "platform/gtk/global_shortcut.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

// Xlib's macros (Status, None, True...) would clash with the program's names above.
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status

namespace murvane_desktop::gtk {

struct X11GlobalShortcuts::Grab {
  Shortcut shortcut;
  KeyCode keycode = 0;
  unsigned int modifiers = 0;
  std::vector<unsigned int> variants;  // `modifiers` with each mix of the lock modifiers
  // Set by the first matching press and cleared by the release; repeated presses in between are
  // swallowed without a report.
  bool pressed = false;
};

namespace {

// The modifiers a combination is told apart by; the lock modifiers are not among them.
constexpr unsigned int kCombinationMask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

std::optional<KeySym> keysym_for(const std::string& key) {
  // Letters map to the lowercase keysym, which XKeysymToKeycode finds on the key, so "A" gives
  // XK_a; "F1" to "F24" give function keys, and any other text, such as "F25" or "Tab", gives
  // none.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return static_cast<KeySym>(XK_a + (key[0] - 'A'));
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return static_cast<KeySym>(XK_0 + (key[0] - '0'));
  if (key == "Space") return static_cast<KeySym>(XK_space);
  if (key == "Plus") return static_cast<KeySym>(XK_plus);
  if (key == "Minus") return static_cast<KeySym>(XK_minus);
  // The digits-only check keeps std::stoi from meeting a non-number.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
    const int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 24) return static_cast<KeySym>(XK_F1 + (n - 1));
  }
  return std::nullopt;
}

// The modifier bit (if any) that the key with this symbol sets, e.g. Mod2 for Num Lock.
unsigned int modifier_of(Display* display, KeySym symbol) {
  const KeyCode code = XKeysymToKeycode(display, symbol);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  unsigned int mask = 0;
  // The modifier map has eight rows, Shift through Mod5, each of max_keypermod keycodes; a key
  // found in row 4 (Mod2) gives the bit 1 << 4.
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == code) mask |= 1u << modifier;
    }
  }
  XFreeModifiermap(map);
  // Control, Shift, Mod1 and Mod4 bits are cleared, so a lock key bound to one of them adds
  // nothing; a key missing from the keyboard gives 0.
  return mask & ~kCombinationMask;
}

GdkFilterReturn filter_events(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  // Grabbed key events are removed, so GTK never delivers them to a widget.
  return static_cast<X11GlobalShortcuts*>(self)->handle(xevent) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

::Window root_of(GdkDisplay* display) {
  return GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_display_get_default_screen(display)));
}

}  // namespace

std::optional<bool> x11_focus_within(GdkWindow* toplevel) {
  if (!toplevel || !GDK_IS_X11_WINDOW(toplevel)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(toplevel);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const ::Window target = GDK_WINDOW_XID(toplevel);
  bool inside = false;
  // Errors are trapped and ignored because a window on the path may vanish during the walk; the
  // walk then ends with false, and it stops after 32 levels.
  gdk_x11_display_error_trap_push(display);
  ::Window current = 0;
  int revert = 0;
  XGetInputFocus(x, &current, &revert);
  // Up from the focus window (GTK gives the focus to a child of the toplevel) to the root;
  // None and PointerRoot are no window.
  for (int depth = 0; current != None && current != PointerRoot && depth < 32; ++depth) {
    if (current == target) {
      inside = true;
      break;
    }
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, current, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    // A window whose parent is the root is a top-level one; reaching it without meeting the target
    // means the focus is elsewhere.
    if (parent == root) break;
    current = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return inside;
}

Result<std::unique_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::start(BackendHost& host) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("there is no display to take key combinations from");
  // Wayland displays are recognised by GDK's type name, to give a clearer message.
  if (!GDK_IS_X11_DISPLAY(display)) {
    const std::string kind = G_OBJECT_TYPE_NAME(display);
    if (kind.find("Wayland") != std::string::npos) {
      return fail("global shortcuts need an X11 session; Wayland lets no program take a key combination for itself");
    }
    return fail("global shortcuts need an X11 display; this one is " + kind);
  }
  // Held keys then repeat as presses alone, with one release at the end.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(GDK_DISPLAY_XDISPLAY(display), True, &supported);
  std::unique_ptr<X11GlobalShortcuts> service(new X11GlobalShortcuts(display, host));
  // A filter with no window sees events for every window, including the root window the grabs
  // report on; the destructor removes it before releasing the grabs.
  gdk_window_add_filter(nullptr, filter_events, service.get());
  return service;
}

X11GlobalShortcuts::X11GlobalShortcuts(GdkDisplay* display, BackendHost& host) : display_(display), host_(host) {}

X11GlobalShortcuts::~X11GlobalShortcuts() {
  gdk_window_remove_filter(nullptr, filter_events, this);
  for (const auto& grab : grabs_) ungrab(*grab);
}

void X11GlobalShortcuts::ungrab(const Grab& grab) {
  Display* x = GDK_DISPLAY_XDISPLAY(display_);
  const ::Window root = root_of(display_);
  // Releases each variant that was grabbed; errors for parts never granted are ignored.
  gdk_x11_display_error_trap_push(display_);
  for (unsigned int variant : grab.variants) XUngrabKey(x, grab.keycode, variant, root);
  gdk_x11_display_error_trap_pop_ignored(display_);
}

Status X11GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  for (const auto& grab : grabs_) {
    // The same combination twice is refused with the same message as a grab held by another
    // program.
    if (grab->shortcut == shortcut) return fail("HotKey already registered");
  }
  const auto symbol = keysym_for(shortcut.key);
  if (!symbol) return fail("the key \"" + shortcut.key + "\" cannot be taken as a global shortcut");
  constexpr std::uint32_t kKnown = kModifierControl | kModifierShift | kModifierAlt | kModifierSuper;
  // Any bit outside Control, Shift, Alt and Super is refused before anything is grabbed.
  if (shortcut.modifiers & ~kKnown) return fail("the key combination has an unknown modifier");

  Display* x = GDK_DISPLAY_XDISPLAY(display_);
  auto grab = std::make_unique<Grab>();
  grab->shortcut = shortcut;
  grab->keycode = XKeysymToKeycode(x, *symbol);
  if (grab->keycode == 0) return fail("the key \"" + shortcut.key + "\" is not on this keyboard");
  // Alt maps to Mod1 and Super to Mod4, matching kCombinationMask.
  if (shortcut.modifiers & kModifierControl) grab->modifiers |= ControlMask;
  if (shortcut.modifiers & kModifierShift) grab->modifiers |= ShiftMask;
  if (shortcut.modifiers & kModifierAlt) grab->modifiers |= Mod1Mask;
  if (shortcut.modifiers & kModifierSuper) grab->modifiers |= Mod4Mask;

  // Caps Lock is LockMask; the Num Lock and Scroll Lock bits are read from the current map and are
  // 0 when the key is absent.
  const unsigned int locks[] = {LockMask, modifier_of(x, XK_Num_Lock), modifier_of(x, XK_Scroll_Lock)};
  // Each of the 8 mixes switches on a subset of the three locks, and equal variants are kept once,
  // so with no Scroll Lock key Control+A gets 4 grabs instead of 8.
  for (unsigned int mix = 0; mix < 8; ++mix) {
    unsigned int variant = grab->modifiers;
    for (unsigned int i = 0; i < 3; ++i) {
      if (mix & (1u << i)) variant |= locks[i];
    }
    if (std::find(grab->variants.begin(), grab->variants.end(), variant) == grab->variants.end()) {
      grab->variants.push_back(variant);
    }
  }

  const ::Window root = root_of(display_);
  gdk_x11_display_error_trap_push(display_);
  for (unsigned int variant : grab->variants) {
    XGrabKey(x, grab->keycode, variant, root, False, GrabModeAsync, GrabModeAsync);
  }
  // The pop syncs with the server and returns the first error the grabs raised; BadAccess means
  // another client holds the combination.
  const int error = gdk_x11_display_error_trap_pop(display_);
  if (error != 0) {
    // Whatever part of it was granted goes back.
    ungrab(*grab);
    if (error == BadAccess) return fail("HotKey already registered");
    return fail("the X server refused the key combination (X error " + std::to_string(error) + ")");
  }
  grabs_.push_back(std::move(grab));
  return {};
}

bool X11GlobalShortcuts::handle(const void* xevent) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return false;
  const XKeyEvent& key = event->xkey;
  // The grab reports on the root window, so a press elsewhere is ordinary typing.
  const bool on_root = key.window == root_of(display_);
  if (event->type == KeyPress) {
    if (!on_root) return false;
    // Lock modifiers are masked out, so the state compares directly with the grab's own modifiers.
    const unsigned int state = key.state & kCombinationMask;
    for (const auto& grab : grabs_) {
      if (grab->keycode != key.keycode || grab->modifiers != state) continue;
      // While the keys are held the server repeats the press; one press is one toggle.
      if (grab->pressed) return true;
      grab->pressed = true;
      // Copied, so the host receives a value independent of the grab record.
      const Shortcut fired = grab->shortcut;
      host_.shortcut_event(fired, ShortcutState::Pressed);
      return true;
    }
    return false;
  }
  // The release ends the press whatever modifiers are still down, wherever it is reported.
  for (const auto& grab : grabs_) {
    if (!grab->pressed || grab->keycode != key.keycode) continue;
    grab->pressed = false;
    const Shortcut fired = grab->shortcut;
    host_.shortcut_event(fired, ShortcutState::Released);
    // The release is swallowed only when it is reported on the root window; one reported to a
    // focused window still reaches GTK.
    return on_root;
  }
  return false;
}

}  // namespace murvane_desktop::gtk
