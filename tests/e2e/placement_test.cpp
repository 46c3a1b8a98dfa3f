// The real program under a real window manager (openbox) on a private X server: the window
// placement it restores at start and writes at quit, and the keyboard focus it takes when it
// is brought forward.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support.h"
#include "tray_host.h"
#include "window_manager.h"

namespace murvane_e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = MURVANE_E2E_PROGRAM;
const fs::path kStandIn = MURVANE_E2E_STANDIN;
const fs::path kBundle = MURVANE_E2E_CA_FILE;  // compiled into the test build

// The screen of the test's X server.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

struct Saved {
  unsigned width;
  unsigned height;
  int x;
  int y;
  int prev_x;
  int prev_y;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

// The file's text for one entry "main", written out here as the format says (not by the
// program's own formatter).
std::string file_text(const Saved& s) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "{\n  \"main\": {\n    \"width\": " + std::to_string(s.width) + ",\n    \"height\": " +
         std::to_string(s.height) + ",\n    \"x\": " + std::to_string(s.x) + ",\n    \"y\": " + std::to_string(s.y) +
         ",\n    \"prev_x\": " + std::to_string(s.prev_x) + ",\n    \"prev_y\": " + std::to_string(s.prev_y) +
         ",\n    \"maximized\": " + flag(s.maximized) + ",\n    \"visible\": " + flag(s.visible) +
         ",\n    \"decorated\": " + flag(s.decorated) + ",\n    \"fullscreen\": " + flag(s.fullscreen) + "\n  }\n}";
}

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare(true); }

  void prepare(bool window_manager) {
    ASSERT_TRUE(fs::exists(kProgram)) << "the test build of the program is missing: " << kProgram;
    std::string error;
    ASSERT_TRUE(session_.open(kStandIn, kBundle, &error)) << error;
    if (!window_manager) return;
    window_manager_ = WindowManager::start(session_.display(), root() / "wm");
    ASSERT_TRUE(window_manager_) << "openbox did not come up: " << read_file(root() / "wm" / "openbox.log");
  }

  void TearDown() override {
    program_.stop();
    if (HasFailure()) {
      std::cerr << "---- program's standard error ----\n" << read_file(root() / "logs" / "program.err") << "\n";
    }
  }

  fs::path root() const { return session_.root(); }
  fs::path placement_file() const { return root() / "config" / "com.brevonta.murvane" / ".window-state.json"; }
  void save(const std::string& text) const {
    fs::create_directories(placement_file().parent_path());
    std::ofstream(placement_file(), std::ios::binary) << text;
  }

  std::map<std::string, std::string> base_environment() const { return session_.base_environment(); }
  std::map<std::string, std::string> x_environment() const { return session_.x_environment(); }
  std::map<std::string, std::string> program_environment() const { return session_.program_environment(); }

  void start_program(const std::map<std::string, std::string>& environment) {
    auto process = session_.start_program(kProgram, environment);
    ASSERT_TRUE(process);
    program_ = std::move(*process);
  }

  // The main window once the window manager has framed and mapped it; 0 when it is not.
  unsigned long main_window() {
    unsigned long id = 0;
    eventually([&] {
      id = find_client(session_.display(), "Murvane");
      if (id == 0) return !program_.running();
      auto state = managed_window(session_.display(), id);
      const bool shown = state && (window_manager_ ? state->framed : focusable(id));
      return shown || !program_.running();
    });
    return id;
  }

  // Mapped (without a window manager nothing frames a window).
  bool focusable(unsigned long window) {
    return run({"xdotool", "search", "--onlyvisible", "--name", "^Murvane$"}, x_environment()).out.find(
               std::to_string(window)) != std::string::npos;
  }

  ManagedWindow state_of(unsigned long window) {
    return managed_window(session_.display(), window).value_or(ManagedWindow{});
  }

  // Waits until the window stands at the frame position and has the client size.
  bool placed_at(unsigned long window, int x, int y, unsigned width, unsigned height) {
    return eventually([&] {
      auto state = managed_window(session_.display(), window);
      return state && state->framed && state->frame_x == x && state->frame_y == y && state->width == width &&
             state->height == height;
    }, 15s);
  }

  void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(run(argv, x_environment()).exit_code, 0) << arguments.front();
  }

  // Control+Q, the menu's Quit, typed into the window; the program ends with 0.
  void quit(unsigned long window) {
    xdotool({"windowfocus", "--sync", std::to_string(window), "key", "ctrl+q"});
    auto status = program_.wait_for(30s);
    ASSERT_TRUE(status) << "the program did not quit";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  }

  std::string current_file() const { return read_file(placement_file()); }

  ProgramSession session_;
  std::unique_ptr<WindowManager> window_manager_;
  Process program_;
};

