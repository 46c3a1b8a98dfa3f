// The real program (a test build pointed at the stand-in service) on a private X server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "config/icon/window_icon.h"
#include "support.h"
#include "tray_host.h"

namespace murvane_e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = MURVANE_E2E_PROGRAM;
const fs::path kStandIn = MURVANE_E2E_STANDIN;
const fs::path kRecordBrowser = MURVANE_E2E_RECORD_BROWSER;
const fs::path kBundle = MURVANE_E2E_CA_FILE;  // compiled into the test build
const fs::path kOutput = MURVANE_E2E_OUTPUT;
const std::string kPort = std::to_string(MURVANE_E2E_PORT);
const std::string kOrigin = "https://127.0.0.1:" + kPort;

using Request = StandinRequest;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << "the test build of the program is missing: " << kProgram
                                      << " (cmake --build BUILD --target murvane_test_program)";
    fs::create_directories(kOutput);
    std::string error;
    ASSERT_TRUE(session_.open(kStandIn, kBundle, &error)) << error;

    // The desktop's default handler for web and mail addresses is the recording browser.
    session_.set_default_browser("Recording browser",
                                 "python3 " + kRecordBrowser.string() + " " + browser_log().string(),
                                 {"http", "https", "mailto"});
  }

  void TearDown() override {
    program_.stop();
    standin_.stop();
    if (HasFailure()) {
      std::cerr << "---- program's standard error ----\n" << read_file(root() / "logs" / "program.err") << "\n";
    }
  }

  fs::path root() const { return session_.root(); }
  fs::path browser_log() const { return root() / "browser.log"; }
  fs::path record() const { return root() / "standin.jsonl"; }
  // Lines the stand-in hands to its page, one a heartbeat (see tests/standin/standin.py).
  fs::path commands() const { return root() / "standin-commands.jsonl"; }

  std::map<std::string, std::string> base_environment() const { return session_.base_environment(); }
  std::map<std::string, std::string> program_environment() const { return session_.program_environment(); }

  // `extra`: further options of the stand-in's "serve".
  void start_standin(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> options{"--record", record().string(), "--commands", commands().string()};
    options.insert(options.end(), extra.begin(), extra.end());
    auto process = session_.start_standin(kPort, options);
    ASSERT_TRUE(process);
    standin_ = std::move(*process);
    ASSERT_TRUE(session_.standin_ready()) << read_file(root() / "logs" / "standin.err");
  }

  void start_program(std::map<std::string, std::string> environment) {
    auto process = session_.start_program(kProgram, environment);
    ASSERT_TRUE(process);
    program_ = std::move(*process);
  }
  void start_program() { start_program(program_environment()); }

  // The main window, once it is mapped.
  unsigned long main_window() { return mapped_window(session_.display(), "Murvane", program_); }

  std::vector<Request> requests() const { return read_standin_requests(record()); }

  // The id of the document that last sent a heartbeat from `page`, after `since`.
  std::optional<std::string> heartbeat(const std::string& page, double since = 0) const {
    std::optional<std::string> id;
    for (const auto& request : requests()) {
      if (request.path == "/alive" && request.time > since && request.query.count("page") &&
          request.query.at("page") == page) {
        id = request.query.at("id");
      }
    }
    return id;
  }

  void click(unsigned long window, int x, int y) {
    auto environment = base_environment();
    environment["DISPLAY"] = session_.display();
    auto done = run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y),
                     "click", "1"},
                    environment);
    ASSERT_EQ(done.exit_code, 0);
  }

  void keys(unsigned long window, const std::vector<std::string>& names) {
    auto environment = base_environment();
    environment["DISPLAY"] = session_.display();
    std::vector<std::string> argv{"xdotool", "windowfocus", "--sync", std::to_string(window), "key", "--delay", "100"};
    argv.insert(argv.end(), names.begin(), names.end());
    ASSERT_EQ(run(argv, environment).exit_code, 0);
  }

  void focus(unsigned long window) {
    auto environment = base_environment();
    environment["DISPLAY"] = session_.display();
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", std::to_string(window)}, environment).exit_code, 0);
  }

  // Keys pressed on the keyboard, wherever the focus is.
  void press(const std::string& keys) {
    auto environment = base_environment();
    environment["DISPLAY"] = session_.display();
    ASSERT_EQ(run({"xdotool", "key", keys}, environment).exit_code, 0);
  }

  bool window_mapped(unsigned long window) {
    for (const auto& found : find_windows(session_.display(), "Murvane")) {
      if (found.id == window) return found.mapped;
    }
    return false;
  }

  size_t error_lines(const std::string& line) const {
    size_t count = 0;
    for (const auto& text : read_lines(root() / "logs" / "program.err")) count += text == line ? 1 : 0;
    return count;
  }

  void screenshot(const std::string& name) {
    auto environment = base_environment();
    environment["DISPLAY"] = session_.display();
    EXPECT_EQ(run({"import", "-window", "root", (kOutput / name).string()}, environment).exit_code, 0);
  }

  bool browser_opened(const std::string& address) const {
    for (const auto& line : read_lines(browser_log())) {
      if (line == address) return true;
    }
    return false;
  }

  ProgramSession session_;
  Process standin_;
  Process program_;
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(ProgramTest, OpensTheStartPageWhichProbesTheServiceAndForwards) {
  start_standin();
  start_program();
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u) << "no window titled \"Murvane\" was mapped";

  auto environment = base_environment();
  environment["DISPLAY"] = session_.display();
  auto search = run({"xdotool", "search", "--onlyvisible", "--name", "^Murvane$"}, environment);
  EXPECT_EQ(search.exit_code, 0);
  EXPECT_NE(search.out.find(std::to_string(window)), std::string::npos);

  // The web application's "/" runs in the window.
  ASSERT_TRUE(eventually([&] { return heartbeat("/").has_value(); })) << "the web application did not load";
  // Before it: the start page's probe (an opaque fetch) and the navigation to "/".
  bool probe = false;
  bool navigation = false;
  for (const auto& request : requests()) {
    if (request.path != "/") continue;
    const std::string accept = request.headers.count("accept") ? request.headers.at("accept") : "";
    if (accept.find("text/html") != std::string::npos) {
      navigation = true;
    } else if (!navigation) {
      probe = true;
    }
  }
  EXPECT_TRUE(probe) << "no probe of the service came before the navigation";
  EXPECT_TRUE(navigation);
  std::this_thread::sleep_for(500ms);
  screenshot("program-online.png");
  EXPECT_TRUE(program_.running());
}

// From the moment the window maps it shows the start page's dark background and never a
// white frame, and the start page has painted before its probe reaches the service, whether
// the service answers the probe at once or only after a while.
struct FirstPaintCase {
  const char* name;
  const char* probe_delay;  // seconds
};

