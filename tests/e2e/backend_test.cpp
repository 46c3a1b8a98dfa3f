// The GTK backend in this process, on a private X server with a private message bus: the
// user-interface thread, the window and web view, the menu bar and its key combinations, the
// theme, dialogs, the tray icon as the desktop's tray host sees it, the global shortcut.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/gtk/backend.h"
#include "platform/gtk/menu_bar.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/window.h"
#include "support.h"
#include "tray_host.h"

namespace murvane_desktop {
// Readable failure messages.
void PrintTo(ShortcutState state, std::ostream* out) { *out << (state == ShortcutState::Pressed ? "Pressed" : "Released"); }
}  // namespace murvane_desktop

namespace murvane_e2e {

// The X window of a GDK window (kept apart: X11's macros clash with these headers).
unsigned long x_window_of(GdkWindow* window);

namespace {

using namespace murvane_desktop;

// One X server and one session bus for the whole test program, started before GTK opens
// the display.
class XEnvironment : public ::testing::Environment {
 public:
  // Everything here must run before GTK opens the display, which is why it sits in a global
  // environment and not in a fixture; the X server and the bus keep their files in this object's
  // scratch folder.
  void SetUp() override {
    auto server = XServer::start(folder_.path());
    ASSERT_TRUE(server) << "Xvfb did not start";
    server_ = std::move(*server);
    auto bus = SessionBus::start(folder_.path());
    ASSERT_TRUE(bus) << "dbus-daemon did not start";
    bus_ = std::move(*bus);
    // The last argument, 1, overwrites any value inherited from the shell, so nothing reaches a
    // real desktop.
    setenv("DISPLAY", server_.display().c_str(), 1);
    // Forcing the X11 backend is what lets x_window_of and xdotool address this program's windows.
    setenv("GDK_BACKEND", "x11", 1);
    // Keeps GTK from connecting to the accessibility bus, which the private session does not
    // provide.
    setenv("NO_AT_BRIDGE", "1", 1);
    // Code in this process that uses the session bus, including the tray, connects to the private
    // daemon through this variable.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  const std::string& display() const { return server_.display(); }
  const std::string& bus_address() const { return bus_.address(); }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  ScratchFolder folder_;
  XServer server_;
  SessionBus bus_;
};
// googletest takes ownership of the environment and calls SetUp before any test; the pointer is
// kept so helpers can read the display and bus address.
XEnvironment* const x_environment = static_cast<XEnvironment*>(::testing::AddGlobalTestEnvironment(new XEnvironment));

class FakeHost final : public BackendHost {
 public:
  // Plays the program's part: a check item is flipped here, so the model's checked state changes
  // only because the host chose to flip it, then the id is recorded.
  void menu_item_chosen(const MenuItem& item) override {
    item.flip_if_check();
    chosen.push_back(item.id());
  }
  void tray_event(const std::string& id, const TrayEvent& event) override { tray_events.emplace_back(id, event); }
  void shortcut_event(const Shortcut& shortcut, ShortcutState state) override {
    shortcut_events.emplace_back(shortcut, state);
    // on_shortcut lets a test act at the moment of the event, while the window's state is still
    // what it was at the press.
    if (on_shortcut) on_shortcut(state);
  }
  // Serves only /index.html; its script copies window.__early__ into the title, so the title shows
  // whether the window's start-up script ran before the page's own script. The policy allows
  // inline scripts and nothing else.
  std::optional<AssetResponse> serve_asset(std::string_view path) override {
    if (path != "/index.html") return std::nullopt;
    return AssetResponse{"<!doctype html><title>start</title><script>document.title = String(window.__early__);</script>",
                         "text/html", "default-src 'none'; script-src 'unsafe-inline'"};
  }
  std::vector<std::string> chosen;
  std::vector<std::pair<std::string, TrayEvent>> tray_events;
  std::vector<std::pair<Shortcut, ShortcutState>> shortcut_events;
  std::function<void(ShortcutState)> on_shortcut;
};

class FakeWindowHost final : public WindowHost {
 public:
  // Every navigation and credentials challenge is recorded and allowed.
  bool navigation_requested(const std::string& address) override {
    navigations.push_back(address);
    return true;
  }
  void new_window_requested(const std::string& address) override { new_windows.push_back(address); }
  bool credentials_requested(const std::string& address) override {
    challenges.push_back(address);
    return true;
  }
  // Closing is refused unless a test sets allow_close; destroyed() records that the window is
  // really gone.
  bool close_requested() override { return allow_close; }
  void event(const WindowEvent& event) override { events.push_back(event); }
  void destroyed() override { gone = true; }

