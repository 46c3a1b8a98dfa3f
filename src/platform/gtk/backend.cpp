/*
 * Implements the GTK desktop backend, with the GLib main loop serving as the user-interface
 * thread. Any thread can queue work through post into a mutex-guarded queue, and a single idle
 * callback at a time drains it. attach sets the host that windows, trays and shortcuts require.
 * run returns the code from the first request_exit once the loop quits, and after that posts and
 * exit requests are refused. Windows are tracked only weakly, so that a change in GTK's theme
 * settings reaches each live window as a ThemeChanged event, and dialogs deliver their one answer
 * through a heap record freed together with the response handler.
 */
#include "platform/gtk/backend.h"

#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/clock.h"
#include "core/log.h"
#include "platform/gtk/global_shortcut.h"
#include "platform/gtk/runtime_folder.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/window.h"
#include "url/url.h"

namespace murvane_desktop::gtk {
namespace {

// True when the theme name ends in "-dark" in any letter case, e.g. "Adwaita-Dark"; a null name
// gives false.
bool ends_with_dark(const char* name) {
  if (!name) return false;
  std::string text(name);
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.ends_with("-dark");
}

// Accepts only a non-empty absolute path; `what` names the folder in the error, e.g. "the data
// folder is not known".
Result<std::filesystem::path> absolute_folder(const char* folder, const char* what) {
  if (!folder || !*folder) return fail(std::string("the ") + what + " folder is not known");
  std::filesystem::path path(folder);
  if (!path.is_absolute()) return fail(std::string("the ") + what + " folder is not an absolute path: " + folder);
  return path;
}

// The dialog's answer, handed over once.
struct DialogAnswer {
  // Emptied by the first response, so that the answer is called at most once.
  std::function<void(bool)> answer;
};

// Positive response ids, kept apart from GTK's predefined responses, which are negative; closing
// the dialog from its window frame therefore answers false.
constexpr gint kFirstButton = 1;
constexpr gint kSecondButton = 2;

// The callback is moved out before the dialog is destroyed, because destroying it releases the
// response handler and with it frees this DialogAnswer through free_dialog_answer.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<DialogAnswer*>(data);
  auto answer = std::move(state->answer);
  state->answer = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answer) answer(response == kFirstButton);
}

// Destroy notify of the response handler, so the record lives as long as the connection does.
void free_dialog_answer(gpointer data, GClosure*) { delete static_cast<DialogAnswer*>(data); }

}  // namespace

// is_main_thread compares against the thread that constructed the backend, not against the thread
// that later calls run.
GtkBackend::GtkBackend(Options options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
  // Removes the theme-setting handlers that attach connected with this object as their data, so no
  // notify reaches a destroyed backend.
  if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
  if (loop_) g_main_loop_unref(loop_);
}

// ---- the user-interface thread ----

bool GtkBackend::post(std::function<void()> fn) {
  // Only one idle source is scheduled per batch; drain_queue clears the flag, so a post made
  // during a drain schedules the next batch.
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(fn));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain_queue, this, nullptr);
  }
  return true;
}

// Takes the whole queue under the lock and runs it with the lock released, so a queued function
// can post again without deadlocking; its posts run in a later idle call.
gboolean GtkBackend::drain_queue(gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(backend->mutex_);
    work.swap(backend->queue_);
    backend->drain_scheduled_ = false;
  }
  for (auto& fn : work) fn();
  return G_SOURCE_REMOVE;
}

bool GtkBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Sets host_, which window, tray and shortcut creation check; on failure the DISPLAY value is
// quoted, empty when it is unset.
Status GtkBackend::attach(BackendHost& host) {
  g_set_prgname(options_.program_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("the display could not be opened (DISPLAY=") + (display ? display : "") + ")");
  }
  host_ = &host;
  gtk_window_set_default_icon_name(options_.program_name.c_str());
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // Unary plus turns the captureless lambda into a plain function pointer usable as a GLib
    // callback; both settings lead to the same recheck.
    auto changed = +[](GObject*, GParamSpec*, gpointer self) { static_cast<GtkBackend*>(self)->theme_setting_changed(); };
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), this);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(changed), this);
  }
  // Starting value, so that the first notify reports only a real change.
  theme_ = current_theme();
  loop_ = g_main_loop_new(nullptr, FALSE);
  return {};
}