class FirstPaintTest : public ProgramTest, public ::testing::WithParamInterface<FirstPaintCase> {};

TEST_P(FirstPaintTest, TheStartPagePaintsBeforeItsProbeAndNoFrameIsWhite) {
  start_standin({"--probe-delay", GetParam().probe_delay});
  start_program();
  // Every frame from mapping until the web application runs (its first heartbeat).
  const std::vector<FrameSample> frames = sample_window(
      session_.display(), "Murvane", [&] { return heartbeat("/").has_value() || !program_.running(); }, 60s);
  ASSERT_FALSE(frames.empty()) << "no window titled \"Murvane\" was mapped";
  ASSERT_TRUE(heartbeat("/").has_value()) << "the web application did not load";

  // When the probe (an opaque fetch of "/") and then the navigation to "/" reached the stand-in.
  double probe = 0;
  double navigation = 0;
  for (const auto& request : requests()) {
    if (request.path != "/") continue;
    const std::string accept = request.headers.count("accept") ? request.headers.at("accept") : "";
    if (accept.find("text/html") != std::string::npos) {
      if (navigation == 0) navigation = request.time;
    } else if (probe == 0 && navigation == 0) {
      probe = request.time;
    }
  }
  ASSERT_GT(probe, 0) << "no probe reached the stand-in";
  ASSERT_GT(navigation, probe) << "no navigation to the web application followed the probe";

  // The start page painted: its mark and texts light up a few hundred pixels of a dark window.
  const auto painted = [](const FrameSample& frame) { return frame.lit >= 200 && frame.light * 20 < frame.pixels; };
  const auto white = [](const FrameSample& frame) { return frame.light * 4 >= frame.pixels; };
  const auto first_paint = std::ranges::find_if(frames, painted);
  ASSERT_NE(first_paint, frames.end()) << "none of " << frames.size() << " samples showed the start page";
  std::cout << frames.size() << " samples; the page was seen " << (first_paint->time - frames.front().time)
            << " s after mapping and " << (probe - first_paint->time) << " s before its probe reached the stand-in\n";
  EXPECT_LT(first_paint->time, probe) << "the probe reached the stand-in " << (first_paint->time - probe)
                                      << " s before the start page was seen painted";
  std::optional<double> first_white;
  std::optional<double> first_blank;  // after the first paint
  for (auto frame = frames.begin(); frame != frames.end() && frame->time < navigation; ++frame) {
    if (white(*frame) && !first_white) first_white = frame->time - frames.front().time;
    // Once painted, the page stays on screen until the web application is asked for.
    if (frame >= first_paint && !painted(*frame) && !first_blank) first_blank = frame->time - first_paint->time;
  }
  EXPECT_FALSE(first_white) << "a white frame " << first_white.value_or(0) << " s after mapping";
  EXPECT_FALSE(first_blank) << "the page was gone " << first_blank.value_or(0) << " s after its first paint";
}

INSTANTIATE_TEST_SUITE_P(Service, FirstPaintTest,
                         ::testing::Values(FirstPaintCase{"answering_at_once", "0"},
                                           FirstPaintCase{"answering_after_two_seconds", "2"}),
                         [](const ::testing::TestParamInfo<FirstPaintCase>& param_info) { return param_info.param.name; });

TEST_F(ProgramTest, StaysOfflineWithoutTheServiceUntilTryAgain) {
  // Nothing answers on the service's port: its connection is taken and dropped at once, so
  // that the start page's probe has certainly failed before the service comes up.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(MURVANE_E2E_PORT));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener, 8), 0);
  start_program();
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  const bool probed = eventually([&] {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    close(connection);
    return true;
  });
  close(listener);
  ASSERT_TRUE(probed) << "the start page did not probe the service";
  screenshot("program-offline.png");

  // The service comes up; the page does not try again by itself.
  start_standin();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(requests().empty()) << "the offline page reached the service by itself";

  // "Try again" (the page's only control) probes and forwards.
  keys(window, {"Tab", "Return"});
  EXPECT_TRUE(eventually([&] { return heartbeat("/").has_value(); })) << "Try again did not reach the service";
  EXPECT_TRUE(program_.running());
}

TEST_F(ProgramTest, LinksOutOfTheApplicationGoToTheSystemBrowser) {
  start_standin();
  start_program();
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(eventually([&] { return heartbeat("/").has_value(); }));
  const std::string document = *heartbeat("/");

  struct Link {
    const char* name;
    int y;
    std::string expected;
  };
  const std::vector<Link> links = {
      {"foreign site", 230, "https://foreign.example/landing"},
      {"target=_blank on the service", 330, kOrigin + "/blank-target"},
      {"mailto", 430, "mailto:help@murvane.test"},
      {"window.open on the service", 630, kOrigin + "/opened-by-script"},
  };
  for (const auto& link : links) {
    click(window, 100, link.y);
    EXPECT_TRUE(eventually([&] { return browser_opened(link.expected); }))
        << link.name << ": the browser was not handed " << link.expected;
  }
  // The window stayed on the same document all along.
  const double after = now_seconds();
  ASSERT_TRUE(eventually([&] { return heartbeat("/", after + 0.3).has_value(); }));
  EXPECT_EQ(*heartbeat("/", after), document);
  for (const auto& request : requests()) {
    EXPECT_NE(request.path, "/blank-target") << "the new-window link was loaded inside the window";
    EXPECT_NE(request.path, "/opened-by-script") << "the script's new window was loaded inside the window";
  }
  // The subframe of a foreign site is neither sent to the browser nor does it stop the page.
  for (const auto& line : read_lines(browser_log())) EXPECT_EQ(line.find("frame.example"), std::string::npos);

  // The in-app link stays in the window.
  click(window, 100, 130);
  EXPECT_TRUE(eventually([&] { return heartbeat("/inside").has_value(); })) << "the in-app link did not load";

  // "/sign-in/google" becomes a sign-in in the browser; its result comes back to the window.
  click(window, 100, 530);
  EXPECT_TRUE(eventually([&] {
    for (const auto& request : requests()) {
      if (request.path == "/auth/enter" && request.query.count("token") && request.query.at("token") == "e2e-token") {
        return true;
      }
    }
    return false;
  })) << "the sign-in did not come back to the window";
  bool link_opened = false;
  for (const auto& line : read_lines(browser_log())) {
    if (line.starts_with(kOrigin + "/auth/link?provider=google&state=")) link_opened = true;
  }
  EXPECT_TRUE(link_opened);
  for (const auto& request : requests()) EXPECT_NE(request.path, "/sign-in/google");
  EXPECT_TRUE(program_.running());
}