  bool allow_close = false;
  bool gone = false;
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  std::vector<std::string> challenges;
  std::vector<WindowEvent> events;
};

// Lets the main loop run until `ready` holds (at most `limit`).
bool pump_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  // Each attempt first dispatches every pending main-loop event without blocking (the loop stops
  // when an iteration dispatches nothing), then asks ready; eventually repeats this until ready
  // holds or limit passes.
  return eventually(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return ready();
      },
      limit);
}

// Runs a program (xdotool) while the main loop keeps running.
int run_pumping(const std::vector<std::string>& argv) {
  ScratchFolder folder;
  // The child gets only PATH and the private display.
  std::map<std::string, std::string> environment{{"PATH", std::getenv("PATH")}, {"DISPLAY", x_environment->display()}};
  auto process = Process::start(argv, environment, folder.path() / "out", folder.path() / "err");
  if (!process) return -1;
  // The main loop must keep running meanwhile: commands such as windowfocus --sync wait for the
  // window to react, which it can only do through this process's loop.
  pump_until([&] { return !process->running(); });
  auto status = process->wait_for(0ms);
  // Any start failure, signal or abnormal end is reported as -1; otherwise the exit code.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Runs `fn` (a tray host's call into this process) on a thread of its own while the main
// loop keeps running, so that the tray can answer it; its result.
template <class F>
auto pumping(F fn) -> decltype(fn()) {
  std::atomic<bool> done{false};
  // An optional, because the call's result type need not be default-constructible; it is filled on
  // the worker thread.
  std::optional<decltype(fn())> result;
  // The call blocks its thread until the reply arrives, and the reply comes from the tray running
  // on this thread's main loop; making the call here without pumping would never return.
  std::thread worker([&] {
    result.emplace(fn());
    done = true;
  });
  pump_until([&] { return done.load(); }, 30s);
  // The worker is joined before the result is read, so the write made on the other thread is
  // complete.
  worker.join();
  return std::move(*result);
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new backend per test, attached to this fixture's FakeHost, which outlives it within the
    // fixture.
    backend_ = std::make_shared<gtk::GtkBackend>();
    ASSERT_TRUE(backend_->attach(host_));
  }

  // Builds the window the tests share: a relative address served by FakeHost, an early script
  // whose effect shows in the title, and web data kept in the fixture's scratch folder. Returns
  // null after recording a failure when creation fails.
  std::shared_ptr<gtk::GtkWindowBackend> open_window(bool visible = true) {
    WindowAttributes attributes;
    attributes.label = "main";
    attributes.address = "index.html";
    attributes.title = "Backend test";
    attributes.inner_size = {640, 480};
    attributes.min_inner_size = LogicalSize{320, 240};
    attributes.visible = visible;
    attributes.main_frame_script = "window.__early__ = 'set before the page';";
    attributes.data_directory = data_.path() / "web";
    auto created = backend_->create_window(attributes, window_host_);
    EXPECT_TRUE(created) << (created ? "" : created.error().message);
    if (!created) return nullptr;
    return std::static_pointer_cast<gtk::GtkWindowBackend>(*created);
  }

  unsigned long xid(const std::shared_ptr<gtk::GtkWindowBackend>& window) {
    return x_window_of(gtk_widget_get_window(GTK_WIDGET(window->window())));
  }

  ScratchFolder data_;
  FakeHost host_;
  std::shared_ptr<FakeWindowHost> window_host_ = std::make_shared<FakeWindowHost>();
  std::shared_ptr<gtk::GtkBackend> backend_;
};

TEST_F(BackendTest, PostedWorkRunsOnTheMainThreadAndExitEndsTheLoop) {
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> ran_on_main{false};
  std::thread poster;
  // The start callback runs on the main thread inside run; the thread it starts posts work back,
  // which must run on the main thread and end the loop with code 7, the value run returns.
  const int code = backend_->run([&] {
    poster = std::thread([&] {
      EXPECT_FALSE(backend_->is_main_thread());
      backend_->post([&] {
        ran_on_main = std::this_thread::get_id() == main_id && backend_->is_main_thread();
        backend_->request_exit(7);
      });
    });
  });
  // The poster thread is joined only after run has returned.
  poster.join();
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(ran_on_main);
  // Once the loop has ended, both post and request_exit refuse.
  EXPECT_FALSE(backend_->post([] {})) << "work was accepted after the loop ended";
  EXPECT_FALSE(backend_->request_exit(1));
}

TEST_F(BackendTest, AnExitAskedForDuringStartEndsTheLoopAtOnce) {
  // An exit asked for inside the start callback ends run before the loop waits for anything,
  // returning 3.
  EXPECT_EQ(backend_->run([&] { backend_->request_exit(3); }), 3);
}

TEST_F(BackendTest, TheWindowOpensTheLocalPageWithTheStartupScriptFirst) {
  auto window = open_window();
  ASSERT_TRUE(window);
  // The relative address index.html is resolved against the local asset origin checked below.
  EXPECT_EQ(window->address().value_or(""), "murvane://murvane.localhost/index.html");
  ASSERT_TRUE(pump_until([&] {
    const char* title = webkit_web_view_get_title(window->web_view());
    return title && std::string(title) == "set before the page";
  })) << "the start-up script did not run before the page's script";
  EXPECT_EQ(window_host_->navigations.front(), "murvane://murvane.localhost/index.html");
  EXPECT_EQ(backend_->local_asset_origin(), "murvane://murvane.localhost");
  EXPECT_EQ(gtk_window_get_title(window->window()), std::string("Backend test"));

  ASSERT_TRUE(window->set_zoom(1.5));
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(window->web_view()), 1.5);
  // A zoom of 0 is refused; the level stays at 1.5.
  EXPECT_FALSE(window->set_zoom(0));

  ASSERT_TRUE(window->hide());
  EXPECT_FALSE(window->is_visible().value_or(true));
  ASSERT_TRUE(window->show());
  EXPECT_TRUE(window->is_visible().value_or(false));
}