// The window manager's own place for a window of this size: the middle of the screen.
std::pair<int, int> centred(const ManagedWindow& w) {
  return {(kScreenWidth - static_cast<int>(w.width) - w.left - w.right) / 2,
          (kScreenHeight - static_cast<int>(w.height) - w.top - w.bottom) / 2};
}

struct RestoreCase {
  const char* name;
  Saved saved;
};

void PrintTo(const RestoreCase& c, std::ostream* out) { *out << c.name; }

class SavedPlacementTest : public PlacementTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(SavedPlacementTest, IsAppliedAtStartAndWrittenBackUnchanged) {
  const Saved& saved = GetParam().saved;
  save(file_text(saved));
  start_program(program_environment());
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u) << "no main window was mapped";
  if (saved.maximized) {
    EXPECT_TRUE(eventually([&] { return state_of(window).maximized; }, 15s)) << "the window was not maximized";
  } else {
    EXPECT_TRUE(placed_at(window, saved.x, saved.y, saved.width, saved.height))
        << "the frame stands at " << state_of(window).frame_x << "," << state_of(window).frame_y << " with "
        << state_of(window).width << "x" << state_of(window).height;
    EXPECT_FALSE(state_of(window).maximized);
  }
  // Nothing moved but the restore itself: the file comes back byte for byte.
  quit(window);
  EXPECT_EQ(current_file(), file_text(saved));
}