// If on_start already called request_exit, the loop is never entered; otherwise the quit idle
// source added by request_exit ends it.
int GtkBackend::run(std::function<void()> on_start) {
  if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
  if (on_start) on_start();
  bool skip = false;
  {
    std::lock_guard lock(mutex_);
    skip = exit_requested_;
  }
  if (!skip) g_main_loop_run(loop_);
  // Functions still queued are moved out and destroyed when run returns, outside the lock and
  // without being called; ended_ makes later post and request_exit calls return false.
  std::vector<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(queue_);
    code = exit_code_;
  }
  return code;
}

gboolean GtkBackend::quit_loop(gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  if (backend->loop_) g_main_loop_quit(backend->loop_);
  return G_SOURCE_REMOVE;
}

// The first requested code wins: request_exit(3) followed by request_exit(0) still makes run
// return 3; the quit runs at high priority, ahead of ready default-priority work.
bool GtkBackend::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    if (!exit_requested_) exit_code_ = code;
    exit_requested_ = true;
  }
  // Runs once the loop is running, whichever thread asked and whenever.
  g_idle_add_full(G_PRIORITY_HIGH, &GtkBackend::quit_loop, this, nullptr);
  return true;
}

void GtkBackend::restart() {
  // The same arguments, the program file as it is now on disk (an update may have replaced
  // the one this process was started from).
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  // /proc/self/cmdline holds the arguments separated and ended by NUL bytes: "app\0--x\0" splits
  // into "app" and "--x", and the trailing NUL adds no empty argument.
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    arguments.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  std::error_code ec;
  // The kernel appends " (deleted)" to this link when the file was replaced or removed; the suffix
  // is cut so that the file now at that path runs, and /proc/self/exe is the fallback when no such
  // file exists.
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string file = program.string();
  if (const std::string deleted = " (deleted)"; file.ends_with(deleted)) file.resize(file.size() - deleted.size());
  if (ec || file.empty() || !std::filesystem::exists(file)) file = "/proc/self/exe";
  // argv[0] stays as the process was started with; the file path is used only when cmdline was
  // empty.
  if (arguments.empty()) arguments.push_back(file);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Nothing of this process (display connection, web processes' sockets) is handed on.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  execv(file.c_str(), argv.data());
  // Reached only when execv failed, since a successful execv does not return.
  fatal(std::string("the program could not be restarted: ") + std::strerror(errno));
}

// ---- places and peers ----

Result<std::filesystem::path> GtkBackend::config_home() {
  // GLib gives XDG_CONFIG_HOME, or its default under the home folder.
  return absolute_folder(g_get_user_config_dir(), "configuration");
}

Result<std::filesystem::path> GtkBackend::data_home() { return absolute_folder(g_get_user_data_dir(), "data"); }

// XDG_SESSION_ID, else the display. Found as the launcher finds it, so that both try the
// same lock.
Result<std::string> GtkBackend::session_key() { return user_session_key(); }

Result<std::filesystem::path> GtkBackend::runtime_dir() {
  // XDG_RUNTIME_DIR: per user, owner-only, gone at the last log-out. Found as the launcher
  // finds it, so that both try the same lock.
  return user_runtime_folder();
}

Status GtkBackend::open_in_browser(const std::string& address) {
  GError* error = nullptr;
  // The desktop's default handler for the address's scheme opens it; GLib's message is used in the
  // error when there is one.
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no program handles this address";
    g_clear_error(&error);
    return fail("the address could not be opened: " + message);
  }
  return {};
}

std::string GtkBackend::local_asset_origin() const { return options_.local_scheme + "://" + options_.local_host; }

std::string GtkBackend::local_scheme() const { return options_.local_scheme; }

// ---- windows ----

Result<std::shared_ptr<WindowBackend>> GtkBackend::create_window(const WindowAttributes& attributes,
                                                                 std::shared_ptr<WindowHost> host) {
  if (!host_) return fail("the desktop is not attached");
  std::string address = attributes.address;
  if (!url::parse(address)) {
    auto base = url::parse(local_asset_origin() + "/");
    auto joined = base ? url::parse(address, &*base) : std::nullopt;
    if (!joined) return fail("the window's address does not parse: " + address);
    address = joined->href();
  }
  auto window = GtkWindowBackend::create(*this, attributes, address, std::move(host));
  if (!window) return std::unexpected(window.error());
  // Only a weak reference is kept: the caller's shared pointer decides the window's life, and
  // forget_window drops the entry.
  windows_.push_back(*window);
  return std::shared_ptr<WindowBackend>(*window);
}

