#include "platform/gtk/window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "platform/gtk/backend.h"
#include "platform/gtk/global_shortcut.h"
#include "platform/gtk/menu_bar.h"
#include "platform/gtk/test_authority.h"
#include "url/url.h"

namespace murvane_desktop::gtk {
namespace {

constexpr const char* kGone = "the window no longer exists";

// The top document's own navigations, as the engine's Navigation API reports them to a
// script of the program's: it runs in a script world of its own, so neither the page's
// scripts nor any frame can see its channel or post to it, and it posts each destination
// as that navigation is about to ask for its decision.
//
// Its listener is added before any script of the page's runs and as a capture listener, so
// that it runs first, whatever the page adds later (a page's capture listener that stops
// the event runs after it). A navigation that will never ask is retracted: one the page
// cancels or that another aborts (its signal), and one the page takes over in the same
// document (the current entry becomes its destination). Only the engine's own events count:
// the page can dispatch events of its making at the same targets (a forged "abort" would
// otherwise retract a navigation that goes on). Same-document navigations load nothing and
// are not announced. document.open() runs the script again with the listeners of the
// first run still in place: the second run adds none.
constexpr const char* kNavigationWorld = "murvane-navigation";
constexpr const char* kNavigationChannel = "topNavigation";
constexpr const char* kNavigationSignal = "script-message-received::topNavigation";
constexpr const char* kNavigationScript = R"js((() => {
  if (globalThis.__murvaneNavigation) return;
  globalThis.__murvaneNavigation = true;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.topNavigation;
  const navigation = window.navigation;
  if (!channel || !navigation) return;
  const document_id = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let count = 0;
  const pending = new Map();
  const retract = (id) => {
    if (pending.delete(id)) channel.postMessage({id, retract: true});
  };
  navigation.addEventListener("navigate", (event) => {
    if (!event.isTrusted || event.destination.sameDocument) return;
    const id = document_id + "." + ++count;
    const address = String(event.destination.url);
    if (pending.size >= 64) pending.delete(pending.keys().next().value);
    pending.set(id, address);
    channel.postMessage({id, announce: address});
    const signal = event.signal;
    signal.addEventListener("abort", (abort) => {
      if (abort.isTrusted && signal.aborted) retract(id);
    }, {capture: true});
  }, {capture: true});
  navigation.addEventListener("currententrychange", (change) => {
    if (!change.isTrusted) return;
    const entry = navigation.currentEntry;
    for (const [id, address] of pending) {
      if (entry && address === entry.url) retract(id);
    }
  }, {capture: true});
})();)js";
constexpr const char* kNavigationFeature = "NavigationAPI";

// Turns on one of the engine's features by its identifier; false when it has none such.
bool enable_feature(WebKitSettings* settings, const char* identifier) {
  bool found = false;
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  return found;
}

std::string normalised(const std::string& address) {
  auto parsed = url::parse(address);
  return parsed ? parsed->href() : address;
}

std::string scheme_of(const std::string& address) {
  auto parsed = url::parse(address);
  return parsed ? std::string(parsed->scheme()) : std::string();
}

// A text property of a script's message; empty when it has none.
std::string string_property(JSCValue* object, const char* name) {
  std::string text;
  JSCValue* property = jsc_value_object_get_property(object, name);
  if (property && jsc_value_is_string(property)) {
    gchar* chars = jsc_value_to_string(property);
    if (chars) text = chars;
    g_free(chars);
  }
  if (property) g_object_unref(property);
  return text;
}

std::string request_address(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Serves the embedded assets under the local scheme, each response with its own policy.
void serve_local_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto parsed = url::parse(uri ? uri : "");
  std::optional<AssetResponse> asset;
  if (parsed && parsed->hostname() == backend->local_asset_host() && backend->host()) {
    asset = backend->host()->serve_asset(parsed->pathname_view());
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!asset->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The window's icon: the given image, and where the desktop's icon theme has the program's
// icon (an installed copy), that icon at the larger sizes.
void set_window_icon(GtkWindow* window, const ImageRef& image, const std::string& theme_name) {
  GList* icons = nullptr;
  const size_t stride = static_cast<size_t>(image.width) * 4;
  if (image.width > 0 && image.height > 0 && image.rgba.size() == stride * image.height) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    icons = g_list_append(icons, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                           static_cast<int>(image.width),
                                                           static_cast<int>(image.height), static_cast<int>(stride)));
    g_bytes_unref(bytes);
  }
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme && gtk_icon_theme_has_icon(theme, theme_name.c_str())) {
    for (const int size : {32, 48, 64, 128}) {
      if (static_cast<std::uint32_t>(size) <= image.width) continue;
      GdkPixbuf* themed =
          gtk_icon_theme_load_icon(theme, theme_name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
      if (themed) icons = g_list_append(icons, themed);
    }
  }
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

GdkRGBA rgba_of(Rgb colour) { return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0}; }

