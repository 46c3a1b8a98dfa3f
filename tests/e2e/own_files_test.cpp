// The real program on a private X server with something other than its own file at the name
// of one of its files in the configuration folder (a folder, a named pipe, a link to a device,
// a file far too large), and with a placement file kept elsewhere behind a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support.h"
#include "window_manager.h"

namespace murvane_e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = MURVANE_E2E_PROGRAM;
const fs::path kStandIn = MURVANE_E2E_STANDIN;
const fs::path kBundle = MURVANE_E2E_CA_FILE;  // compiled into the test build

constexpr const char* kPlacementName = ".window-state.json";
constexpr const char* kPreferenceName = "updates.json";

// Everything under `folder` as it stands, links not followed: kind, link text, size.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  if (!fs::exists(fs::symlink_status(folder))) return seen;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    std::string what;
    if (S_ISLNK(info.st_mode)) {
      what = "link to " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      what = "folder";
    } else if (S_ISFIFO(info.st_mode)) {
      what = "named pipe";
    } else if (S_ISREG(info.st_mode)) {
      what = "file of " + std::to_string(info.st_size) + " bytes";
    } else {
      what = "other";
    }
    seen[it->path().lexically_relative(folder).string()] = what;
  }
  return seen;
}

class OwnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << "the test build of the program is missing: " << kProgram;
    std::string error;
    ASSERT_TRUE(session_.open(kStandIn, kBundle, &error)) << error;
    fs::create_directories(config());
  }

  void TearDown() override {
    program_.stop();
    if (HasFailure()) {
      std::cerr << "---- program's standard error ----\n" << read_file(root() / "logs" / "program.err") << "\n";
    }
  }

  fs::path root() const { return session_.root(); }
  fs::path config() const { return root() / "config" / "com.brevonta.murvane"; }
  std::map<std::string, std::string> x_environment() const { return session_.x_environment(); }

  void start_program() {
    auto process = session_.start_program(kProgram, session_.program_environment());
    ASSERT_TRUE(process);
    program_ = std::move(*process);
    started_ = std::chrono::steady_clock::now();
  }

  // The main window once it is mapped (0 when it is not within a minute), and how long that took.
  unsigned long main_window() {
    const unsigned long id = mapped_window(session_.display(), "Murvane", program_, 60s);
    if (id != 0) {
      const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
      std::printf("[ figure ] the window was mapped %.2f s after the start\n", took);
    }
    return id;
  }

  // Control+Q, the menu's Quit, typed into the window; the program ends with 0.
  void quit(unsigned long window) {
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", "ctrl+q"}, x_environment())
                  .exit_code,
              0);
    auto status = program_.wait_for(30s);
    ASSERT_TRUE(status) << "the program did not quit";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  }

  // The program's standard error lines that start with `start`.
  std::vector<std::string> error_lines(const std::string& start) const {
    std::vector<std::string> found;
    for (const auto& line : read_lines(root() / "logs" / "program.err")) {
      if (line.rfind(start, 0) == 0) found.push_back(line);
    }
    return found;
  }

  ProgramSession session_;
  Process program_;
  std::chrono::steady_clock::time_point started_;
};

// ---- something else at a file's name ----

struct StandIn {
  const char* name;
  std::function<void(const fs::path& at)> make;
  std::string problem;  // as the program's line tells it
};

struct NameCase {
  std::string file;  // the file's name in the configuration folder
  StandIn stand_in;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.file << " " << c.stand_in.name; }

class OwnFileNameTest : public OwnFilesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(OwnFileNameTest, TheWindowComesAndQuitsAndTheThingStays) {
  const fs::path at = config() / GetParam().file;
  GetParam().stand_in.make(at);
  const auto before = snapshot(config());

  start_program();
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u) << "no main window was mapped";
  quit(window);

  // Said once, as the file was not read.
  const bool placement = GetParam().file == kPlacementName;
  const std::string said = placement ? "[window-placement] the saved placements are not used: "
                                     : "[updates] the preference is not read and counts as automatic: ";
  EXPECT_EQ(error_lines(said), std::vector<std::string>{said + at.string() + " " + GetParam().stand_in.problem});

  // Nothing in the folder changed but the placement file the quit writes: a new one beside
  // the preference's stand-in, and one in place of a placement file too large to be one.
  auto expected = before;
  const auto after = snapshot(config());
  const bool replaced = !placement || std::string(GetParam().stand_in.name) == "sparse_100_MB";
  if (replaced) {
    ASSERT_TRUE(after.count(kPlacementName)) << "no placement file was written";
    expected[kPlacementName] = after.at(kPlacementName);
    EXPECT_EQ(after.at(kPlacementName).rfind("file of ", 0), 0u) << after.at(kPlacementName);
    auto written = nlohmann::json::parse(read_file(config() / kPlacementName), nullptr, false);
    EXPECT_TRUE(written.is_object() && written.contains("main")) << read_file(config() / kPlacementName);
  }
  EXPECT_EQ(after, expected);
}

