// A second launch of the real program hands over to the running instance before anything of
// the desktop is loaded: without a display, with one that cannot be opened, and from an
// installed copy; the running instance brings its window forward. Launches belong to the
// session named by XDG_SESSION_ID, or, without one, to their display: two displays of one
// user run an instance each.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace murvane_e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = MURVANE_E2E_PROGRAM;
const fs::path kProgramBuild = MURVANE_E2E_PROGRAM_BUILD;
const fs::path kStandIn = MURVANE_E2E_STANDIN;
const fs::path kBundle = MURVANE_E2E_CA_FILE;  // compiled into the test build
const std::string kCmake = MURVANE_E2E_CMAKE;

class HandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << "the test build of the program is missing: " << kProgram;
    std::string error;
    ASSERT_TRUE(session_.open(kStandIn, kBundle, &error)) << error;
  }

  void TearDown() override {
    first_.stop();
    if (HasFailure()) {
      std::cerr << "---- first instance's standard error ----\n" << read_file(root() / "logs" / "first.err") << "\n";
      std::cerr << "---- second launches' standard error ----\n" << read_file(root() / "logs" / "second.err") << "\n";
    }
  }

  fs::path root() const { return session_.root(); }

  std::map<std::string, std::string> base_environment() const { return session_.base_environment(); }
  // The program's environment in one login session of the user.
  std::map<std::string, std::string> program_environment() const {
    auto environment = session_.program_environment();
    environment["XDG_SESSION_ID"] = kSessionId;
    return environment;
  }
  // Where the running instance of that session listens.
  fs::path endpoint() const {
    return root() / "runtime" / ("com.brevonta.murvane.session-" + kSessionId) / "com.brevonta.murvane-siw";
  }

  void start_first(const fs::path& program = kProgram) { start_first(program, program_environment()); }
  void start_first(const fs::path& program, const std::map<std::string, std::string>& environment) {
    auto process = Process::start({program.string()}, environment, root() / "logs" / "first.out",
                                  root() / "logs" / "first.err");
    ASSERT_TRUE(process);
    first_ = std::move(*process);
  }

  // A launch to its end: its wait status, or none when it did not end within the bound.
  std::optional<int> launch(const fs::path& program, const std::map<std::string, std::string>& environment) {
    auto process = Process::start({program.string(), "--some-argument"}, environment, root() / "logs" / "second.out",
                                  root() / "logs" / "second.err");
    if (!process) return std::nullopt;
    return process->wait_for(30s);
  }

  // The first instance's main window, once it is mapped (0 when it never is).
  unsigned long main_window() { return mapped_window(session_.display(), "Murvane", first_); }

  bool window_mapped(unsigned long window) {
    for (const auto& found : find_windows(session_.display(), "Murvane")) {
      if (found.id == window) return found.mapped;
    }
    return false;
  }

  // Closes the window to the tray and waits until it is hidden.
  void hide(unsigned long window) {
    ASSERT_TRUE(request_close(session_.display(), window));
    ASSERT_TRUE(eventually([&] { return !window_mapped(window); })) << "the window did not hide";
  }

  // A second launch that must hand over: it ends with 0, the hidden window comes back and no
  // other window appears.
  void expect_hand_over(const fs::path& program, const std::map<std::string, std::string>& environment) {
    const unsigned long window = main_window();
    ASSERT_NE(window, 0u) << "the first instance did not show its window";
    hide(window);
    auto status = launch(program, environment);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_TRUE(eventually([&] { return window_mapped(window); })) << "the running instance did not show its window";
    EXPECT_TRUE(first_.running());
    EXPECT_EQ(find_windows(session_.display(), "Murvane").size(), 1u) << "the second launch made a window of its own";
    EXPECT_EQ(read_file(root() / "logs" / "second.err"), "");
  }

  static inline const std::string kSessionId = "7";
  ProgramSession session_;
  Process first_;
};