TEST_F(ProgramTest, CloseButtonHidesTheWindowAndTheProgramKeepsRunning) {
  start_program();
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(request_close(session_.display(), window));
  EXPECT_TRUE(eventually([&] {
    auto windows = find_windows(session_.display(), "Murvane");
    return windows.size() == 1 && windows[0].id == window && !windows[0].mapped;
  })) << "the window did not hide";
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(program_.running());
  EXPECT_EQ(find_windows(session_.display(), "Murvane").size(), 1u) << "the window was destroyed";
}

TEST_F(ProgramTest, ASecondLaunchBringsTheHiddenWindowBackAndEndsWithZero) {
  start_program();
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(request_close(session_.display(), window));
  ASSERT_TRUE(eventually([&] { return !window_mapped(window); })) << "the window did not hide";

  auto second = run({kProgram.string(), "--some-argument"}, program_environment());
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(eventually([&] { return window_mapped(window); })) << "the running instance did not show its window";
  EXPECT_TRUE(program_.running());
  EXPECT_EQ(find_windows(session_.display(), "Murvane").size(), 1u) << "the second launch made a window of its own";
}

TEST_F(ProgramTest, CookiesOutlastARestart) {
  start_standin();
  start_program();
  ASSERT_NE(main_window(), 0u);
  std::string cookie;
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : requests()) {
      if (request.path == "/alive" && request.headers.count("cookie")) cookie = request.headers.at("cookie");
    }
    return !cookie.empty();
  })) << "the web application's cookie was never sent back";
  std::this_thread::sleep_for(1s);
  program_.stop();

  const double restarted = now_seconds();
  start_program();
  ASSERT_NE(main_window(), 0u);
  EXPECT_TRUE(eventually([&] {
    for (const auto& request : requests()) {
      if (request.time > restarted && request.path == "/" && request.headers.count("cookie") &&
          request.headers.at("cookie") == cookie) {
        return true;
      }
    }
    return false;
  })) << "the second run did not send the cookie " << cookie;
}

TEST_F(ProgramTest, TheGlobalShortcutHidesTheFocusedWindowAndShowsItAgain) {
  start_program();
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  // The keys go through the X server as a keyboard's do (xdotool sends them to a window
  // directly when it is told one, and no key grab sees those).
  focus(window);
  press("ctrl+shift+space");
  EXPECT_TRUE(eventually([&] { return !window_mapped(window); })) << "the focused window did not hide";
  press("ctrl+shift+space");
  EXPECT_TRUE(eventually([&] { return window_mapped(window); })) << "the hidden window did not come back";
  focus(window);
  press("ctrl+shift+space");
  EXPECT_TRUE(eventually([&] { return !window_mapped(window); })) << "the window did not hide a second time";
  EXPECT_TRUE(program_.running());
  EXPECT_EQ(read_file(root() / "logs" / "program.err").find("[shortcut]"), std::string::npos)
      << read_file(root() / "logs" / "program.err");
}

TEST_F(ProgramTest, AGlobalShortcutTakenByAnotherProgramIsLoggedOnceAndTheProgramRunsWithoutIt) {
  auto other = KeyGrab::take(session_.display());
  ASSERT_TRUE(other) << "the other program could not take the combination";
  start_program();
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  const std::string line = "[shortcut] Ctrl/Cmd+Shift+Space is taken by another app: HotKey already registered";
  EXPECT_TRUE(eventually([&] { return error_lines(line) == 1; })) << read_file(root() / "logs" / "program.err");

  // The combination goes to the program that holds it; the window stays as it is.
  press("ctrl+shift+space");
  EXPECT_TRUE(other->pressed(10s));
  EXPECT_TRUE(window_mapped(window));
  EXPECT_TRUE(program_.running());
  EXPECT_EQ(error_lines(line), 1u);
}

TEST_F(ProgramTest, TheTrayIconRegistersShowsTheWindowOnALeftClickAndItsMenuQuits) {
  std::string failure;
  auto tray = TrayDesktop::start(root() / "logs", &failure);
  ASSERT_TRUE(tray) << failure;
  auto& host = tray->host;
  auto environment = tray->environment(program_environment());
  start_program(environment);
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(eventually([&] { return !host->items().empty(); })) << "the tray icon did not register";
  const std::string item = host->items().front();
  const std::string kItem = "org.kde.StatusNotifierItem";

  std::string error;
  Variant tooltip = host->get(item, "/StatusNotifierItem", kItem, "ToolTip", &error);
  ASSERT_TRUE(tooltip) << error;
  const gchar* title = nullptr;
  const gchar* icon_name = nullptr;
  const gchar* description = nullptr;
  GVariant* tooltip_icon = nullptr;
  g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", &icon_name, &tooltip_icon, &title, &description);
  g_variant_unref(tooltip_icon);
  EXPECT_STREQ(title, "Murvane");

  // The icon: 64 x 64 ARGB pixels, transparent at the margin, opaque inside.
  Variant pixmaps = host->get(item, "/StatusNotifierItem", kItem, "IconPixmap", &error);
  ASSERT_TRUE(pixmaps) << error;
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 64);
  ASSERT_EQ(size, 64u * 64u * 4u);
  EXPECT_EQ(argb[0], 0) << "the corner is not transparent";
  bool opaque = false;
  for (gsize i = 0; i < size; i += 4) opaque = opaque || argb[i] == 0xff;
  EXPECT_TRUE(opaque) << "no opaque pixel: the alpha is not in the first byte";
  g_variant_unref(bytes);

  // The menu: the ten entries, the check item on at the first start.
  auto entries = host->menu(item, &error);
  ASSERT_TRUE(entries) << error;
  std::vector<std::string> labels;
  for (const auto& entry : *entries) labels.push_back(entry.type == "separator" ? "-" : entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Murvane", "New chat", "Reconnect", "-", "Developer docs", "-",
                                              "Check for updates\u2026", "Install updates automatically", "-",
                                              "Quit Murvane"}));
  ASSERT_EQ(entries->size(), 10u);
  EXPECT_EQ((*entries)[7].toggle_type, "checkmark");
  EXPECT_EQ((*entries)[7].toggle_state, 1);
  for (const auto& entry : *entries) EXPECT_TRUE(entry.enabled) << entry.label;

  // Closing hides the window; a left click on the icon brings it back.
  ASSERT_TRUE(request_close(session_.display(), window));
  ASSERT_TRUE(eventually([&] { return !window_mapped(window); })) << "the window did not hide";
  ASSERT_TRUE(host->call(item, "/StatusNotifierItem", kItem, "Activate", g_variant_new("(ii)", 0, 0), &error)) << error;
  EXPECT_TRUE(eventually([&] { return window_mapped(window); })) << "Activate did not show the window";

  // "Quit Murvane" ends the program normally.
  host->click(item, (*entries)[9].id);
  auto status = program_.wait_for(30s);
  ASSERT_TRUE(status) << "the program did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