TEST_F(BackendTest, AllowedCloseDestroysTheWindowAndLaterCallsFail) {
  auto window = open_window();
  ASSERT_TRUE(window);
  // Waits for the window to be mapped, so that it has an X window the close request can reach.
  pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->window())); });
  window_host_->allow_close = true;
  // The close goes through X like a user's close; since the host now allows it, the window is
  // destroyed and calls on it fail.
  ASSERT_TRUE(request_close(x_environment->display(), xid(window)));
  ASSERT_TRUE(pump_until([&] { return window_host_->gone; }));
  EXPECT_FALSE(window->show());
  EXPECT_FALSE(window->address());
}

struct MenuSetup {
  MenuItem new_chat;
  MenuItem zoom_in;
  MenuItem automatic;
  MenuItem inside_disabled;
  Menu menu;
};

// '&' marks the mnemonic letter. The "Off" submenu is disabled while its item, bound to Ctrl+D, is
// enabled, so the tests can check that a disabled parent blocks its item's key. The items are
// returned so tests can change the model.
MenuSetup make_menu(const std::shared_ptr<gtk::GtkBackend>& backend) {
  MenuFactory factory(backend);
  MenuItem new_chat = *factory.new_menu_item("new_chat", "&New Chat", true, "CmdOrCtrl+N");
  MenuItem zoom_in = *factory.new_menu_item("zoom_in", "Zoom In", true, "CmdOrCtrl+Plus");
  MenuItem automatic = *factory.new_check_menu_item("auto", "Install updates automatically", true, false);
  MenuItem inside_disabled = *factory.new_menu_item("hidden_command", "Hidden", true, "CmdOrCtrl+D");
  auto file = *factory.new_submenu("&File", {new_chat, *factory.new_predefined_item(PredefinedKind::Separator),
                                             automatic, *factory.new_predefined_item(PredefinedKind::Copy)},
                                   true);
  auto view = *factory.new_submenu("&View", {zoom_in}, true);
  auto off = *factory.new_submenu("Off", {inside_disabled}, false);
  return MenuSetup{new_chat, zoom_in, automatic, inside_disabled, *factory.new_menu({file, view, off})};
}

TEST_F(BackendTest, KeyCombinationsActWhileTheMenuBarIsHidden) {
  auto window = open_window();
  ASSERT_TRUE(window);
  auto setup = make_menu(backend_);
  ASSERT_TRUE(window->set_menu(setup.menu));
  // The bar is hidden but its key combinations must still act.
  ASSERT_TRUE(window->hide_menu());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->window())); }));

  const std::string id = std::to_string(xid(window));
  ASSERT_EQ(run_pumping({"xdotool", "windowfocus", "--sync", id}), 0);
  // Ctrl+Plus and Ctrl+Equal are both expected to choose zoom_in, and Ctrl+D must choose nothing
  // because its submenu is disabled.
  ASSERT_EQ(run_pumping({"xdotool", "key", "--delay", "50", "ctrl+n", "ctrl+plus", "ctrl+equal", "ctrl+d"}), 0);
  ASSERT_TRUE(pump_until([&] { return host_.chosen.size() >= 3; }));
  // Waits 300 ms more so a late fourth choice, such as the disabled item acting, would be caught
  // by the comparison below.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(host_.chosen, (std::vector<std::string>{"new_chat", "zoom_in", "zoom_in"}))
      << "an item of a disabled submenu acted, or a key combination did not";

  // The bar is out of sight.
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window->window()))));
  bool bar_visible = false;
  for (GList* node = children; node; node = node->next) {
    if (GTK_IS_MENU_BAR(node->data)) bar_visible = gtk_widget_get_visible(GTK_WIDGET(node->data));
  }
  g_list_free(children);
  EXPECT_FALSE(bar_visible);
}

TEST_F(BackendTest, CheckItemsAndTextsFollowTheModel) {
  auto window = open_window();
  ASSERT_TRUE(window);
  auto setup = make_menu(backend_);
  ASSERT_TRUE(window->set_menu(setup.menu));

  // Find the widgets by their labels.
  GtkWidget* bar = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window->window()))));
  for (GList* node = children; node; node = node->next) {
    if (GTK_IS_MENU_BAR(node->data)) bar = GTK_WIDGET(node->data);
  }
  g_list_free(children);
  ASSERT_TRUE(bar);
  GList* top = gtk_container_get_children(GTK_CONTAINER(bar));
  ASSERT_EQ(g_list_length(top), 3u);
  // The '&' of "&File" becomes GTK's underscore mnemonic.
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(top->data)), "_File");
  GtkWidget* file_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
  // The third top-level entry, the disabled "Off" submenu, must be insensitive.
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(g_list_nth_data(top, 2))));
  g_list_free(top);
  GList* items = gtk_container_get_children(GTK_CONTAINER(file_menu));
  ASSERT_EQ(g_list_length(items), 4u);
  auto* new_chat = GTK_MENU_ITEM(g_list_nth_data(items, 0));
  // Index 2 is the check item; index 1 is the separator.
  auto* automatic = GTK_CHECK_MENU_ITEM(g_list_nth_data(items, 2));
  auto* copy = GTK_MENU_ITEM(g_list_nth_data(items, 3));
  g_list_free(items);
  EXPECT_STREQ(gtk_menu_item_get_label(new_chat), "_New Chat");
  EXPECT_STREQ(gtk_menu_item_get_label(copy), "_Copy");

  // A click: the check item flips once and says so.
  gtk_menu_item_activate(GTK_MENU_ITEM(automatic));
  EXPECT_EQ(host_.chosen, std::vector<std::string>{"auto"});
  EXPECT_TRUE(setup.automatic.is_checked().value_or(false));
  EXPECT_TRUE(gtk_check_menu_item_get_active(automatic));

  // The program changes the model; the widgets follow without a choice being reported.
  ASSERT_TRUE(setup.automatic.set_checked(false));
  EXPECT_FALSE(gtk_check_menu_item_get_active(automatic));
  ASSERT_TRUE(setup.new_chat.set_text("Fresh Chat"));
  EXPECT_STREQ(gtk_menu_item_get_label(new_chat), "Fresh Chat");
  // Changes made by the program are not reported as choices, so the one recorded choice is still
  // the click.
  EXPECT_EQ(host_.chosen.size(), 1u);
}

