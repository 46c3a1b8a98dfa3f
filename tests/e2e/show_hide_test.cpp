// The real program hidden to the tray and brought back, again and again, on a private X
// server with a real window manager (openbox) and with none: the window is on screen each
// time it is asked for, where the user left it, and the placement written at quit says what
// the window was; and what the program says about its tray on standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support.h"
#include "tray_host.h"
#include "window_manager.h"

// Xlib's macros (None, Bool, Status...) would clash with the names above.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace murvane_e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = MURVANE_E2E_PROGRAM;
const fs::path kStandIn = MURVANE_E2E_STANDIN;
const fs::path kBundle = MURVANE_E2E_CA_FILE;  // compiled into the test build
const std::string kPort = std::to_string(MURVANE_E2E_PORT);

// The program's exact line when the session bus has no StatusNotifierWatcher; lines() counts
// whole-line matches, so any change in its wording turns the counts below to zero.
const std::string kNoWatcherLine =
    "[tray] no tray host is present (no StatusNotifierWatcher on the session bus); the tray icon is not shown";
const std::string kNoBusLine =
    "[tray] no tray host is present (there is no session bus); the tray icon is not shown";

// Returning 0 keeps Xlib's default handler from ending the test process when a query names a
// window that is already gone.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Whether the window and all its ancestors are mapped: the X server shows it.
bool viewable(const std::string& display_name, unsigned long window) {
  // Set before each query because the window may be destroyed between the lookup and this call.
  XSetErrorHandler(ignore_x_errors);
  // A fresh connection for each check, closed before returning, so repeated polling leaves no
  // connections open.
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  XWindowAttributes attributes;
  // XGetWindowAttributes returns zero for a vanished window, which counts as not shown; IsViewable
  // needs every ancestor mapped, so an unmapped frame also gives false.
  const bool shown = XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
  XCloseDisplay(display);
  return shown;
}

// The top-left corner of the window's frame (the window itself without a window manager).
struct Corner {
  int x = 0;
  int y = 0;
  // The defaulted equality compares x and y, which is all stands_at needs to match a frame against
  // a target such as {300, 200}.
  bool operator==(const Corner&) const = default;
};

class ShowHideTest : public ::testing::Test {
 protected:
  // An assertion failing here returns from open() only, not from the calling test.
  void open(bool window_manager) {
    ASSERT_TRUE(fs::exists(kProgram)) << "the test build of the program is missing: " << kProgram;
    std::string error;
    ASSERT_TRUE(session_.open(kStandIn, kBundle, &error)) << error;
    if (window_manager) {
      // openbox logs into root()/wm; a null result means it did not come up, and its log is shown
      // in the failure.
      window_manager_ = WindowManager::start(session_.display(), root() / "wm");
      ASSERT_TRUE(window_manager_) << "openbox did not come up: " << read_file(root() / "wm" / "openbox.log");
    }
  }

  void TearDown() override {
    program_.stop();
    standin_.stop();
    // Only a failed test prints the program's standard error, since the assertions here report
    // only what they checked.
    if (HasFailure()) {
      std::cerr << "---- program's standard error ----\n" << read_file(err_file()) << "\n";
    }
  }

  fs::path root() const { return session_.root(); }
  fs::path err_file() const { return root() / "logs" / "program.err"; }
  // The program's saved placement; tests write it before the program starts and read it after it
  // quits.
  fs::path placement_file() const { return root() / "config" / "com.brevonta.murvane" / ".window-state.json"; }

  void start_standin() {
    auto process = session_.start_standin(kPort, {"--record", (root() / "standin.jsonl").string()});
    ASSERT_TRUE(process);
    standin_ = std::move(*process);
    ASSERT_TRUE(session_.standin_ready()) << read_file(root() / "logs" / "standin.err");
  }