const std::vector<StandIn> kStandIns = {
    {"folder",
     [](const fs::path& at) {
       fs::create_directories(at);
       std::ofstream(at / "inside.txt") << "kept";
     },
     "is a folder, not a regular file"},
    {"named_pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
     "is a named pipe, not a regular file"},
    {"link_to_dev_zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
     "is a character device, not a regular file"},
    // 100 MB of nothing, without the disk space.
    {"sparse_100_MB",
     [](const fs::path& at) {
       std::ofstream(at, std::ios::binary).close();
       ASSERT_EQ(::truncate(at.c_str(), 100'000'000), 0);
     },
     ""},
};

std::vector<NameCase> name_cases() {
  std::vector<NameCase> cases;
  for (const std::string file : {kPlacementName, kPreferenceName}) {
    for (StandIn stand_in : kStandIns) {
      if (std::string(stand_in.name) == "sparse_100_MB") {
        stand_in.problem = file == kPlacementName ? "is larger than 1048576 bytes" : "is larger than 65536 bytes";
      }
      cases.push_back({file, stand_in});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Names, OwnFileNameTest, ::testing::ValuesIn(name_cases()), [](const auto& param_info) {
  return std::string(param_info.param.file == kPlacementName ? "placement_" : "preference_") +
         param_info.param.stand_in.name;
});

// ---- a placement file kept elsewhere ----

// Under a window manager (openbox), where the placement tests know the frame.
TEST_F(OwnFilesTest, APlacementFileBehindALinkStaysALinkAndItsFileGetsTheNewPlacement) {
  auto window_manager = WindowManager::start(session_.display(), root() / "wm");
  ASSERT_TRUE(window_manager) << "openbox did not come up: " << read_file(root() / "wm" / "openbox.log");
  const fs::path kept = root() / "settings" / "murvane-placement.json";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept, std::ios::binary)
      << R"({"main":{"width":800,"height":600,"x":100,"y":100,"prev_x":100,"prev_y":100,"maximized":false,)"
      << R"("visible":true,"decorated":true,"fullscreen":false}})";
  fs::create_symlink("../../settings/murvane-placement.json", config() / kPlacementName);

  start_program();
  unsigned long window = 0;
  auto placed_at = [&](int x, int y, unsigned width, unsigned height) {
    return eventually(
        [&] {
          if (window == 0) window = find_client(session_.display(), "Murvane");
          auto state = window ? managed_window(session_.display(), window) : std::nullopt;
          return state && state->framed && state->frame_x == x && state->frame_y == y && state->width == width &&
                 state->height == height;
        },
        60s);
  };
  ASSERT_TRUE(placed_at(100, 100, 800, 600)) << "the placement behind the link was not applied";
  ASSERT_EQ(run({"xdotool", "windowmove", std::to_string(window), "200", "150"}, x_environment()).exit_code, 0);
  ASSERT_TRUE(placed_at(200, 150, 800, 600)) << "the window did not move";
  ASSERT_EQ(run({"xdotool", "windowsize", std::to_string(window), "900", "700"}, x_environment()).exit_code, 0);
  ASSERT_TRUE(placed_at(200, 150, 900, 700)) << "the window did not take the new size";
  quit(window);

  EXPECT_EQ(snapshot(config()),
            (std::map<std::string, std::string>{{kPlacementName, "link to ../../settings/murvane-placement.json"}}));
  EXPECT_EQ(snapshot(kept.parent_path()).size(), 1u) << "a temporary file was left beside the kept file";
  auto written = nlohmann::json::parse(read_file(kept), nullptr, false);
  ASSERT_TRUE(written.is_object()) << read_file(kept);
  EXPECT_EQ(written["main"]["width"], 900);
  EXPECT_EQ(written["main"]["height"], 700);
  EXPECT_EQ(written["main"]["x"], 200);
  EXPECT_EQ(written["main"]["y"], 150);
}

}  // namespace
}  // namespace murvane_e2e