TEST_F(ProgramTest, StartsAndRunsWithoutASessionBus) {
  auto environment = program_environment();
  environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root() / "no-bus-here").string();
  start_program(environment);
  ASSERT_NE(main_window(), 0u);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(program_.running());
  EXPECT_EQ(read_file(root() / "logs" / "program.err").find("Failed"), std::string::npos)
      << read_file(root() / "logs" / "program.err");
}

struct Fault {
  const char* name;
  std::function<void(std::map<std::string, std::string>&)> change;
  std::string expected;
};

class StartupFaultTest : public ProgramTest, public ::testing::WithParamInterface<int> {};

const std::vector<Fault>& faults() {
  static const std::vector<Fault> table = {
      {"the data folder cannot be made",
       [](auto& environment) { environment["XDG_DATA_HOME"] = "/dev/null/murvane"; },
       "Failed to setup app: could not create the web view's data folder"},
      {"there is no display",
       [](auto& environment) {
         environment.erase("DISPLAY");
         environment.erase("GDK_BACKEND");
       },
       "Murvane failed to start: the display could not be opened"},
  };
  return table;
}

TEST_P(StartupFaultTest, EndsThroughTheFailFastStopWithItsTextAndShowsNoWindow) {
  const Fault& fault = faults()[static_cast<size_t>(GetParam())];
  auto environment = program_environment();
  fault.change(environment);
  // Watched from before the start: a window shown at any moment before the end counts
  // (the server takes a program's windows down with it, so none is left afterwards anyway).
  auto watch = WindowWatch::start(session_.display());
  ASSERT_TRUE(watch) << "the display could not be watched";
  start_program(environment);
  auto status = program_.wait_for(30s);
  ASSERT_TRUE(status) << fault.name << ": the program did not end";
  // The fail-fast stop is abort(): an exit code, even a non-zero one, is not it.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT)
      << fault.name << ": wait status " << *status << " is not the end by SIGABRT";
  EXPECT_NE(read_file(root() / "logs" / "program.err").find(fault.expected), std::string::npos)
      << fault.name << ": standard error was\n" << read_file(root() / "logs" / "program.err");
  ASSERT_TRUE(watch->wait_until_all_gone(10s)) << fault.name << ": the ended program's windows are still there";
  EXPECT_EQ(watch->mapped(), 0) << fault.name << ": a window was shown before the program ended";
}

INSTANTIATE_TEST_SUITE_P(Faults, StartupFaultTest, ::testing::Range(0, 2));

}  // namespace
}  // namespace murvane_e2e

// ---- The desktop's own parts: the Edit keys, the policy's hard cases, icons and dialogs ----

namespace murvane_e2e {
namespace {

// An image as 8-bit RGB, read with ImageMagick.
struct Picture {
  int width = 0;
  int height = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

std::optional<Picture> read_picture(const fs::path& file) {
  const std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
  auto size = run({"identify", "-format", "%w %h", file.string()}, environment);
  if (size.exit_code != 0) return std::nullopt;
  Picture picture;
  std::istringstream(size.out) >> picture.width >> picture.height;
  auto pixels = run({"convert", file.string(), "-depth", "8", "rgb:-"}, environment);
  if (pixels.exit_code != 0) return std::nullopt;
  picture.rgb = std::move(pixels.out);
  if (picture.width <= 0 || picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * 3) {
    return std::nullopt;
  }
  return picture;
}

class DesktopTest : public ProgramTest {
 protected:
  std::map<std::string, std::string> x_environment() const {
    auto environment = base_environment();
    environment["DISPLAY"] = session_.display();
    return environment;
  }

  // Has the page carry out a command from a script of its own (no user gesture).
  void page_command(const nlohmann::json& command) {
    std::ofstream(commands(), std::ios::app) << command.dump() << "\n";
  }

  // The text area's value as the page last reported it: the report of its latest change,
  // whatever order the reports arrived in.
  std::optional<std::string> typed() const {
    std::optional<std::string> value;
    long latest = 0;
    for (const auto& request : requests()) {
      if (request.path != "/typed") continue;
      const long n = request.query.count("n") ? std::stol(request.query.at("n")) : 0;
      if (n < latest) continue;
      latest = n;
      value = request.query.count("value") ? request.query.at("value") : "";
    }
    return value;
  }

  // The text area has had the keyboard focus in the page (since its load).
  bool text_area_focused() const {
    return std::ranges::any_of(requests(), [](const Request& r) { return r.path == "/focused"; });
  }

  // The window's pixels, as the X server has them.
  std::optional<Picture> capture(unsigned long window, const std::string& name) {
    const fs::path file = kOutput / name;
    if (run({"import", "-window", std::to_string(window), file.string()}, x_environment()).exit_code != 0) {
      return std::nullopt;
    }
    return read_picture(file);
  }

  // The one mapped top-level window titled `title`.
  unsigned long mapped_window(const std::string& title) {
    unsigned long id = 0;
    eventually([&] {
      for (const auto& window : find_windows(session_.display(), title)) {
        if (window.mapped) id = window.id;
      }
      return id != 0;
    });
    return id;
  }

  // Starts the web application and waits for its first heartbeat.
  std::string web_application(unsigned long* window) {
    start_standin();
    start_program();
    *window = main_window();
    EXPECT_NE(*window, 0u);
    EXPECT_TRUE(eventually([&] { return heartbeat("/").has_value(); })) << "the web application did not load";
    return heartbeat("/").value_or("");
  }

  // Recording browsers still running (started for this test's log).
  size_t browsers_running() const {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string command = read_file(entry.path() / "cmdline");
      count += command.find(kRecordBrowser.string()) != std::string::npos &&
                       command.find(browser_log().string()) != std::string::npos
                   ? 1
                   : 0;
    }
    return count;
  }

  // How many times the browser was handed `address`.
  size_t browser_count(const std::string& address) const {
    return static_cast<size_t>(std::ranges::count(read_lines(browser_log()), address));
  }

  // How many commands the page reports it has carried out.
  size_t commands_run() const {
    return static_cast<size_t>(std::ranges::count_if(requests(), [](const Request& r) { return r.path == "/ran"; }));
  }

  // A foreign host, then the web application (its first document in `document`).
  std::optional<ForeignHost> foreign_host_and_application(const std::string& name, bool secure, unsigned long* window,
                                                          std::string* document) {
    auto host = session_.start_foreign_host(name, secure);
    EXPECT_TRUE(host) << "the foreign host did not start";
    if (!host) return std::nullopt;
    *document = web_application(window);
    return host;
  }