TEST_F(BackendTest, ThemeChangesAreReportedOnce) {
  auto window = open_window();
  ASSERT_TRUE(window);
  GtkSettings* settings = gtk_settings_get_default();
  // Starts from a light theme and clears any events that setting caused, so only the changes below
  // are counted.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita", nullptr);
  window_host_->events.clear();
  ASSERT_EQ(window->theme().value_or(Theme::Dark), Theme::Light);

  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_EQ(window->theme().value_or(Theme::Light), Theme::Dark);
  g_object_set(settings, "gtk-theme-name", "Adwaita-dark", nullptr);  // still dark: no new event
  // Dark is decided by either the prefer-dark setting or a theme name ending in -dark; with the
  // name still Adwaita-dark the result stays dark, so neither this change nor the previous one is
  // reported.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);  // the theme's name keeps it dark
  g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
  std::vector<Theme> reported;
  for (const auto& event : window_host_->events) {
    if (event.kind == WindowEvent::Kind::ThemeChanged) reported.push_back(event.theme);
  }
  EXPECT_EQ(reported, (std::vector<Theme>{Theme::Dark, Theme::Light}));
}

// Collects button labels depth-first; a labelled button ends the descent, and widgets that are not
// containers have nothing to walk.
void collect_buttons(GtkWidget* widget, std::vector<std::string>& labels) {
  if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget))) {
    labels.emplace_back(gtk_button_get_label(GTK_BUTTON(widget)));
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* node = children; node; node = node->next) collect_buttons(GTK_WIDGET(node->data), labels);
  g_list_free(children);
}

// Looks through every toplevel window for message dialogs with this exact title and returns their
// button labels in widget order.
std::vector<std::string> dialog_buttons(const std::string& title) {
  std::vector<std::string> labels;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* node = toplevels; node; node = node->next) {
    if (!GTK_IS_MESSAGE_DIALOG(node->data) || title != gtk_window_get_title(GTK_WINDOW(node->data))) continue;
    collect_buttons(GTK_WIDGET(node->data), labels);
  }
  g_list_free(toplevels);
  return labels;
}

TEST_F(BackendTest, DialogsAnswerTheirButtonsAndClosingMeansNo) {
  std::optional<bool> closed_answer;
  DialogRequest question{"Murvane 9.9.9 is available", "Download and install the update now?", DialogIcon::Info,
                         "Update", std::string("Not now")};
  backend_->show_dialog(question, [&](bool yes) { closed_answer = yes; });
  std::vector<XWindow> shown;
  ASSERT_TRUE(pump_until([&] {
    shown = find_windows(x_environment->display(), question.title);
    return !shown.empty() && shown[0].mapped;
  })) << "the dialog did not appear";
  // The negative button comes before the affirmative one.
  EXPECT_EQ(dialog_buttons(question.title), (std::vector<std::string>{"Not now", "Update"}));
  // Closing the dialog through the window rather than a button must answer no.
  ASSERT_TRUE(request_close(x_environment->display(), shown[0].id));
  ASSERT_TRUE(pump_until([&] { return closed_answer.has_value(); }));
  EXPECT_FALSE(*closed_answer);

  std::optional<bool> enter_answer;
  backend_->show_dialog(question, [&](bool yes) { enter_answer = yes; });
  ASSERT_TRUE(pump_until([&] {
    shown = find_windows(x_environment->display(), question.title);
    return !shown.empty() && shown[0].mapped;
  }));
  // Enter must activate the affirmative button, so it answers yes.
  ASSERT_EQ(run_pumping({"xdotool", "windowfocus", "--sync", std::to_string(shown[0].id), "key", "Return"}), 0);
  ASSERT_TRUE(pump_until([&] { return enter_answer.has_value(); }));
  EXPECT_TRUE(*enter_answer) << "Enter did not choose the affirmative button";

  // With no negative text, the dialog has a single button.
  DialogRequest message{"Murvane is up to date", "You have the latest version, 0.2.0.", DialogIcon::Warning, "OK",
                        std::nullopt};
  backend_->show_dialog(message, [](bool) {});
  EXPECT_EQ(dialog_buttons(message.title), std::vector<std::string>{"OK"});
}

// ---- the tray icon ----

constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";

class TrayTest : public BackendTest {
 protected:
  // A 2×1 icon from pixels_ with an optional menu; returns null after recording a failure when
  // creation fails.
  std::shared_ptr<gtk::StatusNotifierTray> make_tray(Menu menu = {}) {
    TrayIconSpec spec;
    spec.id = "main";
    spec.image = ImageRef{pixels_, 2, 1};
    spec.tooltip = "Murvane";
    spec.menu = std::move(menu);
    auto created = backend_->create_tray(spec);
    EXPECT_TRUE(created) << (created ? "" : created.error().message);
    if (!created) return nullptr;
    return std::static_pointer_cast<gtk::StatusNotifierTray>(*created);
  }