struct DisplayCase {
  const char* name;
  std::function<void(std::map<std::string, std::string>&)> change;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class SecondLaunchDisplayTest : public HandOffTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(SecondLaunchDisplayTest, HandsOverAndEndsWithZero) {
  start_first();
  auto environment = program_environment();
  GetParam().change(environment);
  expect_hand_over(kProgram, environment);
}

INSTANTIATE_TEST_SUITE_P(
    Displays, SecondLaunchDisplayTest,
    ::testing::Values(DisplayCase{"without_a_display",
                                  [](auto& environment) {
                                    environment.erase("DISPLAY");
                                    environment.erase("GDK_BACKEND");
                                  }},
                      DisplayCase{"with_a_display_that_cannot_be_opened",
                                  [](auto& environment) { environment["DISPLAY"] = ":999"; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(HandOffTest, ALaunchRightAfterTheFirstWaitsForItAndHandsOver) {
  start_first();
  // The first has taken the lock (its endpoint is there from that moment) and may still be
  // loading: the second finds the lock taken and waits for its answer.
  ASSERT_TRUE(eventually([&] { return fs::exists(endpoint()); }, 30s))
      << "the first launch did not take the lock";
  auto environment = program_environment();
  environment.erase("DISPLAY");
  auto status = launch(kProgram, environment);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  ASSERT_NE(main_window(), 0u);
  EXPECT_TRUE(first_.running());
  // The second launch has ended, so no window of its own can come after this.
  EXPECT_EQ(find_windows(session_.display(), "Murvane").size(), 1u) << "the second launch made a window of its own";
}

// The libraries the dynamic loader initialised in a launch, from its LD_DEBUG=libs report.
std::vector<std::string> initialised_libraries(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> libraries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    for (const auto& line : read_lines(entry.path())) {
      const std::string marker = "calling init: ";
      if (auto at = line.find(marker); at != std::string::npos) libraries.push_back(line.substr(at + marker.size()));
    }
  }
  return libraries;
}

TEST_F(HandOffTest, ASecondLaunchLoadsNothingOfTheDesktopTheWebViewOrTheNetwork) {
  start_first();
  ASSERT_NE(main_window(), 0u);
  auto environment = program_environment();
  environment["LD_DEBUG"] = "libs";
  environment["LD_DEBUG_OUTPUT"] = (root() / "logs" / "loader").string();
  auto status = launch(kProgram, environment);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  const auto libraries = initialised_libraries(root() / "logs", "loader.");
  bool has_c_library = false;
  for (const auto& library : libraries) {
    has_c_library = has_c_library || library.find("libc.so") != std::string::npos;
    for (const char* unwanted : {"murvane-program", "libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                 "libsoup", "libX11", "libglib-2.0", "libcurl", "libicu", "libarchive", "libsodium"}) {
      EXPECT_EQ(library.find(unwanted), std::string::npos) << "a second launch loaded " << library;
    }
  }
  EXPECT_TRUE(has_c_library) << "the loader's report was not read (" << libraries.size() << " libraries)";

  // The running instance is the one that loaded the program module.
  EXPECT_NE(read_file("/proc/" + std::to_string(first_.pid()) + "/maps").find("murvane-program.so"),
            std::string::npos);
}

TEST_F(HandOffTest, AnInstalledCopyFindsItsModuleAndHandsOver) {
  const fs::path prefix = root() / "prefix";
  auto installed = run({kCmake, "--install", kProgramBuild.string(), "--prefix", prefix.string()}, base_environment(),
                       120s);
  ASSERT_EQ(installed.exit_code, 0) << installed.out;
  const fs::path program = prefix / "bin" / "murvane";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_FALSE(fs::exists(prefix / "bin" / "murvane-program.so")) << "the module was installed beside the program";

  start_first(program);
  auto environment = program_environment();
  environment.erase("DISPLAY");
  expect_hand_over(program, environment);
}

TEST_F(HandOffTest, AProgramFileWithoutItsModuleEndsWithItsText) {
  fs::create_directories(root() / "alone");
  const fs::path alone = root() / "alone" / "murvane";
  fs::copy_file(kProgram, alone);
  auto status = launch(alone, program_environment());
  ASSERT_TRUE(status) << "the launch did not end";
  EXPECT_TRUE(WIFSIGNALED(*status) || (WIFEXITED(*status) && WEXITSTATUS(*status) != 0)) << "it ended normally";
  EXPECT_NE(read_file(root() / "logs" / "second.err").find("Murvane failed to start: the program module is missing"),
            std::string::npos)
      << read_file(root() / "logs" / "second.err");
  EXPECT_TRUE(find_windows(session_.display(), "Murvane").empty());

  // Its lock went with it: the program itself starts as the running instance.
  start_first();
  EXPECT_NE(main_window(), 0u);
}

TEST_F(HandOffTest, ARelativeRuntimeFolderIsNotUsedAndTheCacheFolderServesInstead) {
  auto environment = program_environment();
  environment["XDG_RUNTIME_DIR"] = "runtime";
  start_first(kProgram, environment);
  expect_hand_over(kProgram, environment);
  EXPECT_TRUE(fs::is_socket(root() / "cache" / ("com.brevonta.murvane.session-" + kSessionId) /
                            "com.brevonta.murvane-siw"));
}

TEST_F(HandOffTest, ARuntimeFolderSharedWithOtherUsersIsNotUsedAndTheLaunchSaysSo) {
  const fs::path shared = root() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  auto environment = program_environment();
  environment["XDG_RUNTIME_DIR"] = shared.string();
  start_first(kProgram, environment);
  ASSERT_NE(main_window(), 0u) << "the launch did not run on its own";
  EXPECT_TRUE(fs::is_empty(shared)) << "the launch left its lock or endpoint in a shared folder";
  EXPECT_TRUE(eventually([&] {
    return read_file(root() / "logs" / "first.err")
        .starts_with("[single-instance] single instance cannot be kept, this launch runs on its own: the runtime "
                     "folder " + shared.string() + " is not this user's own private folder (owner " +
                     std::to_string(::geteuid()) + ", mode 1777)\n");
  })) << read_file(root() / "logs" / "first.err");
}

// The mapped main windows of the program on a display.
std::vector<unsigned long> mapped_windows(const std::string& display) {
  std::vector<unsigned long> ids;
  for (const auto& window : find_windows(display, "Murvane")) {
    if (window.mapped) ids.push_back(window.id);
  }
  return ids;
}

TEST_F(HandOffTest, TwoDisplaysOfOneUserRunAnInstanceEachAndEachTakesItsOwnLaunches) {
  fs::create_directories(root() / "logs" / "second-display");
  auto other = XServer::start(root() / "logs" / "second-display");
  ASSERT_TRUE(other) << "the second display did not start";
  // Without a session identifier, as under a display manager that sets none: the display
  // names the session.
  auto on_first = session_.program_environment();
  on_first.erase("XDG_SESSION_ID");
  auto on_second = on_first;
  on_second["DISPLAY"] = other->display();

  start_first(kProgram, on_first);
  const unsigned long first_window = main_window();
  ASSERT_NE(first_window, 0u) << "the first instance did not show its window";
  auto second = Process::start({kProgram.string()}, on_second, root() / "logs" / "other.out",
                               root() / "logs" / "other.err");
  ASSERT_TRUE(second);
  unsigned long second_window = 0;
  ASSERT_TRUE(eventually([&] {
    auto ids = mapped_windows(other->display());
    if (!ids.empty()) second_window = ids.front();
    return second_window != 0 || !second->running();
  }))
      << "no window on the second display";
  ASSERT_NE(second_window, 0u) << "the launch on the second display ended: " << read_file(root() / "logs" / "other.err");
  EXPECT_TRUE(first_.running());
  EXPECT_TRUE(second->running());
  EXPECT_EQ(mapped_windows(session_.display()).size(), 1u);

  // A later launch on each display hands over to that display's instance.
  hide(first_window);
  auto status = launch(kProgram, on_first);
  ASSERT_TRUE(status) << "the launch on the first display did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_TRUE(eventually([&] { return window_mapped(first_window); })) << "the first display's window did not come back";

  ASSERT_TRUE(request_close(other->display(), second_window));
  ASSERT_TRUE(eventually([&] { return mapped_windows(other->display()).empty(); })) << "the second window did not hide";
  status = launch(kProgram, on_second);
  ASSERT_TRUE(status) << "the launch on the second display did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_TRUE(eventually([&] { return mapped_windows(other->display()) == std::vector<unsigned long>{second_window}; }))
      << "the second display's window did not come back";
  EXPECT_EQ(find_windows(session_.display(), "Murvane").size(), 1u);
  EXPECT_EQ(read_file(root() / "logs" / "second.err"), "");
  second->stop();
}

}  // namespace
}  // namespace murvane_e2e