  // The window still shows `document` (a heartbeat of it after now).
  bool still_shows(const std::string& document) {
    const double after = now_seconds();
    if (!eventually([&] { return heartbeat("/", after).has_value(); }, 10s)) return false;
    return *heartbeat("/", after) == document;
  }
};

TEST_F(DesktopTest, ControlZUndoesAndControlYAndControlShiftZRedoInATextArea) {
  unsigned long window = 0;
  web_application(&window);
  ASSERT_NE(window, 0u);
  click(window, 850, 140);  // into the text area
  ASSERT_TRUE(eventually([&] { return text_area_focused(); })) << "the click did not focus the text area";
  // One key at a time, each taken before the next.
  for (const std::string text : {"a", "ab", "abc"}) {
    keys(window, {text.substr(text.size() - 1)});
    ASSERT_TRUE(eventually([&] { return typed() == text; })) << "typing did not reach the text area: "
                                                              << typed().value_or("(nothing)") << ", not " << text;
  }
  struct Step {
    const char* keys;
    const char* value;
  };
  const std::vector<Step> steps = {
      {"ctrl+z", ""}, {"ctrl+y", "abc"}, {"ctrl+z", ""}, {"ctrl+shift+z", "abc"},
  };
  for (const auto& step : steps) {
    keys(window, {step.keys});
    EXPECT_TRUE(eventually([&] { return typed() == step.value; }, 10s))
        << step.keys << ": the text area holds \"" << typed().value_or("(nothing)") << "\", not \"" << step.value
        << "\"";
  }
  EXPECT_TRUE(program_.running());
}

TEST_F(DesktopTest, ALocalServerAndForeignLoadsThatWouldFailGoToTheBrowser) {
  // A plain local server, reached under the local asset host.
  auto server = Process::start({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                                root().string()},
                               base_environment(), root() / "logs" / "local.out", root() / "logs" / "local.err");
  ASSERT_TRUE(server);
  std::string port;
  ASSERT_TRUE(eventually([&] {
    const std::string out = read_file(root() / "logs" / "local.out");
    const auto at = out.find(" port ");
    if (at == std::string::npos) return false;
    port = std::to_string(std::stoi(out.substr(at + 6)));
    return true;
  })) << "the local server did not start";

  // A port on which nothing listens (one the system just handed out and took back).
  std::string closed;
  {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    closed = std::to_string(ntohs(address.sin_port));
    close(probe);
  }

  unsigned long window = 0;
  const std::string document = web_application(&window);
  ASSERT_NE(window, 0u);
  struct Case {
    const char* name;
    nlohmann::json command;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a local server's page", {{"navigate", "http://murvane.localhost:" + port + "/"}},
       "http://murvane.localhost:" + port + "/"},
      // These fail before any response: a server that speaks no TLS, a refused connection, a
      // certificate for another name.
      {"a foreign host whose TLS fails", {{"navigate", "https://tls-fails.localhost:" + port + "/landing"}},
       "https://tls-fails.localhost:" + port + "/landing"},
      {"a foreign host that refuses", {{"navigate", "https://refused.localhost:" + closed + "/landing"}},
       "https://refused.localhost:" + closed + "/landing"},
      // The stand-in's certificate names 127.0.0.1, not localhost.
      {"a foreign host whose certificate fails", {{"navigate", "https://localhost:" + kPort + "/landing"}},
       "https://localhost:" + kPort + "/landing"},
  };
  for (const auto& c : cases) {
    page_command(c.command);
    EXPECT_TRUE(eventually([&] { return browser_opened(c.expected); }))
        << c.name << ": the browser was not handed " << c.expected << "; it has:\n" << read_file(browser_log());
    // The window keeps the page it showed.
    EXPECT_TRUE(still_shows(document)) << c.name << ": the window left the web application";
  }
  screenshot("program-after-failed-loads.png");
  EXPECT_TRUE(program_.running());
  server->stop();
}

// A port that takes connections into its queue and never accepts one: a host that never
// answers. Whether anything connected shows in the queue.
class SilentHost {
 public:
  SilentHost() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = std::to_string(ntohs(address.sin_port));
  }
  ~SilentHost() {
    if (fd_ >= 0) close(fd_);
  }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  const std::string& port() const { return port_; }
  // Connections waiting in the queue (a listening socket reports them as unacknowledged).
  unsigned connections() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_unacked : 0;
  }

 private:
  int fd_ = -1;
  std::string port_;
};

TEST_F(DesktopTest, NavigationsAScriptStartsAreDecidedBeforeAnyRequestAndThePageRunsOn) {
  SilentHost silent;
  ASSERT_FALSE(silent.port().empty());
  unsigned long window = 0;
  std::string document;
  auto foreign = foreign_host_and_application("foreign", false, &window, &document);
  ASSERT_TRUE(foreign && window != 0u);

  struct Case {
    const char* name;
    nlohmann::json command;
    std::string expected;  // what the browser gets once; empty: nothing (the opener takes
                           // only web, mail and telephone addresses)
  };
  const std::string local_server = "http://murvane.localhost:" + foreign->port + "/";
  const std::vector<Case> cases = {
      {"a GET to a foreign host", {{"navigate", foreign->origin() + "/once?token=abc"}},
       foreign->origin() + "/once?token=abc"},
      {"a POST form to a foreign host",
       {{"post", foreign->origin() + "/pay"}, {"fields", {{"amount", "100"}}}}, foreign->origin() + "/pay"},
      {"a host that never answers", {{"navigate", "http://localhost:" + silent.port() + "/wait"}},
       "http://localhost:" + silent.port() + "/wait"},
      {"about:blank", {{"navigate", "about:blank"}}, ""},
      {"about:srcdoc", {{"navigate", "about:srcdoc"}}, ""},
      {"a local server", {{"navigate", local_server}}, local_server},
  };
  for (const auto& c : cases) {
    const size_t run_before = commands_run();
    page_command(c.command);
    if (c.expected.empty()) {
      EXPECT_TRUE(eventually([&] { return commands_run() > run_before; })) << c.name << ": the page did not run it";
    } else {
      EXPECT_TRUE(eventually([&] { return browser_count(c.expected) > 0; }))
          << c.name << ": the browser was not handed " << c.expected << "; it has:\n" << read_file(browser_log());
    }
    // The page keeps running: the same document goes on sending its own requests.
    EXPECT_TRUE(still_shows(document)) << c.name << ": the window left the web application or stopped";
  }
  // The script's sign-in path: a browser sign-in, whose result comes back to the window.
  page_command({{"navigate", kOrigin + "/sign-in/google"}});
  EXPECT_TRUE(eventually([&] { return heartbeat("/auth/enter").has_value(); })) << "the sign-in did not come back";

  for (const auto& c : cases) {
    if (!c.expected.empty()) {
      EXPECT_EQ(browser_count(c.expected), 1u) << c.name;
    }
  }
  size_t links = 0;
  for (const auto& line : read_lines(browser_log())) {
    links += line.starts_with(kOrigin + "/auth/link?provider=google&state=") ? 1 : 0;
    EXPECT_FALSE(line.starts_with("about:")) << line;
  }
  EXPECT_EQ(links, 1u) << read_file(browser_log());
  // Nothing reached the foreign hosts: no request, no connection.
  EXPECT_TRUE(foreign->requests().empty()) << read_file(foreign->record);
  EXPECT_EQ(silent.connections(), 0u);
  for (const auto& request : requests()) EXPECT_NE(request.path, "/sign-in/google");
  EXPECT_TRUE(program_.running());
}