  // Starts the tray host and waits until `tray` has registered with it.
  std::unique_ptr<TrayHost> registered_host(const std::shared_ptr<gtk::StatusNotifierTray>& tray) {
    // Starting the host claims the watcher's name on the private bus, which is what lets the tray
    // register.
    auto host = TrayHost::start(x_environment->bus_address());
    EXPECT_TRUE(host) << "the tray host could not own the watcher's name";
    if (!host) return nullptr;
    EXPECT_TRUE(pump_until([&] { return tray->registered() && !host->items().empty(); }))
        << "the item did not register with the watcher";
    return host;
  }

  // Reads one property through the host and prints it with types shown (TRUE), so strings appear
  // quoted and paths as objectpath '...'; a failed read returns "error: " and its reason.
  std::string text(TrayHost& host, const std::string& service, const char* property) {
    std::string error;
    Variant value = pumping([&] { return host.get(service, kItemPath, kItem, property, &error); });
    if (!value) return "error: " + error;
    gchar* printed = g_variant_print(value.get(), TRUE);
    std::string out = printed;
    g_free(printed);
    return out;
  }

  // True once any signal seen by the host starts with start and contains part, within 10 seconds.
  bool saw_signal(TrayHost& host, const std::string& start, const std::string& part = "") {
    return pump_until(
        [&] {
          for (const auto& signal : host.signals()) {
            if (signal.starts_with(start) && signal.find(part) != std::string::npos) return true;
          }
          return false;
        },
        10s);
  }

  // RGBA: a dark red half-transparent pixel, then an opaque light one.
  const std::uint8_t pixels_[8] = {0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xFF};
};

// Each RGBA pixel becomes ARGB by moving alpha to the front: 11 22 33 44 becomes 44 11 22 33. The
// byte count must equal width × height × 4 exactly; 0x80000000 × 2 × 4 exceeds 32 bits and must be
// refused rather than wrap, and every refusal mentions "bytes".
TEST(TrayPixels, RgbaBecomesArgbInNetworkOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> rgba;
    std::uint32_t width;
    std::uint32_t height;
    std::optional<std::vector<std::uint8_t>> argb;  // none: an error
  };
  const std::vector<Case> cases = {
      {"two pixels", {0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xFF}, 2, 1,
       std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xFF, 0xAA, 0xBB, 0xCC}},
      {"fully transparent", {0x09, 0x09, 0x0B, 0x00}, 1, 1, std::vector<std::uint8_t>{0x00, 0x09, 0x09, 0x0B}},
      {"no image", {}, 0, 0, std::vector<std::uint8_t>{}},
      {"a byte short", {1, 2, 3}, 1, 1, std::nullopt},
      {"more bytes than pixels", {1, 2, 3, 4, 5, 6, 7, 8}, 1, 1, std::nullopt},
      {"a size whose byte count overflows 32 bits", {1, 2, 3, 4}, 0x80000000u, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = gtk::argb32_from_rgba(ImageRef{c.rgba, c.width, c.height});
    if (c.argb) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message;
      EXPECT_EQ(*out, *c.argb) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_NE(out.error().message.find("bytes"), std::string::npos) << c.name << ": " << out.error().message;
    }
  }
}

TEST_F(TrayTest, RegistersWhenAWatcherAppearsAndAgainWithTheNextOne) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  // With no watcher on the bus, the tray must stay unregistered after 300 ms of pumping.
  pump_until([] { return false; }, 300ms);
  EXPECT_FALSE(tray->registered()) << "registered with no watcher on the bus";

  auto host = registered_host(tray);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->items(), std::vector<std::string>{tray->bus_name()});
  // The bus name is the item interface's name, the process id and a further suffix.
  EXPECT_TRUE(tray->bus_name().starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-"));
  const std::string name = tray->bus_name();
  EXPECT_EQ(text(*host, name, "Id"), "'murvane-main'");
  EXPECT_EQ(text(*host, name, "Title"), "'Murvane'");
  EXPECT_EQ(text(*host, name, "Status"), "'Active'");
  EXPECT_EQ(text(*host, name, "Category"), "'ApplicationStatus'");
  // ItemIsMenu false lets a left click activate the item instead of opening the menu.
  EXPECT_EQ(text(*host, name, "ItemIsMenu"), "false") << "the menu would open on the left button";
  EXPECT_EQ(text(*host, name, "Menu"), "objectpath '/MenuBar'");

  // The panel restarts: the item registers with the new watcher.
  host.reset();
  ASSERT_TRUE(pump_until([&] { return !tray->registered(); }));
  auto next = registered_host(tray);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->items(), std::vector<std::string>{name});

  // A tray that is dropped leaves the bus.
  tray.reset();
  std::string error;
  // After the tray is dropped, reading its Id through the bus must fail.
  EXPECT_FALSE(pumping([&] { return next->get(name, kItemPath, kItem, "Id", &error); }));
}