  // The service's page has sent a heartbeat: it runs in the window.
  bool service_page_runs() const {
    for (const auto& line : read_lines(root() / "standin.jsonl")) {
      // Parsing without exceptions turns a half-written last line into a discarded value instead
      // of throwing in the middle of a poll.
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("path", "") == "/alive") return true;
    }
    return false;
  }

  void start_program(const std::map<std::string, std::string>& environment) {
    auto process = session_.start_program(kProgram, environment);
    ASSERT_TRUE(process);
    program_ = std::move(*process);
  }

  // The main window once it is on screen (framed, with a window manager); 0 when it is not.
  unsigned long main_window() {
    // With a window manager the id is accepted only once the client is framed, so corner()
    // afterwards reads the frame and not the bare client.
    unsigned long id = 0;
    eventually([&] {
      id = find_client(session_.display(), "Murvane");
      // Each wait also ends once the program has exited, so a program that dies does not hold the
      // test for the full timeout.
      if (id == 0) return !program_.running();
      if (!viewable(session_.display(), id)) return !program_.running();
      if (!window_manager_) return true;
      auto state = managed_window(session_.display(), id);
      return (state && state->framed) || !program_.running();
    });
    return id;
  }

  // The same test main_window polls for, made once: viewable, and framed when openbox runs.
  bool shown(unsigned long window) {
    if (!viewable(session_.display(), window)) return false;
    if (!window_manager_) return true;
    auto state = managed_window(session_.display(), window);
    return state && state->framed;
  }

  Corner corner(unsigned long window) {
    // A window the manager does not report gives a default-constructed ManagedWindow, and so its
    // default frame position.
    auto state = managed_window(session_.display(), window).value_or(ManagedWindow{});
    return Corner{state.frame_x, state.frame_y};
  }

  bool stands_at(unsigned long window, Corner where) {
    // Both conditions must hold together within 15 seconds; a window shown at the old place, or
    // moved but unmapped, keeps the wait going.
    return eventually([&] { return shown(window) && corner(window) == where; }, 15s);
  }

  void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Runs with the session's X environment so xdotool acts on the private display; a failure
    // names the subcommand, for example "windowmove".
    ASSERT_EQ(run(argv, session_.x_environment()).exit_code, 0) << arguments.front();
  }

  // Control+W, the menu's "Hide to tray", typed into the window.
  void hide_with_control_w(unsigned long window) {
    // --sync waits until the window has focus, so the key goes to this window and not to whatever
    // had focus before.
    xdotool({"windowfocus", "--sync", std::to_string(window), "key", "ctrl+w"});
  }

  size_t lines(const std::string& line) const {
    // Counts exact whole lines; for example, two "no tray host" lines after two hosts have left
    // give 2.
    return static_cast<size_t>(std::ranges::count(read_lines(err_file()), line));
  }

  ProgramSession session_;
  // Null when a test runs without a window manager; shown() and main_window() branch on it.
  std::unique_ptr<WindowManager> window_manager_;
  Process standin_;
  Process program_;
};

// ---- hidden and asked back, ten times over ----

enum class Way { SecondLaunch, TrayOpen };

struct Desktop {
  bool window_manager;
  Way way;
};

// GoogleTest finds this by name to print the parameter readably in failure messages.
void PrintTo(const Desktop& d, std::ostream* out) {
  *out << (d.window_manager ? "openbox, " : "no window manager, ")
       << (d.way == Way::SecondLaunch ? "second launch" : "tray \"Open Murvane\"");
}

class HideAndShowTest : public ShowHideTest, public ::testing::WithParamInterface<Desktop> {};

TEST_P(HideAndShowTest, TheHiddenWindowIsOnScreenEachTimeItIsAskedFor) {
  const Desktop desktop = GetParam();
  open(desktop.window_manager);
  std::string failure;
  auto tray = TrayDesktop::start(root() / "logs", &failure);
  ASSERT_TRUE(tray) << failure;
  // The tray's variables are added to the program's environment; the same environment serves the
  // second launch in each round.
  const auto environment = tray->environment(session_.program_environment());
  start_standin();
  start_program(environment);
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u) << "no main window was shown";
  // The test waits for the page to send a heartbeat before hiding, so each round starts from a
  // loaded window.
  ASSERT_TRUE(eventually([&] { return service_page_runs(); })) << "the service's page did not load";
  ASSERT_TRUE(eventually([&] { return !tray->host->items().empty(); })) << "the tray icon did not register";
  // The first registered item is taken as the program's icon; its first menu entry must be "Open
  // Murvane", whose id is clicked in each round.
  const std::string item = tray->host->items().front();
  std::string error;
  auto entries = tray->host->menu(item, &error);
  ASSERT_TRUE(entries) << error;
  ASSERT_EQ(entries->front().label, "Open Murvane");
  const int open_id = entries->front().id;

  // Each round hides with Control+W, waits until the window is unmapped, asks for it back one way,
  // then waits until it is shown again.
  for (int round = 1; round <= 10; ++round) {
    hide_with_control_w(window);
    ASSERT_TRUE(eventually([&] { return !viewable(session_.display(), window); }, 10s))
        << "round " << round << ": Control+W did not hide the window";
    if (desktop.way == Way::SecondLaunch) {
      // A second launch must exit with status 0, while the first program keeps running, as the
      // check after the loop shows.
      ASSERT_EQ(run({kProgram.string()}, environment).exit_code, 0) << "round " << round;
    } else {
      ASSERT_TRUE(tray->host->click(item, open_id, &error)) << "round " << round << ": " << error;
    }
    ASSERT_TRUE(eventually([&] { return shown(window); }, 10s))
        << "round " << round << ": the window was asked for and is not on screen";
    // The same X window id means the existing window came back rather than a new one.
    EXPECT_EQ(find_client(session_.display(), "Murvane"), window) << "round " << round << ": another window";
  }
  EXPECT_TRUE(program_.running());
}