INSTANTIATE_TEST_SUITE_P(
    Placements, SavedPlacementTest,
    ::testing::Values(RestoreCase{"normal", Saved{900, 700, 50, 60, 40, 30}},
                      // Placed at (prev_x, prev_y) with its size, then maximized.
                      RestoreCase{"maximized", Saved{900, 700, 0, 0, 150, 120, true}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PlacementTest, TheUsersMoveAndResizeAreWrittenAtQuit) {
  save(file_text(Saved{800, 600, 100, 100, 100, 100}));
  start_program(program_environment());
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(placed_at(window, 100, 100, 800, 600));

  xdotool({"windowmove", std::to_string(window), "200", "150"});
  ASSERT_TRUE(placed_at(window, 200, 150, 800, 600)) << "the window did not move";
  xdotool({"windowsize", std::to_string(window), "900", "700"});
  ASSERT_TRUE(placed_at(window, 200, 150, 900, 700)) << "the window did not take the new size";

  quit(window);
  EXPECT_EQ(current_file(), file_text(Saved{900, 700, 200, 150, 100, 100}));
}

TEST_F(PlacementTest, APlacementOnNoMonitorLeavesThePositionToTheWindowManager) {
  // The first start, no file: where the window manager puts the window, and the one entry
  // written at quit.
  start_program(program_environment());
  unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  ManagedWindow first = state_of(window);
  EXPECT_EQ(std::make_pair(first.frame_x, first.frame_y), centred(first));
  EXPECT_EQ(first.width, 1120u);
  EXPECT_EQ(first.height, 800u);
  quit(window);
  auto written = nlohmann::json::parse(current_file(), nullptr, false);
  ASSERT_TRUE(written.is_object()) << current_file();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written["main"]["width"], 1120);
  EXPECT_EQ(written["main"]["height"], 800);
  EXPECT_EQ(written["main"]["x"], first.frame_x);
  EXPECT_EQ(written["main"]["y"], first.frame_y);
  EXPECT_EQ(written["main"]["maximized"], false);
  EXPECT_EQ(written["main"]["visible"], true);

  // No corner of the saved rectangle lies on the one monitor: the size is applied, the
  // position is the window manager's for a window of that size.
  save(file_text(Saved{1000, 700, 5000, 5000, 4000, 4000}));
  start_program(program_environment());
  window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(eventually([&] { return state_of(window).width == 1000u && state_of(window).height == 700u; }, 15s));
  const ManagedWindow second = state_of(window);
  EXPECT_EQ(std::make_pair(second.frame_x, second.frame_y), centred(second));
  quit(window);
  auto rewritten = nlohmann::json::parse(current_file(), nullptr, false);
  ASSERT_TRUE(rewritten.is_object()) << current_file();
  EXPECT_EQ(rewritten["main"]["x"], second.frame_x);
  EXPECT_EQ(rewritten["main"]["width"], 1000);
}

TEST_F(PlacementTest, AKilledProgramWritesNoFile) {
  start_program(program_environment());
  unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  kill(program_.pid(), SIGKILL);
  ASSERT_TRUE(program_.wait_for(10s));
  EXPECT_FALSE(fs::exists(placement_file()));

  // The file of an earlier run stays as it was, although the window moved in this one.
  const std::string earlier = file_text(Saved{800, 600, 100, 100, 100, 100});
  save(earlier);
  start_program(program_environment());
  window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(placed_at(window, 100, 100, 800, 600));
  xdotool({"windowmove", std::to_string(window), "300", "200"});
  ASSERT_TRUE(placed_at(window, 300, 200, 800, 600));
  kill(program_.pid(), SIGKILL);
  ASSERT_TRUE(program_.wait_for(10s));
  EXPECT_EQ(current_file(), earlier);
}

TEST_F(PlacementTest, AWindowHiddenInTheTrayAtQuitKeepsItsPlacementAndComesBackShown) {
  std::string failure;
  auto tray = TrayDesktop::start(root() / "logs", &failure);
  ASSERT_TRUE(tray) << failure;
  auto& host = tray->host;
  auto environment = tray->environment(program_environment());
  const Saved saved{900, 700, 50, 60, 40, 30};
  save(file_text(saved));
  start_program(environment);
  unsigned long window = main_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(placed_at(window, 50, 60, 900, 700));
  ASSERT_TRUE(eventually([&] { return !host->items().empty(); })) << "the tray icon did not register";
  const std::string item = host->items().front();

  // Closed, it hides in the tray; brought back, it stands where it stood.
  ASSERT_TRUE(request_close(session_.display(), window));
  ASSERT_TRUE(eventually([&] { return !focusable(window); })) << "the window did not hide";
  std::string error;
  ASSERT_TRUE(host->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 0, 0), &error))
      << error;
  EXPECT_TRUE(placed_at(window, 50, 60, 900, 700)) << "the window came back at " << state_of(window).frame_x << ","
                                                   << state_of(window).frame_y;

  // Hidden again, and the program quits from the tray menu.
  ASSERT_TRUE(request_close(session_.display(), window));
  ASSERT_TRUE(eventually([&] { return !focusable(window); })) << "the window did not hide";
  auto entries = host->menu(item, &error);
  ASSERT_TRUE(entries) << error;
  ASSERT_EQ(entries->back().label, "Quit Murvane");
  ASSERT_TRUE(host->click(item, entries->back().id, &error)) << error;
  auto status = program_.wait_for(30s);
  ASSERT_TRUE(status) << "the program did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  Saved hidden = saved;
  hidden.visible = false;
  EXPECT_EQ(current_file(), file_text(hidden));

  // A saved hidden window is not hidden at the next start: it opens where it stood.
  start_program(environment);
  window = main_window();
  ASSERT_NE(window, 0u) << "the window was not shown";
  EXPECT_TRUE(placed_at(window, 50, 60, 900, 700));
}

struct FileCase {
  const char* name;
  std::string text;
  bool applied;  // read as a placement (900 x 700 at 50, 60); otherwise as no file at all
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class PlacementFileTest : public PlacementTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(PlacementFileTest, IsReadAsThePlacementOrAsNoneAndTheProgramStarts) {
  save(GetParam().text);
  start_program(program_environment());
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u) << "the program did not start";
  if (GetParam().applied) {
    EXPECT_TRUE(placed_at(window, 50, 60, 900, 700));
  } else {
    ASSERT_TRUE(eventually([&] { return state_of(window).width == 1120u && state_of(window).height == 800u; }, 15s));
    const ManagedWindow state = state_of(window);
    EXPECT_EQ(std::make_pair(state.frame_x, state.frame_y), centred(state));
  }
  // At quit a whole file replaces it.
  quit(window);
  auto written = nlohmann::json::parse(current_file(), nullptr, false);
  ASSERT_TRUE(written.is_object()) << current_file();
  EXPECT_EQ(written["main"]["width"], GetParam().applied ? 900 : 1120);
  EXPECT_FALSE(written["main"].contains("extra"));
}