TEST_F(DesktopTest, AFrameKeepsItsOwnNavigationsAndALinkAimedAtTheTopGoesOut) {
  unsigned long window = 0;
  std::string document;
  auto foreign = foreign_host_and_application("framed", true, &window, &document);
  ASSERT_TRUE(foreign && window != 0u);

  // The page's script sends its frame to the foreign host: the frame loads it.
  page_command({{"frame", foreign->origin() + "/framed"}});
  ASSERT_TRUE(eventually([&] { return foreign->requests_for("/framed") == 1; }))
      << "the frame did not load: " << read_file(foreign->record) << "\nbrowser:\n" << read_file(browser_log());
  // Give the frame's document time to paint before clicking into it: wait for the page's
  // next heartbeats.
  ASSERT_TRUE(still_shows(document));

  // A link clicked inside the frame navigates the frame.
  click(window, 100, 715);
  EXPECT_TRUE(eventually([&] { return foreign->requests_for("/framed-next") == 1; }))
      << "the frame's link did not navigate the frame";
  EXPECT_TRUE(still_shows(document));

  // A link of the frame aimed at the top goes to the browser, and the window stays. (The
  // engine does not tell it from the frame's own navigations before its request, so it is
  // decided at its response.)
  click(window, 100, 745);
  EXPECT_TRUE(eventually([&] { return browser_count(foreign->origin() + "/top-target") == 1; }))
      << "the browser was not handed the top-aimed link; it has:\n" << read_file(browser_log());
  EXPECT_TRUE(still_shows(document));
  // A link of the top document itself is decided before any request, as ever.
  click(window, 100, 230);
  EXPECT_TRUE(eventually([&] { return browser_opened("https://foreign.example/landing"); }));
  EXPECT_TRUE(still_shows(document));
  for (const auto& line : read_lines(browser_log())) {
    EXPECT_EQ(line.find("/framed"), std::string::npos) << "a frame's own navigation went to the browser: " << line;
  }
  EXPECT_TRUE(program_.running());
}

TEST_F(DesktopTest, OnlyAHostShownInTheWindowMayAskForAPassword) {
  unsigned long window = 0;
  std::string document;
  auto foreign = foreign_host_and_application("challenger", true, &window, &document);
  ASSERT_TRUE(foreign && window != 0u);

  // A foreign host challenges the frame's load: no dialog, so what is typed next goes to
  // the page and is no password for it.
  page_command({{"frame", foreign->origin() + "/challenge"}});
  ASSERT_TRUE(eventually([&] { return foreign->requests_for("/challenge") >= 1; })) << "the frame did not load";
  ASSERT_TRUE(still_shows(document));
  click(window, 850, 140);  // the page's text area
  keys(window, {"s", "e", "c", "r", "e", "t"});
  EXPECT_TRUE(eventually([&] { return typed() == "secret"; })) << "the keys did not reach the page: "
                                                                 << typed().value_or("(nothing)");
  EXPECT_TRUE(still_shows(document));
  screenshot("program-foreign-challenge.png");
  for (const auto& request : foreign->requests()) {
    EXPECT_FALSE(request["headers"].contains("authorization")) << request.dump();
  }
  EXPECT_EQ(foreign->requests_for("/challenge"), 1u) << "the challenge was answered: " << read_file(foreign->record);

  // The service itself asks as before: the web view's dialog takes the password.
  page_command({{"navigate", kOrigin + "/protected"}});
  ASSERT_TRUE(eventually([&] {
    return std::ranges::any_of(requests(), [](const Request& r) { return r.path == "/protected"; });
  }));
  std::this_thread::sleep_for(1s);  // for the screenshot only
  screenshot("program-service-challenge.png");
  keys(window, {"m", "u", "r", "v", "a", "n", "e", "Tab", "s", "e", "c", "r", "e", "t", "Return"});
  EXPECT_TRUE(eventually([&] { return heartbeat("/protected").has_value(); }))
      << "the service's challenge got no answer through the web view's dialog";
  EXPECT_TRUE(program_.running());
}

TEST_F(DesktopTest, AWindowOpensOnlyFromAClick) {
  unsigned long window = 0;
  const std::string document = web_application(&window);
  ASSERT_NE(window, 0u);
  // From a timer: the page reports once it has called window.open.
  const size_t run_before = commands_run();
  page_command({{"open", kOrigin + "/opened-by-timer"}});
  ASSERT_TRUE(eventually([&] { return commands_run() > run_before; })) << "the page did not run the command";
  // From a click, after it: the browser. A window the timer had asked for would have come to
  // the program before this one, and its browser would have started before this one's, so
  // once this address is in and no browser runs any more, the timer's would be in too.
  click(window, 100, 630);
  ASSERT_TRUE(eventually([&] { return browser_count(kOrigin + "/opened-by-script") == 1; }))
      << read_file(browser_log());
  ASSERT_TRUE(eventually([&] { return browsers_running() == 0; })) << "the recording browser did not end";
  EXPECT_EQ(browser_count(kOrigin + "/opened-by-timer"), 0u) << read_file(browser_log());
  EXPECT_TRUE(still_shows(document));
  for (const auto& request : requests()) {
    EXPECT_NE(request.path, "/opened-by-timer");
    EXPECT_NE(request.path, "/opened-by-script");
  }
}

bool refuses_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