// Four cases, each way of asking in each desktop; the generator gives names such as
// "openbox_tray_open".
INSTANTIATE_TEST_SUITE_P(Desktops, HideAndShowTest,
                         ::testing::Values(Desktop{false, Way::SecondLaunch}, Desktop{false, Way::TrayOpen},
                                           Desktop{true, Way::SecondLaunch}, Desktop{true, Way::TrayOpen}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.window_manager ? "openbox_" : "no_window_manager_") +
                                  (param_info.param.way == Way::SecondLaunch ? "second_launch" : "tray_open");
                         });

// ---- where it comes back, and what is saved of it ----

class MovedWindowTest : public ShowHideTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MovedWindowTest, ComesBackFromTheTrayWhereTheUserMovedIt) {
  open(GetParam());
  std::string failure;
  auto tray = TrayDesktop::start(root() / "logs", &failure);
  ASSERT_TRUE(tray) << failure;
  // The placement is written before start, so the program must restore an 800 by 600 window at
  // 100,100.
  fs::create_directories(placement_file().parent_path());
  std::ofstream(placement_file())
      << R"({"main":{"width":800,"height":600,"x":100,"y":100,"prev_x":100,"prev_y":100,"maximized":false,)"
         R"("visible":true,"decorated":true,"fullscreen":false}})";
  start_program(tray->environment(session_.program_environment()));
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(stands_at(window, {100, 100})) << "the saved placement was not applied";
  ASSERT_TRUE(eventually([&] { return !tray->host->items().empty(); })) << "the tray icon did not register";
  const std::string item = tray->host->items().front();

  // Moved, hidden (once by the close button, once by Control+W) and brought back by a
  // click on the icon: where it was moved to, each time.
  const std::vector<Corner> moves = {{300, 200}, {420, 260}};
  for (size_t i = 0; i < moves.size(); ++i) {
    const Corner to = moves[i];
    // The first pass moves the window to 300,200 and hides it with the close button, the second
    // moves it to 420,260 and uses Control+W.
    xdotool({"windowmove", std::to_string(window), std::to_string(to.x), std::to_string(to.y)});
    ASSERT_TRUE(stands_at(window, to)) << "the window did not move to " << to.x << "," << to.y;
    if (i == 0) {
      ASSERT_TRUE(request_close(session_.display(), window));
    } else {
      hide_with_control_w(window);
    }
    ASSERT_TRUE(eventually([&] { return !viewable(session_.display(), window); }, 10s)) << "the window did not hide";
    std::string error;
    // Activate with (ii) coordinates 0,0 on the item's StatusNotifierItem interface is the tray's
    // plain click on the icon.
    ASSERT_TRUE(tray->host->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                 g_variant_new("(ii)", 0, 0), &error))
        << error;
    // The failure message prints where the window came back, for example 100,100 if the saved
    // placement was reapplied instead of the move.
    EXPECT_TRUE(stands_at(window, to)) << "moved to " << to.x << "," << to.y << ", it came back at "
                                       << corner(window).x << "," << corner(window).y;
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, MovedWindowTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "openbox" : "no_window_manager"; });