const std::string kGood =
    R"({"main":{"width":900,"height":700,"x":50,"y":60,"prev_x":50,"prev_y":60,"maximized":false,)"
    R"("visible":true,"decorated":true,"fullscreen":false}})";

INSTANTIATE_TEST_SUITE_P(
    Files, PlacementFileTest,
    ::testing::Values(
        FileCase{"cut_short", kGood.substr(0, 60), false},
        FileCase{"width_as_text",
                 R"({"main":{"width":"900","height":700,"x":50,"y":60,"prev_x":50,"prev_y":60,"maximized":false,)"
                 R"("visible":true,"decorated":true,"fullscreen":false}})",
                 false},
        FileCase{"missing_prev_y",
                 R"({"main":{"width":900,"height":700,"x":50,"y":60,"prev_x":50,"maximized":false,)"
                 R"("visible":true,"decorated":true,"fullscreen":false}})",
                 false},
        FileCase{"unknown_key_with_a_fraction",
                 R"({"main":{"width":900,"height":700,"x":50,"y":60,"prev_x":50,"prev_y":60,"extra":2.5,)"
                 R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
                 true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the keyboard focus ----

// With a window manager (openbox) and with none (the X server itself then decides on each
// focus request by its time).
class FocusTest : public PlacementTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { prepare(GetParam()); }

  // The user gives the window the focus: a click with a window manager, which focuses on
  // a click; without one, the focus set on the window as a program does.
  void give_focus(unsigned long window, int x, int y) {
    if (window_manager_) {
      xdotool({"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y), "click", "1"});
    } else {
      xdotool({"windowfocus", "--sync", std::to_string(window)});
    }
  }
};

TEST_P(FocusTest, EachWayOfBringingTheWindowForwardGivesItTheKeyboardFocus) {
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
  std::string error;
  auto entries = host->menu(item, &error);
  ASSERT_TRUE(entries) << error;
  ASSERT_EQ((*entries)[0].label, "Open Murvane");
  const int open_id = (*entries)[0].id;

  auto other = OtherClient::open(session_.display(), "Other program", window_manager_ != nullptr);
  ASSERT_TRUE(other) << "the other program's window was not managed";

  struct Way {
    const char* name;
    std::function<void()> act;
  };
  const std::vector<Way> ways = {
      {"Control+Shift+Space", [&] { xdotool({"key", "ctrl+shift+space"}); }},
      {"tray Activate",
       [&] {
         EXPECT_TRUE(host->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", 0, 0), &error))
             << error;
       }},
      {"tray menu \"Open Murvane\"", [&] { EXPECT_TRUE(host->click(item, open_id, &error)) << error; }},
      {"second launch", [&] { EXPECT_EQ(run({kProgram.string()}, environment).exit_code, 0); }},
  };
  for (const auto& way : ways) {
    // The user clicks into the window and types, then clicks the other program's window.
    give_focus(window, 400, 300);
    ASSERT_TRUE(eventually([&] { return focus_within(session_.display(), window); }, 10s))
        << way.name << ": the click did not focus the window";
    xdotool({"key", "--delay", "50", "a", "b", "c"});
    give_focus(other->window(), 50, 30);
    ASSERT_TRUE(eventually([&] { return focus_within(session_.display(), other->window()); }, 10s))
        << way.name << ": the other program did not take the focus";
    other->note_user_input();

    way.act();
    EXPECT_TRUE(eventually([&] { return focus_within(session_.display(), window); }, 10s))
        << way.name << ": the window did not get the keyboard focus";
  }
  EXPECT_TRUE(program_.running());
}

INSTANTIATE_TEST_SUITE_P(Desktops, FocusTest, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "openbox" : "no_window_manager"; });

}  // namespace
}  // namespace murvane_e2e