void GtkBackend::forget_window(GtkWindowBackend* window) {
  // Also drops entries whose window has already gone.
  std::erase_if(windows_, [window](const std::weak_ptr<GtkWindowBackend>& weak) {
    auto alive = weak.lock();
    return !alive || alive.get() == window;
  });
}

// Dark when GTK prefers a dark theme or the theme name ends in "-dark"; Light when there are no
// settings.
Theme GtkBackend::current_theme() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return Theme::Light;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const bool dark = prefer_dark == TRUE || ends_with_dark(name);
  g_free(name);
  return dark ? Theme::Dark : Theme::Light;
}

void GtkBackend::theme_setting_changed() {
  const Theme now = current_theme();
  if (now == theme_) return;
  theme_ = now;
  WindowEvent event;
  event.kind = WindowEvent::Kind::ThemeChanged;
  event.theme = now;
  // Iterates a copy, because a window's report may lead to forget_window, which erases from
  // windows_.
  auto windows = windows_;
  for (auto& weak : windows) {
    if (auto window = weak.lock()) window->report(event);
  }
}

// ---- tray and global shortcut ----

Result<std::shared_ptr<TrayBackend>> GtkBackend::create_tray(const TrayIconSpec& spec) {
  if (!host_) return fail("the desktop is not attached");
  // The tray's name joins the program name and the tray id, e.g. "murvane-main" for the id "main".
  auto tray = StatusNotifierTray::create(spec, *host_, options_.program_name + "-" + spec.id);
  if (!tray) return std::unexpected(tray.error());
  return std::shared_ptr<TrayBackend>(*tray);
}

Status GtkBackend::add_shortcut_service() {
  if (!host_) return fail("the desktop is not attached");
  // A second call keeps the service already running.
  if (shortcuts_) return {};
  auto service = X11GlobalShortcuts::start(*host_);
  if (!service) return std::unexpected(service.error());
  shortcuts_ = std::move(*service);
  return {};
}

Status GtkBackend::register_shortcut(const Shortcut& shortcut) {
  // Shortcuts can be registered only after add_shortcut_service succeeded.
  if (!shortcuts_) return fail("the global-shortcut service is not running");
  return shortcuts_->register_shortcut(shortcut);
}

// ---- dialogs ----

void GtkBackend::show_dialog(const DialogRequest& request, std::function<void(bool)> answer) {
  // Warning and Error replace the Info defaults, and the GTK message type and the icon name change
  // together.
  GtkMessageType type = GTK_MESSAGE_INFO;
  const char* icon_name = "dialog-information";
  if (request.icon == DialogIcon::Warning) {
    type = GTK_MESSAGE_WARNING;
    icon_name = "dialog-warning";
  }
  if (request.icon == DialogIcon::Error) {
    type = GTK_MESSAGE_ERROR;
    icon_name = "dialog-error";
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), type, GTK_BUTTONS_NONE, "%s", request.text.c_str());
  // The message type alone draws no icon in this GTK; the kind's standard icon is set on
  // the dialog, where the message dialog lays it out beside the text.
  GtkWidget* image = gtk_image_new_from_icon_name(icon_name, GTK_ICON_SIZE_DIALOG);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(image);
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  // The affirmative button sits last, where this desktop puts it, and answers Enter.
  if (request.second_button) gtk_dialog_add_button(GTK_DIALOG(dialog), request.second_button->c_str(), kSecondButton);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.first_button.c_str(), kFirstButton);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButton);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The handler takes ownership of the answer, and free_dialog_answer deletes the record when the
  // handler is released with the dialog.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response), new DialogAnswer{std::move(answer)},
                        free_dialog_answer, static_cast<GConnectFlags>(0));
  // Returns at once; the answer comes later on this thread from the response signal.
  gtk_window_present(GTK_WINDOW(dialog));
}

Clock& GtkBackend::clock() { return system_clock(); }

}  // namespace murvane_desktop::gtk