TEST_F(DesktopTest, FiftySignInsInARowLeaveOneListener) {
  // A browser that only notes the address, so every sign-in stays waiting (and fifty of them
  // start quickly).
  const fs::path note = root() / "note-browser.sh";
  std::ofstream(note) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << browser_log().string() << "'\n";
  fs::permissions(note, fs::perms::owner_all);
  std::ofstream(root() / "data" / "applications" / "murvane-e2e-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Noting browser\nExec=" << note.string() << " %u\n"
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  unsigned long window = 0;
  web_application(&window);
  ASSERT_NE(window, 0u);
  page_command({{"navigate", kOrigin + "/sign-in/google"}, {"times", 50}});
  std::vector<std::string> links;
  std::vector<int> ports;
  ASSERT_TRUE(eventually(
      [&] {
        links.clear();
        ports.clear();
        for (const auto& line : read_lines(browser_log())) {
          if (!line.starts_with(kOrigin + "/auth/link?")) continue;
          links.push_back(line);
          ports.push_back(std::stoi(line.substr(line.find("&port=") + 6)));
        }
        return ports.size() == 50;
      },
      90s))
      << ports.size() << " sign-ins reached the browser";
  std::vector<int> listening;
  EXPECT_TRUE(eventually([&] {
    listening = listening_ports(program_.pid());
    return listening.size() == 1;
  })) << listening.size() << " listeners";
  ASSERT_EQ(listening.size(), 1u);
  ASSERT_GE(std::ranges::count(ports, listening.front()), 1) << "the listener is none of the sign-ins'";
  // Every earlier sign-in's port refuses its callback (a port handed out again to the
  // newest one excepted).
  for (int port : ports) {
    if (port != listening.front()) {
      EXPECT_TRUE(refuses_connections(port)) << port;
    }
  }
  // The newest one (the last noted with that port) completes.
  const std::string& link = links[static_cast<size_t>(
      std::ranges::find(ports.rbegin(), ports.rend(), listening.front()).base() - ports.begin() - 1)];
  const std::string state = link.substr(link.find("&state=") + 7, 32);
  auto reply = run({"python3", "-c", "import sys, urllib.request\nprint(urllib.request.urlopen(sys.argv[1], timeout=10).status)",
                    "http://127.0.0.1:" + std::to_string(listening.front()) + "/callback?token=fifty&state=" + state},
                   base_environment());
  EXPECT_EQ(reply.out, "200\n");
  EXPECT_TRUE(eventually([&] { return heartbeat("/auth/enter").has_value(); })) << "the sign-in did not complete";
  EXPECT_TRUE(program_.running());
}

TEST_F(DesktopTest, APageThatTakesControlZItselfSeesItAndTheWebViewLeavesItsText) {
  unsigned long window = 0;
  const std::string document = web_application(&window);
  ASSERT_NE(window, 0u);
  click(window, 850, 340);  // into the page's own editor
  keys(window, {"x", "y", "z"});
  const auto edited = [&] {
    std::optional<std::string> value;
    for (const auto& request : requests()) {
      if (request.path == "/edited") value = request.query.count("value") ? request.query.at("value") : "";
    }
    return value;
  };
  ASSERT_TRUE(eventually([&] { return edited() == "xyz"; })) << edited().value_or("(nothing)");
  const auto seen = [&] {
    std::vector<std::string> keys_seen;
    for (const auto& request : requests()) {
      if (request.path == "/keys") keys_seen.push_back(request.query.at("key") + request.query.at("shift"));
    }
    return keys_seen;
  };
  keys(window, {"ctrl+z", "ctrl+y", "ctrl+shift+z"});
  EXPECT_TRUE(eventually([&] { return seen().size() == 3; })) << seen().size() << " keys reached the page";
  EXPECT_EQ(seen(), (std::vector<std::string>{"z0", "y0", "z1"}));
  // The web view did not undo or redo behind the page's back.
  EXPECT_TRUE(still_shows(document));
  EXPECT_EQ(edited(), "xyz");
}

TEST_F(DesktopTest, TheWindowCarriesTheCompiledInSixteenPixelIcon) {
  start_program();
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  Finished icon;
  ASSERT_TRUE(eventually([&] {
    icon = run({"xprop", "-id", std::to_string(window), "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"},
               x_environment());
    return icon.exit_code == 0 && icon.out.find(" = ") != std::string::npos;
  })) << "the window has no _NET_WM_ICON: " << icon.out;
  std::vector<unsigned long> values;
  std::string list = icon.out.substr(icon.out.find(" = ") + 3);
  std::ranges::replace(list, ',', ' ');
  std::istringstream in(list);
  for (unsigned long value = 0; in >> value;) values.push_back(value);
  // The first image: 16 x 16, the compiled-in pixels as ARGB (straight alpha).
  ASSERT_GE(values.size(), 2u + 256u);
  EXPECT_EQ(values[0], 16u);
  EXPECT_EQ(values[1], 16u);
  const auto expected = murvane_desktop::config::default_window_icon();
  size_t differing = 0;
  for (size_t i = 0; i < 256; ++i) {
    const auto* p = &expected.rgba[i * 4];
    const unsigned long argb = (static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                               (static_cast<unsigned long>(p[1]) << 8) | p[2];
    differing += values[2 + i] == argb ? 0 : 1;
  }
  EXPECT_EQ(differing, 0u) << "pixels of the window's 16 x 16 icon differ from the compiled-in ones";
}

TEST_F(DesktopTest, APageOfTheServiceWithoutColoursOfItsOwnIsDrawnOnWhite) {
  // The window starts in the start page's dark colour; a page of the service that sets no
  // background is drawn as a browser draws it.
  unsigned long window = 0;
  web_application(&window);
  ASSERT_NE(window, 0u);
  page_command({{"navigate", kOrigin + "/plain"}});
  ASSERT_TRUE(eventually([&] {
    return std::ranges::any_of(requests(), [](const Request& r) { return r.path == "/plain"; });
  })) << "the page did not ask for /plain";
  double light_share = 0;
  EXPECT_TRUE(eventually([&] {
    const auto shot = capture(window, "program-plain-page.png");
    if (!shot || shot->width == 0) return false;
    size_t light = 0;
    for (int y = shot->height / 2; y < shot->height; ++y) {
      for (int x = 0; x < shot->width; ++x) {
        const auto c = shot->at(x, y);
        light += c[0] > 0xF0 && c[1] > 0xF0 && c[2] > 0xF0 ? 1 : 0;
      }
    }
    light_share = static_cast<double>(light) / (static_cast<double>(shot->width) * (shot->height - shot->height / 2));
    return light_share > 0.95;
  })) << "the lower half of the plain page is " << light_share * 100 << " % white";
}

TEST_F(DesktopTest, TheStemOfTheMarkGlowsInTheStartPage) {
  // No service: the start page stays, its mark still (the offline state has no pulse).
  start_program();
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  // The stem, #D6FF4B at full strength, found in the window's pixels.
  std::optional<Picture> shot;
  int left = 0;
  int top = 0;
  int bottom = 0;
  ASSERT_TRUE(eventually([&] {
    shot = capture(window, "program-start-page-mark.png");
    if (!shot) return false;
    left = shot->width;
    top = shot->height;
    bottom = -1;
    for (int y = 0; y < shot->height; ++y) {
      for (int x = 0; x < shot->width; ++x) {
        const auto c = shot->at(x, y);
        if (std::abs(c[0] - 0xD6) < 6 && c[1] > 0xF8 && std::abs(c[2] - 0x4B) < 8) {
          left = std::min(left, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
      }
    }
    return bottom >= top && bottom - top >= 4;
  })) << "the mark's stem was not found in the window";
  // Beside the stem, where the page's background would be, lies the glow's light; a little
  // further out, the background (whose own light fades slowly across the page).
  const int middle = (top + bottom) / 2;
  const auto beside = shot->at(left - 2, middle);
  const auto background = shot->at(left - 10, middle);
  EXPECT_GT(beside[1] - background[1], 20) << "no glow two pixels left of the stem: (" << beside[0] << ", "
                                           << beside[1] << ", " << beside[2] << ") on background ("
                                           << background[0] << ", " << background[1] << ", " << background[2]
                                           << ")";
  EXPECT_GT(beside[1] - beside[2], 5) << "the light beside the stem is not the glow's yellow-green";
}

// Counts pixels of the warning icon's orange.
// Pixels of a dialog's icon column (left of its text) that differ from its background.
size_t icon_column_pixels(const Picture& picture) {
  const auto background = picture.at(2, 2);
  size_t drawn = 0;
  for (int y = 0; y < std::min(picture.height, 64); ++y) {
    for (int x = 0; x < std::min(picture.width, 90); ++x) {
      const auto c = picture.at(x, y);
      drawn += std::abs(c[0] - background[0]) + std::abs(c[1] - background[1]) + std::abs(c[2] - background[2]) > 60
                   ? 1
                   : 0;
    }
  }
  return drawn;
}

size_t orange_pixels(const Picture& picture) {
  size_t count = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const auto c = picture.at(x, y);
      count += c[0] > 190 && c[1] > 60 && c[1] < 170 && c[2] < 80 ? 1 : 0;
    }
  }
  return count;
}

TEST_F(DesktopTest, WithoutATrayHostOneLineSaysSoAndAHostThatComesLaterGetsTheIcon) {
  auto bus = SessionBus::start(root() / "logs");
  ASSERT_TRUE(bus) << "dbus-daemon did not start";
  auto environment = program_environment();
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  start_program(environment);
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  const std::string line =
      "[tray] no tray host is present (no StatusNotifierWatcher on the session bus); the tray icon is not shown";
  EXPECT_TRUE(eventually([&] { return error_lines(line) == 1; })) << read_file(root() / "logs" / "program.err");

  // Closing still only hides the window; a second launch brings it back.
  ASSERT_TRUE(request_close(session_.display(), window));
  ASSERT_TRUE(eventually([&] { return !window_mapped(window); })) << "the window did not hide";
  EXPECT_EQ(run({kProgram.string()}, environment).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return window_mapped(window); })) << "the second launch did not show the window";

  // A tray host that starts later gets the icon, and nothing more is said.
  auto host = TrayHost::start(bus->address());
  ASSERT_TRUE(host);
  EXPECT_TRUE(eventually([&] { return !host->items().empty(); })) << "the icon did not register with the new host";
  size_t tray_lines = 0;
  for (const auto& text : read_lines(root() / "logs" / "program.err")) tray_lines += text.starts_with("[tray]") ? 1 : 0;
  EXPECT_EQ(tray_lines, 1u) << read_file(root() / "logs" / "program.err");
  EXPECT_TRUE(program_.running());
}

