// The placement of a GTK window: where it stands, how large it is, its states, and bringing
// it to the front with the keyboard focus.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/gtk/window.h"

// Xlib's macros (Status, None, True...) would clash with the program's names above.
#include <gdk/gdkx.h>
#undef Status

namespace murvane_desktop::gtk {
namespace {

constexpr const char* kGone = "the window no longer exists";

// Physical to logical pixels, rounding towards minus infinity.
int logical(std::int64_t physical, int scale) {
  const std::int64_t q = physical / scale;
  return static_cast<int>((physical % scale != 0 && physical < 0) ? q - 1 : q);
}

bool is_x11(GdkWindow* window) { return window && GDK_IS_X11_WINDOW(window); }

}  // namespace

int GtkWindowBackend::scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

bool GtkWindowBackend::mapped() const { return gtk_widget_get_mapped(window_) == TRUE; }

int GtkWindowBackend::show_created(void* data) {
  if (auto window = static_cast<std::weak_ptr<GtkWindowBackend>*>(data)->lock()) {
    if (window->show_pending_ && !window->gone_) window->map_window();
  }
  return G_SOURCE_REMOVE;
}

void GtkWindowBackend::map_window() {
  show_pending_ = false;
  if (mapped()) return;
  if (unmapped_position_) {
    // Back where it stood (GTK would let the window manager place it anew).
    const int s = scale();
    gtk_window_move(window(), logical(unmapped_position_->x, s), logical(unmapped_position_->y, s));
    position_ = *unmapped_position_;
  }
  // The window manager's maximizing or full screen of the window it maps is no change of the user's.
  if (maximized_ || fullscreen_) begin_own_state_change();
  map_done_ = false;
  gtk_widget_show(window_);
}

void GtkWindowBackend::present() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) {
    gtk_widget_realize(window_);
    gdk_window = gtk_widget_get_window(window_);
  }
  if (!is_x11(gdk_window)) {
    map_window();
    gtk_window_present(window());
    return;
  }
  // With the X server's time of now: GDK's own time is that of the last input event the
  // window had, and while another program holds the focus the window manager (or the X
  // server) turns down a request with a time older than that program's.
  const guint32 now = gdk_x11_get_server_time(gdk_window);
  if (!mapped()) gdk_x11_window_set_user_time(gdk_window, now);
  map_window();
  gtk_window_present_with_time(window(), now);
}

void GtkWindowBackend::geometry_changed() {
  if (geometry_report_scheduled_ || gone_) return;
  geometry_report_scheduled_ = true;
  // After the events that came with this one (a window manager's answer often is a move, a
  // resize and a state change at once), so that the states asked about go with the geometry.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, report_geometry, new std::weak_ptr<GtkWindowBackend>(weak_from_this()),
                  [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowBackend>*>(data); });
}

int GtkWindowBackend::report_geometry(void* data) {
  auto window = static_cast<std::weak_ptr<GtkWindowBackend>*>(data)->lock();
  if (!window) return G_SOURCE_REMOVE;
  window->geometry_report_scheduled_ = false;
  if (window->gone_ || !window->mapped()) return G_SOURCE_REMOVE;
  // Between the request to map and the map itself the window manager has not yet framed and
  // placed the window: its geometry then is a passing one (often the corner of the screen),
  // which would be taken for a move of the user's. GDK counts the window viewable from the
  // request on; the map event says the window manager has done it.
  if (!window->map_done_) return G_SOURCE_REMOVE;
  if (gdk_window_is_viewable(gtk_widget_get_window(window->window_)) != TRUE) return G_SOURCE_REMOVE;
  const int s = window->scale();
  gint x = 0;
  gint y = 0;
  gtk_window_get_position(window->window(), &x, &y);
  gint width = 0;
  gint height = 0;
  gtk_window_get_size(window->window(), &width, &height);
  const PhysicalPosition position{x * s, y * s};
  const PhysicalSize size{static_cast<std::uint32_t>(std::max(0, width) * s),
                          static_cast<std::uint32_t>(std::max(0, height) * s)};
  if (window->own_state_change_) {
    // The window manager's answer to the program's request: taken in without a report. Once
    // the state has come and the geometry with it, what changes next is the user's.
    const bool changed = position != window->position_ || size != window->size_;
    window->position_ = position;
    window->size_ = size;
    if (changed && window->own_state_answered_) window->end_own_state_change();
    return G_SOURCE_REMOVE;
  }
  if (position != window->position_) {
    window->position_ = position;
    WindowEvent moved;
    moved.kind = WindowEvent::Kind::Moved;
    moved.position = position;
    window->report(moved);
  }
  if (size != window->size_ && !window->gone_) {
    window->size_ = size;
    WindowEvent resized;
    resized.kind = WindowEvent::Kind::Resized;
    resized.size = size;
    window->report(resized);
  }
  return G_SOURCE_REMOVE;
}