// The colour the window and its web view show until the page's first frame: the window's
// own background (drawn as soon as it maps) and the web view's (drawn until the web process
// has delivered a frame).
void set_background(GtkWidget* window, WebKitWebView* web_view, Rgb colour) {
  const GdkRGBA rgba = rgba_of(colour);
  webkit_web_view_set_background_color(web_view, &rgba);
  char css[64];
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", colour.red, colour.green,
                colour.blue);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

GtkWindowBackend::GtkWindowBackend(GtkBackend& backend, std::shared_ptr<WindowHost> host)
    : backend_(backend), host_(std::move(host)) {}

Result<std::shared_ptr<GtkWindowBackend>> GtkWindowBackend::create(GtkBackend& backend,
                                                                   const WindowAttributes& attributes,
                                                                   const std::string& address,
                                                                   std::shared_ptr<WindowHost> host) {
  auto window = std::make_shared<GtkWindowBackend>(backend, std::move(host));
  if (auto built = window->build(attributes, address); !built) return std::unexpected(built.error());
  return window;
}

Status GtkWindowBackend::build(const WindowAttributes& attributes, const std::string& address) {
  // The web view's data: storage, cache and cookies in the window's data folder.
  WebKitWebsiteDataManager* manager = nullptr;
  const std::string folder = attributes.data_directory.string();
  if (folder.empty()) {
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    manager = webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                              folder.c_str(), nullptr);
    const std::string cookies = (attributes.data_directory / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (auto trusted = trust_test_authority(context_); !trusted) return trusted;

  // The local scheme: a secure context, so that the start page may probe https.
  const std::string scheme = backend_.local_scheme();
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_local_asset, &backend_, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

  content_ = webkit_user_content_manager_new();
  if (!attributes.main_frame_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        attributes.main_frame_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  web_view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  // Windows are opened only by a user's click (the engine's default), and then only through
  // the new-window handler; the web view itself opens none.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without the Navigation API (an engine that lacks it) nothing is announced, and the top
  // document's navigations are decided at their response, as a frame's unknown ones are.
  if (enable_feature(settings, kNavigationFeature) &&
      webkit_user_content_manager_register_script_message_handler_in_world(content_, kNavigationChannel,
                                                                           kNavigationWorld)) {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(kNavigationScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kNavigationWorld, nullptr,
                                         nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    g_signal_connect(content_, kNavigationSignal, G_CALLBACK(on_top_navigation), this);
    navigation_script_ = true;
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(window(), attributes.title.c_str());
  set_window_icon(window(), attributes.icon, backend_.options_.program_name);
  gtk_window_set_default_size(window(), static_cast<gint>(std::lround(attributes.inner_size.width)),
                              static_cast<gint>(std::lround(attributes.inner_size.height)));
  if (attributes.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<gint>(std::lround(attributes.min_inner_size->width));
    geometry.min_height = static_cast<gint>(std::lround(attributes.min_inner_size->height));
    gtk_window_set_geometry_hints(window(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window(), attributes.resizable ? TRUE : FALSE);
  if (attributes.background) {
    background_ = attributes.background;
    set_background(window_, web_view_, *attributes.background);
  }
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(web_view_), TRUE, TRUE, 0);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  // Geometry read before the map completes is skipped (see report_geometry); read it again
  // once the window is on screen.
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* window = static_cast<GtkWindowBackend*>(self);
                     window->map_done_ = true;
                     window->geometry_changed();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), this);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(web_view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(web_view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "authenticate", G_CALLBACK(on_authenticate), this);
  // The content process is gone: the view keeps its last picture and runs nothing more.
  g_signal_connect(web_view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     auto* window = static_cast<GtkWindowBackend*>(self);
                     // What the dead document announced will never ask.
                     window->announced_.document_changed();
                     WindowEvent event;
                     event.kind = WindowEvent::Kind::ContentEnded;
                     event.content_end = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? ContentEnd::OutOfMemory
                                         : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? ContentEnd::Ended
                                                                                          : ContentEnd::Crashed;
                     window->report(event);
                   }),
                   this);

  gtk_widget_show_all(box_);
  if (attributes.visible) {
    // Mapped once the creation is done, so that the window manager first sees the window with
    // the placement applied at its creation (a position asked for before mapping is the
    // window's initial position; asked for later, it would move a window already placed).
    show_pending_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, show_created, new std::weak_ptr<GtkWindowBackend>(weak_from_this()),
                    [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowBackend>*>(data); });
  }
  webkit_web_view_load_uri(web_view_, address.c_str());
  return {};
}

GtkWindowBackend::~GtkWindowBackend() {
  menu_bar_.reset();
  if (!gone_ && window_) {
    disconnect_signals();
    gtk_widget_destroy(window_);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (context_) g_object_unref(context_);
}

void GtkWindowBackend::disconnect_signals() {
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (web_view_) g_signal_handlers_disconnect_by_data(web_view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
}

BackendHost* GtkWindowBackend::backend_host() const { return backend_.host(); }

void GtkWindowBackend::report(const WindowEvent& event) {
  if (gone_) return;
  auto keep = shared_from_this();
  host_->event(event);
}

Status GtkWindowBackend::show() {
  if (gone_) return fail(kGone);
  map_window();
  return {};
}

Status GtkWindowBackend::hide() {
  if (gone_) return fail(kGone);
  show_pending_ = false;
  // It comes back where it stood.
  if (auto position = outer_position(); position && mapped()) unmapped_position_ = *position;
  gtk_widget_hide(window_);
  return {};
}

Status GtkWindowBackend::unminimize() {
  if (gone_) return fail(kGone);
  gtk_window_deiconify(window());
  return {};
}

Status GtkWindowBackend::focus() {
  if (gone_) return fail(kGone);
  present();
  return {};
}

Result<bool> GtkWindowBackend::is_visible() {
  if (gone_) return fail(kGone);
  return show_pending_ || gtk_widget_get_visible(window_) == TRUE;
}

Result<bool> GtkWindowBackend::is_focused() {
  if (gone_) return fail(kGone);
  // While a global shortcut is held the X server has the keyboard grabbed and GTK hears that
  // the focus left; the shortcut's handler asks about the focus the user sees.
  if (x11_focus_within(gtk_widget_get_window(window_)).value_or(false)) return true;
  return gtk_window_is_active(window()) == TRUE || gtk_window_has_toplevel_focus(window()) == TRUE;
}

Result<Theme> GtkWindowBackend::theme() {
  if (gone_) return fail(kGone);
  return backend_.current_theme();
}

Status GtkWindowBackend::navigate(const std::string& address) {
  if (gone_) return fail(kGone);
  announced_.announce_own(normalised(address));  // the program's own navigation is the top document's
  webkit_web_view_load_uri(web_view_, address.c_str());
  return {};
}

Result<std::string> GtkWindowBackend::address() {
  if (gone_) return fail(kGone);
  const char* uri = webkit_web_view_get_uri(web_view_);
  if (!uri || !*uri) return fail("the web view has no address yet");
  return std::string(uri);
}

Status GtkWindowBackend::set_zoom(double factor) {
  if (gone_) return fail(kGone);
  if (!(factor > 0) || !std::isfinite(factor)) return fail("the zoom factor must be a positive number");
  webkit_web_view_set_zoom_level(web_view_, factor);
  return {};
}

Status GtkWindowBackend::set_menu(const Menu& menu) {
  if (gone_) return fail(kGone);
  menu_bar_.reset();
  menu_bar_ = std::make_unique<MenuBar>(*this, menu);
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_->widget(), FALSE, FALSE, 0);
  // Kept out of show_all, so that a hidden bar stays hidden.
  gtk_widget_set_no_show_all(menu_bar_->widget(), TRUE);
  gtk_widget_show_all(menu_bar_->widget());
  gtk_widget_set_visible(menu_bar_->widget(), menu_hidden_ ? FALSE : TRUE);
  return {};
}

Status GtkWindowBackend::hide_menu() {
  if (gone_) return fail(kGone);
  menu_hidden_ = true;
  if (menu_bar_) gtk_widget_hide(menu_bar_->widget());
  return {};
}

void GtkWindowBackend::close() {
  if (gone_) return;
  gtk_widget_destroy(window_);  // "destroy" tells the host
}

void GtkWindowBackend::toggle_fullscreen() {
  if (gone_) return;
  if (fullscreen_) {
    gtk_window_unfullscreen(window());
  } else {
    gtk_window_fullscreen(window());
  }
}

bool GtkWindowBackend::ask_host(const std::string& address) {
  auto keep = shared_from_this();
  const bool proceed = host_->navigation_requested(address);
  if (proceed) approved_ = address;
  return proceed;
}

bool GtkWindowBackend::decided_before_request(WebKitNavigationAction* action, const std::string& address) {
  // WebKitGTK does not say whether a navigation is the main frame's or a frame's. The top
  // document's own navigations are announced (by the top document's navigation script, or
  // by the program); these and local pages are decided now, before any request. The rest
  // are the frames' own and load as they are (a web address once the top document's
  // announcements so far are in, see decide_once_announced). A top-level navigation
  // that goes unannounced (one a frame starts, such as its link aimed at the top, or a
  // server's redirect) is still decided at its response, or when it fails before one.
  const std::string scheme = scheme_of(address);
  if (scheme == backend_.local_scheme()) return true;
  if (announced_.take(address)) return true;
  if (scheme == "http" || scheme == "https") return false;
  // Content-internal documents load as they are; a link a user clicked in a frame to what
  // no web view shows (mail, telephone) is handed on. A script's navigation there, without
  // a click, is announced by nobody: the engine refuses it, and where it was the top
  // document's the failure says so (see on_load_failed).
  if (scheme == "about" || scheme == "data" || scheme == "blob" || scheme == "javascript") return false;
  return webkit_navigation_action_is_user_gesture(action) ||
         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
}

void GtkWindowBackend::decide(WebKitPolicyDecision* decision, const std::string& address, bool now) {
  if (!now) {
    await_response(address);
    webkit_policy_decision_use(decision);
  } else if (ask_host(address)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
}

bool GtkWindowBackend::announcement_may_trail(const std::string& address) const {
  if (!navigation_script_) return false;
  const std::string scheme = scheme_of(address);
  return scheme == "http" || scheme == "https";
}

namespace {

struct HeldDecision {
  std::weak_ptr<GtkWindowBackend> window;
  WebKitPolicyDecision* decision;
  std::string address;
};

}  // namespace

void GtkWindowBackend::decide_once_announced(WebKitPolicyDecision* decision, const std::string& address) {
  // The announcement of a navigation that another one starts while the page's listeners
  // handle the first may come after its request for a decision. Everything the top
  // document has posted is in once a script of the program's has run there after it: only
  // then is an unannounced navigation taken for a frame's.
  auto* held = new HeldDecision{weak_from_this(), WEBKIT_POLICY_DECISION(g_object_ref(decision)), address};
  webkit_web_view_evaluate_javascript(
      web_view_, "0", -1, kNavigationWorld, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<HeldDecision*>(data);
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
          g_object_unref(value);
        }
        g_clear_error(&error);
        auto window = pending->window.lock();
        if (window && !window->gone_) {
          window->decide(pending->decision, pending->address, window->announced_.take(pending->address));
        } else {
          webkit_policy_decision_ignore(pending->decision);
        }
        g_object_unref(pending->decision);
        delete pending;
      },
      held);
}

void GtkWindowBackend::on_top_navigation(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* window = static_cast<GtkWindowBackend*>(self);
  JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
  if (window->gone_ || !value || !jsc_value_is_object(value)) return;
  const std::string id = string_property(value, "id");
  if (id.empty()) return;
  if (jsc_value_object_has_property(value, "retract")) {
    window->announced_.retract(id);
  } else if (std::string address = string_property(value, "announce"); !address.empty()) {
    window->announced_.announce_from_document(id, std::move(address));
  }
}

gboolean GtkWindowBackend::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) {
  auto* window = static_cast<GtkWindowBackend*>(self);
  // The user's own proxy may ask; a server asks only where the host says it may.
  if (webkit_authentication_request_is_for_proxy(request)) return FALSE;
  std::string address;
  if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request)) {
    gchar* text = webkit_security_origin_to_string(origin);
    if (text) address = std::string(text) + "/";
    g_free(text);
    webkit_security_origin_unref(origin);
  }
  auto keep = window->shared_from_this();
  if (!address.empty() && window->host_->credentials_requested(address)) return FALSE;  // the web view's dialog
  webkit_authentication_request_cancel(request);
  return TRUE;
}