TEST_F(DesktopTest, AWarningAndAnInformationDialogShowTheirOwnIcons) {
  auto bus = SessionBus::start(root() / "logs");
  ASSERT_TRUE(bus) << "dbus-daemon did not start";
  auto host = TrayHost::start(bus->address());
  ASSERT_TRUE(host);
  start_standin();
  auto environment = program_environment();
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  start_program(environment);
  ASSERT_NE(main_window(), 0u);
  ASSERT_TRUE(eventually([&] { return !host->items().empty(); })) << "the tray icon did not register";
  const std::string item = host->items().front();
  std::string error;
  auto entries = host->menu(item, &error);
  ASSERT_TRUE(entries) << error;
  ASSERT_EQ(entries->size(), 10u);
  const int check = (*entries)[6].id;

  // The stand-in publishes no update: "up to date", an information.
  ASSERT_TRUE(host->click(item, check, &error)) << error;
  const unsigned long information = mapped_window("Murvane is up to date");
  ASSERT_NE(information, 0u) << "no information dialog";
  // Captured again until the dialog has painted its icon (its first frame comes after it maps).
  std::optional<Picture> info;
  eventually([&] {
    info = capture(information, "dialog-information.png");
    return info && icon_column_pixels(*info) > 100u;
  });
  ASSERT_TRUE(info);
  ASSERT_TRUE(request_close(session_.display(), information));
  ASSERT_TRUE(eventually([&] { return find_windows(session_.display(), "Murvane is up to date").empty(); }));

  // No service: "could not check", a warning. The check before may still be ending after its
  // dialog has closed (or the automatic one may run): then the program says it is already
  // checking, and the test asks again once that has been closed.
  standin_.stop();
  unsigned long warning = 0;
  eventually([&] {
    if (!host->click(item, check, &error)) return false;
    unsigned long busy = 0;
    eventually(
        [&] {
          for (const auto& window : find_windows(session_.display(), "Could not check for updates")) {
            if (window.mapped) warning = window.id;
          }
          for (const auto& window : find_windows(session_.display(), "Checking for updates")) {
            if (window.mapped) busy = window.id;
          }
          return warning != 0 || busy != 0;
        },
        10s);
    if (busy != 0 && warning == 0) {
      (void)request_close(session_.display(), busy);
      eventually([&] { return find_windows(session_.display(), "Checking for updates").empty(); }, 10s);
    }
    return warning != 0;
  });
  ASSERT_NE(warning, 0u) << "no warning dialog: " << error;
  std::optional<Picture> warn;
  eventually([&] {
    warn = capture(warning, "dialog-warning.png");
    return warn && orange_pixels(*warn) > 150u;
  });
  ASSERT_TRUE(warn);

  EXPECT_GT(orange_pixels(*warn), 150u) << "the warning dialog shows no warning sign";
  EXPECT_LT(orange_pixels(*info), 10u) << "the information dialog shows the warning's colours";
  // The information dialog has an icon of its own, left of its text (which starts past the
  // icon column): pixels there that are not the dialog's background.
  EXPECT_GT(icon_column_pixels(*info), 100u) << "the information dialog shows no icon";
  ASSERT_TRUE(request_close(session_.display(), warning));
  EXPECT_TRUE(program_.running());
}

}  // namespace
}  // namespace murvane_e2e