TEST_F(TrayTest, IconAndTooltipAreSentAsTheHostReadsThemAndFollowChanges) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  auto host = registered_host(tray);
  ASSERT_TRUE(host);
  const std::string name = tray->bus_name();
  EXPECT_EQ(text(*host, name, "IconPixmap"), "[(2, 1, [byte 0x44, 0x11, 0x22, 0x33, 0xff, 0xaa, 0xbb, 0xcc])]");
  // The tooltip is a struct of icon name, icon pixmaps, title and text; only the text is set.
  EXPECT_EQ(text(*host, name, "ToolTip"), "('', @a(iiay) [], 'Murvane', '')");

  ASSERT_TRUE(tray->set_tooltip("Murvane \u2014 downloading 40%"));
  EXPECT_TRUE(saw_signal(*host, "NewToolTip"));
  EXPECT_EQ(text(*host, name, "ToolTip"), "('', @a(iiay) [], 'Murvane \u2014 downloading 40%', '')");
  EXPECT_EQ(text(*host, name, "Title"), "'Murvane'") << "the title is the program's name, not the tooltip";

  const std::uint8_t one[4] = {1, 2, 3, 4};
  ASSERT_TRUE(tray->set_image(ImageRef{one, 1, 1}));
  EXPECT_TRUE(saw_signal(*host, "NewIcon"));
  // One 1×1 pixel 01 02 03 04 becomes 04 01 02 03 on the bus.
  EXPECT_EQ(text(*host, name, "IconPixmap"), "[(1, 1, [byte 0x04, 0x01, 0x02, 0x03])]");

  // An image whose bytes do not fit its size is refused and changes nothing.
  auto refused = tray->set_image(ImageRef{one, 2, 2});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("16"), std::string::npos) << refused.error().message;
  EXPECT_EQ(text(*host, name, "IconPixmap"), "[(1, 1, [byte 0x04, 0x01, 0x02, 0x03])]");
  TrayIconSpec bad;
  bad.id = "main";
  bad.image = ImageRef{one, 2, 2};
  EXPECT_FALSE(backend_->create_tray(bad));
}

TEST_F(TrayTest, ClicksOnTheIconReachTheHostAsButtonReleases) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  auto host = registered_host(tray);
  ASSERT_TRUE(host);
  const std::string name = tray->bus_name();
  // Activate, SecondaryActivate and ContextMenu map to left, middle and right clicks, each
  // reported as a button release at the coordinates given.
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
    std::string error;
    EXPECT_TRUE(pumping([&] { return host->call(name, kItemPath, kItem, method, g_variant_new("(ii)", 10, 20), &error); }))
        << method << ": " << error;
  }
  EXPECT_TRUE(pumping([&] { return host->call(name, kItemPath, kItem, "Scroll", g_variant_new("(is)", 120, "vertical")); }));
  ASSERT_TRUE(pump_until([&] { return host_.tray_events.size() >= 3; }));
  // The extra 200 ms leaves time for a fourth event, which would mean scrolling was reported.
  pump_until([] { return false; }, 200ms);
  ASSERT_EQ(host_.tray_events.size(), 3u) << "scrolling was reported";
  const MouseButton expected[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right};
  for (size_t i = 0; i < 3; ++i) {
    const auto& [id, event] = host_.tray_events[i];
    EXPECT_EQ(id, "main");
    EXPECT_EQ(event.kind, TrayEvent::Kind::Click);
    EXPECT_EQ(event.button, expected[i]) << i;
    EXPECT_EQ(event.state, ButtonState::Up) << i;
  }
}

