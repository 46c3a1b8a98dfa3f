// One GTK window with its WebKitGTK web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/announced_navigations.h"
#include "platform/backend.h"

namespace murvane_desktop::gtk {

class GtkBackend;
class MenuBar;

class GtkWindowBackend final : public WindowBackend,
                               public std::enable_shared_from_this<GtkWindowBackend> {
 public:
  // Builds the window and its web view (with a web context of its own on the window's data
  // folder) and starts loading `address`, an absolute address.
  static Result<std::shared_ptr<GtkWindowBackend>> create(GtkBackend& backend,
                                                          const WindowAttributes& attributes,
                                                          const std::string& address,
                                                          std::shared_ptr<WindowHost> host);
  GtkWindowBackend(GtkBackend& backend, std::shared_ptr<WindowHost> host);
  ~GtkWindowBackend() override;
  GtkWindowBackend(const GtkWindowBackend&) = delete;
  GtkWindowBackend& operator=(const GtkWindowBackend&) = delete;

  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<Theme> theme() override;
  Status navigate(const std::string& address) override;
  Result<std::string> address() override;
  Status set_zoom(double factor) override;
  Status set_menu(const Menu& menu) override;
  Status hide_menu() override;
  void close() override;

  // Placement, in physical pixels: the position of the outer frame (the window manager's
  // decorations included) and the size of the client area. While the window is not mapped
  // (before it is first shown, or hidden) the answers are what it will be mapped with.
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Result<bool> is_fullscreen() override;
  Result<bool> is_decorated() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<std::vector<Monitor>> monitors() override;
  Status set_decorations(bool decorated) override;
  Status set_outer_position(PhysicalPosition position) override;
  Status set_inner_size(PhysicalSize size) override;
  Status maximize() override;
  Status set_fullscreen(bool fullscreen) override;

  // Hands an event to the window's host (user-interface thread).
  void report(const WindowEvent& event);

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return web_view_; }
  BackendHost* backend_host() const;
  void toggle_fullscreen();

 private:
  Status build(const WindowAttributes& attributes, const std::string& address);
  void disconnect_signals();
  // Whether the host is asked about this navigation now, before its request is made.
  bool decided_before_request(WebKitNavigationAction* action, const std::string& address);
  bool ask_host(const std::string& address);
  // Asks the host now (`now`), or lets the navigation through to be decided at its response.
  void decide(WebKitPolicyDecision* decision, const std::string& address, bool now);
  // Whether the top document's announcement of a navigation to `address` can come after
  // its request for a decision.
  [[nodiscard]] bool announcement_may_trail(const std::string& address) const;
  // Decides once all the top document has announced so far is in.
  void decide_once_announced(WebKitPolicyDecision* decision, const std::string& address);
  // Placement (window_placement.cpp).
  [[nodiscard]] int scale() const;
  [[nodiscard]] bool mapped() const;
  // Maps the window where it stood when it was hidden, and presents it.
  void map_window();
  void present();
  // Compares the window's geometry with what was last known and reports the difference,
  // once the events of one batch have all been handled.
  void geometry_changed();
  static int report_geometry(void* self);
  static int show_created(void* self);
  void state_changed(unsigned new_state, unsigned changed);
  void begin_own_state_change();
  void end_own_state_change();
  void await_response(const std::string& address);

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_active_changed(GObject* object, GParamSpec* spec, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                                 gpointer self);
  static void on_top_navigation(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer self);

  GtkBackend& backend_;
  std::shared_ptr<WindowHost> host_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<MenuBar> menu_bar_;
  bool menu_hidden_ = false;
  bool fullscreen_ = false;
  bool gone_ = false;
  // The geometry last reported (or asked for by the program: the window manager's answer to
  // the program's own request is no move or resize of the user's).
  PhysicalPosition position_;
  PhysicalSize size_;
  bool geometry_report_scheduled_ = false;
  // The window manager has not yet answered the program's maximize or full-screen request;
  // the geometry changes until it has are its answer and are not reported.
  bool own_state_change_ = false;
  bool own_state_answered_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
  // Created visible: mapped once its creation (and the placement applied then) is done.
  bool show_pending_ = false;
  // The map asked for last has been done (the map event came). Between the request and then
  // a reparenting window manager frames and places the window, and its geometry is a passing
  // one: the frame's before it is placed (often the corner of the screen) or the window's own
  // before it is framed.
  bool map_done_ = false;
  // Where the window will be mapped while it is not (kept when it is hidden).
  std::optional<PhysicalPosition> unmapped_position_;
  // The last main-frame address the host let through before its request was made, so that
  // the response of that load is not asked about a second time.
  std::string approved_;
  // Navigations let through to be decided at their response, newest last: one that fails
  // before any response comes is decided when it fails.
  std::vector<std::string> awaiting_response_;
  // Navigations of the top document announced and not yet decided.
  AnnouncedNavigations announced_;
  // The top document's navigation script is installed (the engine has the Navigation API).
  bool navigation_script_ = false;
  // The colour of the program's own pages, drawn where nothing else has been.
  std::optional<Rgb> background_;
};

}  // namespace murvane_desktop::gtk