void GtkWindowBackend::state_changed(unsigned new_state, unsigned changed) {
  // A hidden window keeps the states it was hidden in (the window manager drops them when it
  // lets go of the window, and GTK maps it with them again).
  if ((new_state & GDK_WINDOW_STATE_WITHDRAWN) != 0) return;
  if ((changed & GDK_WINDOW_STATE_MAXIMIZED) != 0) maximized_ = (new_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if ((changed & GDK_WINDOW_STATE_FULLSCREEN) != 0) fullscreen_ = (new_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if ((changed & GDK_WINDOW_STATE_ICONIFIED) != 0) minimized_ = (new_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (own_state_change_ && (changed & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) {
    // The answer has begun: the new geometry comes with it or after it. Should the geometry
    // stay as it was, the answer counts as complete a little later.
    own_state_answered_ = true;
    g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, [](gpointer data) -> gboolean {
          if (auto window = static_cast<std::weak_ptr<GtkWindowBackend>*>(data)->lock()) window->end_own_state_change();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<GtkWindowBackend>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowBackend>*>(data); });
  }
}

void GtkWindowBackend::begin_own_state_change() {
  own_state_change_ = true;
  own_state_answered_ = false;
}

void GtkWindowBackend::end_own_state_change() {
  own_state_change_ = false;
  own_state_answered_ = false;
}

Result<bool> GtkWindowBackend::is_maximized() {
  if (gone_) return fail(kGone);
  return maximized_;
}

Result<bool> GtkWindowBackend::is_minimized() {
  if (gone_) return fail(kGone);
  return minimized_;
}

Result<bool> GtkWindowBackend::is_fullscreen() {
  if (gone_) return fail(kGone);
  return fullscreen_;
}

Result<bool> GtkWindowBackend::is_decorated() {
  if (gone_) return fail(kGone);
  return gtk_window_get_decorated(window()) == TRUE;
}

Result<PhysicalSize> GtkWindowBackend::inner_size() {
  if (gone_) return fail(kGone);
  // The client area: GTK's size of the window, without the window manager's frame.
  gint width = 0;
  gint height = 0;
  gtk_window_get_size(window(), &width, &height);
  const int s = scale();
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width) * s),
                      static_cast<std::uint32_t>(std::max(0, height) * s)};
}

Result<PhysicalPosition> GtkWindowBackend::outer_position() {
  if (gone_) return fail(kGone);
  if (!mapped() && unmapped_position_) return *unmapped_position_;
  // The top-left corner of the frame (GTK's north-west gravity).
  gint x = 0;
  gint y = 0;
  gtk_window_get_position(window(), &x, &y);
  const int s = scale();
  return PhysicalPosition{x * s, y * s};
}

Result<std::vector<Monitor>> GtkWindowBackend::monitors() {
  if (gone_) return fail(kGone);
  GdkDisplay* display = gtk_widget_get_display(window_);
  std::vector<Monitor> out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    out.push_back(Monitor{PhysicalPosition{area.x * s, area.y * s},
                          PhysicalSize{static_cast<std::uint32_t>(std::max(0, area.width) * s),
                                       static_cast<std::uint32_t>(std::max(0, area.height) * s)}});
  }
  if (out.empty()) return fail("the display reports no monitor");
  return out;
}

Status GtkWindowBackend::set_decorations(bool decorated) {
  if (gone_) return fail(kGone);
  gtk_window_set_decorated(window(), decorated ? TRUE : FALSE);
  return {};
}

Status GtkWindowBackend::set_outer_position(PhysicalPosition position) {
  if (gone_) return fail(kGone);
  const int s = scale();
  if (!mapped()) {
    // Before mapping: the window's initial position, which the window manager is told.
    unmapped_position_ = position;
    position_ = position;
    gtk_window_move(window(), logical(position.x, s), logical(position.y, s));
    return {};
  }
  // A maximized or full-screen window's geometry is the window manager's; a request that
  // changes nothing is not made.
  if (maximized_ || fullscreen_ || position == position_) return {};
  position_ = position;
  gtk_window_move(window(), logical(position.x, s), logical(position.y, s));
  return {};
}

Status GtkWindowBackend::set_inner_size(PhysicalSize size) {
  if (gone_) return fail(kGone);
  if (mapped() && (maximized_ || fullscreen_ || size == size_)) return {};
  const int s = scale();
  // GTK takes no empty window; the minimum size applies anyway.
  const int width = std::max(1, logical(static_cast<std::int64_t>(size.width), s));
  const int height = std::max(1, logical(static_cast<std::int64_t>(size.height), s));
  size_ = size;
  gtk_window_resize(window(), width, height);
  return {};
}

Status GtkWindowBackend::maximize() {
  if (gone_) return fail(kGone);
  if (maximized_) return {};
  maximized_ = true;
  begin_own_state_change();
  gtk_window_maximize(window());
  return {};
}

Status GtkWindowBackend::set_fullscreen(bool fullscreen) {
  if (gone_) return fail(kGone);
  if (fullscreen == fullscreen_) return {};
  fullscreen_ = fullscreen;
  begin_own_state_change();
  if (fullscreen) {
    gtk_window_fullscreen(window());
  } else {
    gtk_window_unfullscreen(window());
  }
  return {};
}

}  // namespace murvane_desktop::gtk