TEST_F(TrayTest, TheMenuIsExportedFromTheModelFollowsItAndReportsChoices) {
  MenuFactory factory(backend_);
  MenuItem open = *factory.new_menu_item("tray_open", "Open &Murvane", true, std::nullopt);
  MenuItem automatic = *factory.new_check_menu_item("auto", "Install updates automatically", true, true);
  MenuItem off = *factory.new_menu_item("off", "Unavailable", false, std::nullopt);
  MenuItem inner = *factory.new_menu_item("inner", "Inner", true, std::nullopt);
  MenuItem quit = *factory.new_menu_item("quit", "Quit Murvane", true, std::nullopt);
  auto more = *factory.new_submenu("More", {inner}, true);
  Menu menu = *factory.new_menu(
      {open, *factory.new_predefined_item(PredefinedKind::Separator), automatic, off, more, quit});
  auto tray = make_tray(menu);
  ASSERT_TRUE(tray);
  auto host = registered_host(tray);
  ASSERT_TRUE(host);
  const std::string name = tray->bus_name();

  std::string error;
  auto entries = pumping([&] { return host->menu(name, &error); });
  ASSERT_TRUE(entries) << error;
  // Six top-level entries: the submenu's child is not listed at this level.
  ASSERT_EQ(entries->size(), 6u);
  struct Expected {
    const char* type;
    const char* label;
    bool enabled;
    const char* toggle_type;
    int toggle_state;
  };
  // Labels keep the mnemonic as an underscore; a check item has toggle-type checkmark and
  // toggle-state 1 when checked; other items have no toggle type and state -1.
  const Expected expected[] = {
      {"standard", "Open _Murvane", true, "", -1},
      {"separator", "", true, "", -1},
      {"standard", "Install updates automatically", true, "checkmark", 1},
      {"standard", "Unavailable", false, "", -1},
      {"standard", "More", true, "", -1},
      {"standard", "Quit Murvane", true, "", -1},
  };
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& entry = (*entries)[i];
    EXPECT_EQ(entry.type, expected[i].type) << i;
    EXPECT_EQ(entry.label, expected[i].label) << i;
    EXPECT_EQ(entry.enabled, expected[i].enabled) << i;
    EXPECT_EQ(entry.toggle_type, expected[i].toggle_type) << i;
    EXPECT_EQ(entry.toggle_state, expected[i].toggle_state) << i;
  }
  const int auto_id = (*entries)[2].id;
  const int off_id = (*entries)[3].id;
  const int more_id = (*entries)[4].id;
  // GetLayout with the submenu's id, depth 1 and an empty property list returns that entry with
  // its children.
  Variant submenu = pumping([&] {
    return host->call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", more_id, 1, g_variant_new_strv(nullptr, 0)), &error);
  });
  ASSERT_TRUE(submenu) << error;
  gchar* printed = g_variant_print(submenu.get(), FALSE);
  const std::string submenu_text = printed;
  g_free(printed);
  EXPECT_NE(submenu_text.find("'children-display': <'submenu'>"), std::string::npos) << submenu_text;
  EXPECT_NE(submenu_text.find("'label': <'Inner'>"), std::string::npos) << submenu_text;
  // The inner item's id is taken as the one after its submenu's, following the order in which the
  // menu's entries are numbered.
  const int inner_id = more_id + 1;

  // The program changes the model; the host hears of it.
  ASSERT_TRUE(automatic.set_checked(false));
  // Unchecking in the model must be signalled for that entry's id with toggle-state 0, and must
  // not be reported as a choice.
  EXPECT_TRUE(saw_signal(*host, "ItemsPropertiesUpdated ([(" + std::to_string(auto_id) + ",", "'toggle-state': <0>"));
  ASSERT_TRUE(open.set_text("Show Murvane"));
  EXPECT_TRUE(saw_signal(*host, "ItemsPropertiesUpdated", "'label': <'Show Murvane'>"));
  EXPECT_TRUE(host_.chosen.empty()) << "a change of the model was reported as a choice";

  // Choices: the check item flips once; a disabled item and a separator do nothing; an id
  // that is not in the menu is an error.
  EXPECT_TRUE(pumping([&] { return host->click(name, auto_id, &error); })) << error;
  ASSERT_TRUE(pump_until([&] { return !host_.chosen.empty(); }));
  EXPECT_TRUE(automatic.is_checked().value_or(false));
  EXPECT_TRUE(saw_signal(*host, "ItemsPropertiesUpdated ([(" + std::to_string(auto_id) + ",", "'toggle-state': <1>"));
  // The disabled item and the separator accept the click but report nothing, so the next choice
  // recorded is the inner item's.
  EXPECT_TRUE(pumping([&] { return host->click(name, off_id, &error); })) << error;
  EXPECT_TRUE(pumping([&] { return host->click(name, (*entries)[1].id, &error); })) << error;
  EXPECT_TRUE(pumping([&] { return host->click(name, inner_id, &error); })) << error;
  ASSERT_TRUE(pump_until([&] { return host_.chosen.size() >= 2; }));
  EXPECT_EQ(host_.chosen, (std::vector<std::string>{"auto", "inner"}));
  // An id not in the menu fails, and the error names it.
  EXPECT_FALSE(pumping([&] { return host->click(name, 999, &error); }));
  EXPECT_NE(error.find("999"), std::string::npos) << error;
}

TEST_F(TrayTest, WithoutASessionBusTheTrayIsMadeAndTakesChanges) {
  const std::string saved = x_environment->bus_address();
  // The bus address names a socket that does not exist, so the tray is created without a bus
  // connection; the real address is restored after 500 ms of pumping.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (x_environment->folder() / "no-bus-here").string()).c_str(), 1);
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  pump_until([] { return false; }, 500ms);
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  // Changes are still accepted, while the tray never registers.
  EXPECT_TRUE(tray->set_tooltip("Murvane"));
  const std::uint8_t one[4] = {1, 2, 3, 4};
  EXPECT_TRUE(tray->set_image(ImageRef{one, 1, 1}));
  EXPECT_FALSE(tray->registered());
}

// ---- the global shortcut ----

const Shortcut kToggle{kModifierControl | kModifierShift, "Space"};

// Checks that every recorded event is for kToggle and returns just their states in order.
std::vector<ShortcutState> states_of(const FakeHost& host) {
  std::vector<ShortcutState> states;
  for (const auto& [shortcut, state] : host.shortcut_events) {
    EXPECT_EQ(shortcut, kToggle);
    states.push_back(state);
  }
  return states;
}

TEST_F(BackendTest, GlobalShortcutReportsOnePressPerHoldAndItsReleaseWithAnyLocks) {
  ASSERT_TRUE(backend_->add_shortcut_service());
  ASSERT_TRUE(backend_->register_shortcut(kToggle));
  using S = ShortcutState;

  // Other modifiers are another combination.
  ASSERT_EQ(run_pumping({"xdotool", "key", "ctrl+space", "ctrl+alt+shift+space"}), 0);
  // Held down past the server's repeat delay, the key repeats; that is one press.
  ASSERT_EQ(run_pumping({"xdotool", "keydown", "ctrl+shift+space", "sleep", "1.5", "keyup", "space", "keyup", "shift",
                         "keyup", "ctrl"}),
            0);
  // Held for 1.5 seconds, the key repeats at the X server, yet only one press and one release must
  // be reported.
  ASSERT_TRUE(pump_until([&] { return host_.shortcut_events.size() >= 2; }));
  EXPECT_EQ(states_of(host_), (std::vector<S>{S::Pressed, S::Released}));

  // With Num Lock and Caps Lock on it is the same combination.
  ASSERT_EQ(run_pumping({"xdotool", "key", "Num_Lock", "Caps_Lock", "ctrl+shift+space", "Caps_Lock", "Num_Lock"}), 0);
  ASSERT_TRUE(pump_until([&] { return host_.shortcut_events.size() >= 4; }));
  // Waits 200 ms more so an extra event from the lock keys would show in the comparison.
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(states_of(host_), (std::vector<S>{S::Pressed, S::Released, S::Pressed, S::Released}));
}

