/*
 * Gives tests the X window id behind a GDK window.
 */
#include <gdk/gdkx.h>

namespace murvane_e2e {

unsigned long x_window_of(GdkWindow* window) { return gdk_x11_window_get_xid(window); }

}  // namespace murvane_e2e