gboolean GtkWindowBackend::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkWindowBackend*>(self);
  auto keep = window->shared_from_this();
  return window->host_->close_requested() ? FALSE : TRUE;
}

void GtkWindowBackend::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkWindowBackend*>(self);
  auto keep = window->shared_from_this();
  if (window->gone_) return;
  window->menu_bar_.reset();
  window->gone_ = true;
  window->disconnect_signals();
  window->window_ = nullptr;
  window->web_view_ = nullptr;
  window->box_ = nullptr;
  window->backend_.forget_window(window);
  window->host_->destroyed();
}

gboolean GtkWindowBackend::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  static_cast<GtkWindowBackend*>(self)->geometry_changed();
  return FALSE;
}

gboolean GtkWindowBackend::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkWindowBackend*>(self)->state_changed(event->new_window_state, event->changed_mask);
  return FALSE;
}

void GtkWindowBackend::on_active_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkWindowBackend*>(self);
  WindowEvent event;
  event.kind = WindowEvent::Kind::Focused;
  event.focused = gtk_window_is_active(window->window()) == TRUE;
  window->report(event);
}

gboolean GtkWindowBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<GtkWindowBackend*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string address = request_address(webkit_navigation_action_get_request(action));
      if (window->decided_before_request(action, address)) {
        window->decide(decision, address, true);
      } else if (window->announcement_may_trail(address)) {
        window->decide_once_announced(decision, address);
      } else {
        window->decide(decision, address, false);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string address = request_address(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      auto keep = window->shared_from_this();
      window->host_->new_window_requested(address);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const std::string address = request_address(webkit_response_policy_decision_get_request(response));
      std::erase(window->awaiting_response_, address);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      if (address == window->approved_) return FALSE;
      if (window->ask_host(address)) return FALSE;  // WebKit's own handling of the response
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* GtkWindowBackend::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* window = static_cast<GtkWindowBackend*>(self);
  auto keep = window->shared_from_this();
  window->host_->new_window_requested(request_address(webkit_navigation_action_get_request(action)));
  return nullptr;  // no window is created
}

void GtkWindowBackend::await_response(const std::string& address) {
  // Subframes' loads come here too and most are never heard of again; the list stays short.
  constexpr size_t kKept = 32;
  std::erase(awaiting_response_, address);
  if (awaiting_response_.size() >= kKept) awaiting_response_.erase(awaiting_response_.begin());
  awaiting_response_.push_back(address);
}

void GtkWindowBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkWindowBackend*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Emitted for the main frame only: what the old document announced asks no more.
  window->announced_.document_changed();
  if (!window->background_) return;
  // The window's colour belongs to the program's own pages. Any other page is drawn as a
  // browser draws it: where it gives no background of its own, on white.
  const char* uri = webkit_web_view_get_uri(view);
  const bool own = uri && std::string_view(uri).starts_with(window->backend_.local_asset_origin() + "/");
  const GdkRGBA rgba = own ? rgba_of(*window->background_) : GdkRGBA{1.0, 1.0, 1.0, 1.0};
  webkit_web_view_set_background_color(view, &rgba);
}

gboolean GtkWindowBackend::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                          gpointer self) {
  auto* window = static_cast<GtkWindowBackend*>(self);
  // Emitted for the main frame only. A load stopped by a decision or by another navigation
  // was decided already. An address the engine cannot show (mail, telephone: a script's,
  // let through because nothing told it from a frame's) has now shown itself as the top
  // document's: it is decided as a click on it would be, and the page stays.
  if (!failing_uri || !error) return FALSE;
  const bool cannot_show = g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI);
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      (error->domain == WEBKIT_POLICY_ERROR && !cannot_show)) {
    return FALSE;
  }
  const std::string address = failing_uri;
  auto waiting = std::ranges::find(window->awaiting_response_, address);
  if (waiting != window->awaiting_response_.end()) {
    window->awaiting_response_.erase(waiting);
  } else if (!cannot_show) {
    return FALSE;
  }
  // It failed before a response could be decided (no such host, a refused connection, a
  // certificate error): decide it now. An address that belongs outside goes out, and the
  // window keeps the page it showed instead of an error page.
  if (window->ask_host(address)) return FALSE;  // the web view's own error page
  return TRUE;
}

gboolean GtkWindowBackend::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Remote content gets no device, location or notification access.
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace murvane_desktop::gtk