TEST_F(BackendTest, AFocusedWindowCountsAsFocusedWhileTheShortcutIsPressed) {
  auto window = open_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->window())); }));
  ASSERT_TRUE(backend_->add_shortcut_service());
  ASSERT_TRUE(backend_->register_shortcut(kToggle));
  std::vector<bool> focused_at_press;
  // The focus is read at the press itself, through on_shortcut.
  host_.on_shortcut = [&](ShortcutState state) {
    if (state == ShortcutState::Pressed) focused_at_press.push_back(window->is_focused().value_or(false));
  };
  ASSERT_EQ(run_pumping({"xdotool", "windowfocus", "--sync", std::to_string(xid(window))}), 0);
  ASSERT_EQ(run_pumping({"xdotool", "key", "ctrl+shift+space"}), 0);
  // Focus in another window: the same press finds the window unfocused.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(other); }));
  ASSERT_EQ(run_pumping({"xdotool", "windowfocus", "--sync", std::to_string(x_window_of(gtk_widget_get_window(other)))}),
            0);
  ASSERT_EQ(run_pumping({"xdotool", "key", "ctrl+shift+space"}), 0);
  ASSERT_TRUE(pump_until([&] { return focused_at_press.size() >= 2; }));
  EXPECT_EQ(focused_at_press, (std::vector<bool>{true, false}));
  gtk_widget_destroy(other);
}

TEST_F(BackendTest, GlobalShortcutRegistrationFailsWithItsReason) {
  // Registering before the service is added must fail with this exact text.
  auto early = backend_->register_shortcut(kToggle);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "the global-shortcut service is not running");
  ASSERT_TRUE(backend_->add_shortcut_service());
  // Adding the service a second time succeeds.
  ASSERT_TRUE(backend_->add_shortcut_service()) << "adding the service twice";

  // "Digit0" is not a key name the shortcut layer maps, and the error names it.
  auto unknown = backend_->register_shortcut(Shortcut{kModifierControl, "Digit0"});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("Digit0"), std::string::npos) << unknown.error().message;

  // Another program holds the combination.
  auto other = KeyGrab::take(x_environment->display());
  ASSERT_TRUE(other);
  auto taken = backend_->register_shortcut(kToggle);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "HotKey already registered");
  ASSERT_EQ(run_pumping({"xdotool", "key", "ctrl+shift+space"}), 0);
  EXPECT_TRUE(other->pressed(10s)) << "the other program lost its combination";
  EXPECT_TRUE(host_.shortcut_events.empty());

  // Once it lets go, the combination can be taken, once.
  other->release();
  // Once the other grab is released, the combination can be registered, but a second registration
  // of the same combination fails.
  ASSERT_TRUE(backend_->register_shortcut(kToggle));
  auto twice = backend_->register_shortcut(kToggle);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "HotKey already registered");
  ASSERT_EQ(run_pumping({"xdotool", "key", "ctrl+shift+space"}), 0);
  // The press and its release make two events.
  EXPECT_TRUE(pump_until([&] { return host_.shortcut_events.size() >= 2; }));
}

TEST(MenuKeys, CombinationsOfTheMenuLayerMapToGdkKeys) {
  struct Case {
    const char* text;
    guint keyval;
    guint modifiers;
  };
  const Case cases[] = {
      {"CmdOrCtrl+N", GDK_KEY_n, GDK_CONTROL_MASK},
      {"CmdOrCtrl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"CmdOrCtrl+-", GDK_KEY_minus, GDK_CONTROL_MASK},
      {"CmdOrCtrl+0", GDK_KEY_0, GDK_CONTROL_MASK},
      {"Control+Shift+Space", GDK_KEY_space, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
  };
  for (const auto& c : cases) {
    // CmdOrCtrl maps to Control here, Plus and - to the plus and minus keys, and Alt to GDK's
    // first modifier; only the first GDK key of each combination is checked.
    auto accelerator = parse_accelerator(c.text);
    ASSERT_TRUE(accelerator) << c.text;
    auto keys = gtk::gdk_keys_for(*accelerator);
    ASSERT_FALSE(keys.empty()) << c.text;
    EXPECT_EQ(keys.front().keyval, c.keyval) << c.text;
    EXPECT_EQ(static_cast<guint>(keys.front().modifiers), c.modifiers) << c.text;
  }
  // '&' marks a mnemonic and becomes '_'; '&&' is a literal '&'; a literal '_' is doubled so GTK
  // does not take it as a mnemonic.
  EXPECT_EQ(gtk::gtk_mnemonic_text("Cu&t"), "Cu_t");
  EXPECT_EQ(gtk::gtk_mnemonic_text("Fish && Chips"), "Fish & Chips");
  EXPECT_EQ(gtk::gtk_mnemonic_text("snake_case"), "snake__case");
}

}  // namespace
}  // namespace murvane_e2e