TEST_F(ShowHideTest, AMaximizedWindowHiddenInTheTrayAtQuitIsSavedMaximized) {
  open(true);
  std::string failure;
  auto tray = TrayDesktop::start(root() / "logs", &failure);
  ASSERT_TRUE(tray) << failure;
  fs::create_directories(placement_file().parent_path());
  // The text is laid out with two-space indents and newlines because the file is later compared
  // byte for byte with the program's output.
  const std::string saved =
      "{\n  \"main\": {\n    \"width\": 900,\n    \"height\": 700,\n    \"x\": 0,\n    \"y\": 0,\n"
      "    \"prev_x\": 150,\n    \"prev_y\": 120,\n    \"maximized\": true,\n    \"visible\": true,\n"
      "    \"decorated\": true,\n    \"fullscreen\": false\n  }\n}";
  std::ofstream(placement_file()) << saved;
  start_program(tray->environment(session_.program_environment()));
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(eventually([&] { return managed_window(session_.display(), window).value_or(ManagedWindow{}).maximized; },
                         15s))
      << "the window was not maximized";
  ASSERT_TRUE(eventually([&] { return !tray->host->items().empty(); })) << "the tray icon did not register";
  const std::string item = tray->host->items().front();

  // Closing hides the window without quitting, as the unmapped check below and the later quit from
  // the menu show.
  ASSERT_TRUE(request_close(session_.display(), window));
  ASSERT_TRUE(eventually([&] { return !viewable(session_.display(), window); }, 10s)) << "the window did not hide";
  std::string error;
  auto entries = tray->host->menu(item, &error);
  ASSERT_TRUE(entries) << error;
  // "Quit Murvane" must be the last menu entry; clicking it must end the program with exit status
  // 0 within 30 seconds.
  ASSERT_EQ(entries->back().label, "Quit Murvane");
  ASSERT_TRUE(tray->host->click(item, entries->back().id, &error)) << error;
  auto status = program_.wait_for(30s);
  ASSERT_TRUE(status) << "the program did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

  // Still maximized, only hidden.
  std::string expected = saved;
  // 15 is the length of "visible": true; only that flag changes, so the frame at 0,0, prev_x 150,
  // prev_y 120 and maximized true must be kept.
  expected.replace(expected.find("\"visible\": true"), 15, "\"visible\": false");
  EXPECT_EQ(read_file(placement_file()), expected);
}

// ---- what is said about the tray ----

TEST_F(ShowHideTest, ATrayHostThatLeavesTheBusIsToldOnceAndTheNextOneGetsTheIcon) {
  open(false);
  // A private dbus-daemon lets the test make tray hosts leave and come back on a bus the program
  // uses.
  auto bus = SessionBus::start(root() / "logs");
  ASSERT_TRUE(bus) << "dbus-daemon did not start";
  auto environment = session_.program_environment();
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  auto host = TrayHost::start(bus->address());
  ASSERT_TRUE(host);
  start_program(environment);
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(eventually([&] { return !host->items().empty(); })) << "the tray icon did not register";
  // While a host is present the program must not print the no-watcher line.
  EXPECT_EQ(lines(kNoWatcherLine), 0u) << read_file(err_file());

  // The host leaves: one line. Another comes: the icon, and nothing said. It leaves too: one
  // line more.
  for (size_t told = 1; told <= 2; ++told) {
    // Destroying the host takes it off the bus; after the first departure exactly one line is
    // expected, after the second exactly two.
    host.reset();
    EXPECT_TRUE(eventually([&] { return lines(kNoWatcherLine) == told; }, 10s))
        << "host " << told << " left; standard error:\n" << read_file(err_file());
    host = TrayHost::start(bus->address());
    ASSERT_TRUE(host);
    EXPECT_TRUE(eventually([&] { return !host->items().empty(); })) << "the icon did not register with host " << told + 1;
    // A host that arrives adds no line, so the count stays at the number of hosts that have left.
    EXPECT_EQ(lines(kNoWatcherLine), told) << read_file(err_file());
  }
  size_t tray_lines = 0;
  // Any line starting with "[tray]" is counted, so only the two departure lines are allowed, and
  // no other tray messages.
  for (const auto& text : read_lines(err_file())) tray_lines += text.starts_with("[tray]") ? 1 : 0;
  EXPECT_EQ(tray_lines, 2u) << read_file(err_file());
  EXPECT_TRUE(program_.running());
}

TEST_F(ShowHideTest, WithoutASessionBusOneLineGivesTheReason) {
  open(false);
  // The base environment names a bus address where nothing listens, which the program reports as
  // having no session bus.
  auto environment = session_.program_environment();  // a session bus address where none listens
  start_program(environment);
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(eventually([&] { return lines(kNoBusLine) == 1; }, 10s)) << read_file(err_file());
  // Hidden and shown again, it says nothing more.
  hide_with_control_w(window);
  ASSERT_TRUE(eventually([&] { return !viewable(session_.display(), window); }, 10s));
  // A second launch brings the hidden window back even without a bus, the tray and its menu being
  // absent.
  ASSERT_EQ(run({kProgram.string()}, environment).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return shown(window); }, 10s));
  size_t tray_lines = 0;
  for (const auto& text : read_lines(err_file())) tray_lines += text.starts_with("[tray]") ? 1 : 0;
  // After hiding and showing again, the total stays at one tray line: the reason is given once
  // only.
  EXPECT_EQ(tray_lines, 1u) << read_file(err_file());
}

}  // namespace
}  // namespace murvane_e2e
