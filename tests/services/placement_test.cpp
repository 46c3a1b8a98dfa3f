/*
 * Runs the window placement service inside an app on a simulated headless desktop. The tests cover
 * restoring a saved entry when a window opens, recording user moves and resizes, refreshing
 * entries on a close request, and writing the whole table at exit. The PlacementTest fixture
 * writes the file before starting the service, then inspects two things: the desktop's record of
 * each window, and the service's own table, read under its mutex. Parameterized suites pin down
 * the rule that decides whether a saved position is used, and what the service does with each kind
 * of object at the file's name. The last tests run the whole program and check the file it leaves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "services/window_placement.h"
#include "support.h"

namespace murvane_desktop::services {
namespace {

using testing::read_text;
using testing::RunningProgram;
using testing::ServiceApp;
using testing::write_text;

constexpr PhysicalPosition kCreatedAt{100, 100};  // where the simulated desktop puts a new window

// Leaves prev_x, prev_y and all the boolean fields at their defaults.
WindowPlacement entry(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y) {
  WindowPlacement placement;
  placement.width = width;
  placement.height = height;
  placement.x = x;
  placement.y = y;
  return placement;
}

// An application with the placement service only; the file is written before it starts.
class PlacementTest : public ::testing::Test {
 protected:
  // Each call replaces the app with a fresh one on the given monitors, by default a single
  // 1920x1080 monitor at the origin. Any file text is written before start so that the service
  // finds it when it loads. A failing ASSERT here returns from start only, and the calling test
  // then carries on.
  void start(const std::optional<std::string>& file = std::nullopt,
             std::vector<Monitor> monitors = {Monitor{{0, 0}, {1920, 1080}}}) {
    headless::Desktop::Options options;
    options.monitors = std::move(monitors);
    service_app_ = std::make_unique<ServiceApp>(options);
    if (file) write_text(file_path(), *file);
    ASSERT_TRUE(service_app_->start({window_placement_service(kAllPlacementFlags)}));
  }
  // Writes the entries in the formatter's own layout, so these tests do not depend on the exact
  // text.
  void start_with(const PlacementEntries& entries, std::vector<Monitor> monitors = {Monitor{{0, 0}, {1920, 1080}}}) {
    start(format_window_placements(entries), std::move(monitors));
  }
  std::filesystem::path file_path() const { return service_app_->config_dir() / kPlacementFileName; }
  Window open(const std::string& label = "main", bool visible = true) {
    auto window = service_app_->open_window(label, visible);
    EXPECT_TRUE(window.has_value());
    return *window;
  }
  // The desktop's view of the window: its position, size and flags as the simulated desktop holds
  // them.
  headless::WindowRecord record(const std::string& label = "main") { return *desktop().window(label); }
  // The entry the service holds for `label` now.
  std::optional<WindowPlacement> held(const std::string& label = "main") {
    // The service updates entries from window events, so the table is read under its mutex and the
    // entry is returned as a copy taken while the lock is held.
    auto& table = *service_app_->app().state<PlacementState>().table;
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(label);
    if (found == table.entries.end()) return std::nullopt;
    return found->second;
  }
  headless::Desktop& desktop() { return service_app_->desktop(); }
  const App& app() { return service_app_->app(); }

  std::unique_ptr<ServiceApp> service_app_;
};

// The window is created hidden. With no saved entry, the restore still shows and focuses it. The
// held entry was captured before the show, so it records the created size 800x600 at kCreatedAt
// with visible false.
TEST_F(PlacementTest, NoFileCapturesTheWindowAndShowsIt) {
  start();
  open("main", /*visible=*/false);
  auto window = record();
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  WindowPlacement expected = entry(800, 600, kCreatedAt.x, kCreatedAt.y);
  expected.visible = false;  // as it was created, before the restore showed it
  EXPECT_EQ(held(), expected);
}

// width -1 makes the whole table unreadable, so the window keeps its created position and the held
// entry is captured fresh.
TEST_F(PlacementTest, DamagedFileIsReadAsNoFile) {
  start(R"({"main":{"width":-1,"height":600,"x":5,"y":5,"prev_x":0,"prev_y":0,)"
        R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})");
  open();
  EXPECT_EQ(record().position, kCreatedAt);
  EXPECT_EQ(held(), entry(800, 600, kCreatedAt.x, kCreatedAt.y));
}

// Whatever number an unknown key holds, the saved placement is applied, so the next exit
// writes it back instead of the window's first position.
TEST_F(PlacementTest, AnUnknownKeyWithANumberBeyondADoubleKeepsThePlacement) {
  start(R"({"main":{"width":1000,"height":700,"x":50,"y":60,"prev_x":0,"prev_y":0,"zoom":1e400,)"
        R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})");
  open();
  EXPECT_EQ(record().position, (PhysicalPosition{50, 60}));
  EXPECT_EQ(held(), entry(1000, 700, 50, 60));
}

// An entry equal to kDefaultPlacement behaves exactly like no entry, as the test above does with
// no file.
TEST_F(PlacementTest, DefaultEntryCountsAsNone) {
  start_with({{"main", kDefaultPlacement}});
  open("main", /*visible=*/false);
  auto window = record();
  EXPECT_EQ(window.position, kCreatedAt);
  EXPECT_EQ(window.size, (PhysicalSize{800, 600}));
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  WindowPlacement expected = entry(800, 600, kCreatedAt.x, kCreatedAt.y);
  expected.visible = false;
  EXPECT_EQ(held(), expected);
}

// The restore's own move and resize must not be recorded. If they were, x and y would shift into
// prev_x and prev_y, replacing 7 and 8, and held() would differ from saved.
TEST_F(PlacementTest, SavedEntryIsAppliedWithoutRecordingTheRestoresOwnEvents) {
  WindowPlacement saved = entry(1000, 700, 50, 60);
  saved.prev_x = 7;
  saved.prev_y = 8;
  saved.decorated = false;
  saved.fullscreen = true;
  start_with({{"main", saved}});
  open();
  auto window = record();
  EXPECT_EQ(window.position, (PhysicalPosition{50, 60}));
  EXPECT_EQ(window.size, (PhysicalSize{1000, 700}));
  EXPECT_FALSE(window.decorated);
  EXPECT_TRUE(window.fullscreen);
  EXPECT_FALSE(window.maximized);
  EXPECT_EQ(held(), saved);  // the move and resize of the restore left prev_x, prev_y alone
}

// With no monitor holding the rectangle, only the position is skipped. The decorated and maximized
// states are still applied.
TEST_F(PlacementTest, NoMonitorHoldsTheRectangleSoThePositionStays) {
  WindowPlacement saved = entry(1000, 700, 5000, 5000);
  saved.decorated = false;
  saved.maximized = true;
  start_with({{"main", saved}});
  open();
  auto window = record();
  EXPECT_EQ(window.position, kCreatedAt);
  EXPECT_FALSE(window.decorated);
  EXPECT_TRUE(window.maximized);
}

// `placed` says whether the saved x and y are expected, rather than kCreatedAt.
struct CornerCase {
  const char* name;
  std::vector<Monitor> monitors;
  WindowPlacement saved;
  bool placed;
};

void PrintTo(const CornerCase& c, std::ostream* os) { *os << c.name; }

class PlacementCornerTest : public PlacementTest, public ::testing::WithParamInterface<CornerCase> {};

// The size is applied in every case. Only the position depends on the monitors.
TEST_P(PlacementCornerTest, PositionIsSetOnlyWhenAMonitorHoldsACorner) {
  start_with({{"main", GetParam().saved}}, GetParam().monitors);
  open();
  PhysicalPosition expected = GetParam().placed ? PhysicalPosition{GetParam().saved.x, GetParam().saved.y} : kCreatedAt;
  EXPECT_EQ(record().position, expected);
  EXPECT_EQ(record().size, (PhysicalSize{GetParam().saved.width, GetParam().saved.height}));
}

const std::vector<Monitor> kOneMonitor{Monitor{{0, 0}, {1920, 1080}}};
const std::vector<Monitor> kTwoMonitors{Monitor{{0, 0}, {1920, 1080}}, Monitor{{1920, -200}, {1280, 1024}}};
// A monitor whose left edge is the minimum int32, used to exercise wrap-around in the corner
// arithmetic.
const std::vector<Monitor> kFarLeftMonitor{Monitor{{-2147483647 - 1, 0}, {1920, 1080}}};

// A monitor holds the columns [left, left + width) and the rows [top, top + height). The window's
// corners are taken as x or x + width and y or y + height. So (-800, -600) at 800x600 puts its
// bottom right at (0, 0), which is inside, while (-801, 0) puts it at (-1, 600), which is outside.
// In the wrap case, 2147483000 + 1000 wraps to -2147483296, which lies within the far-left
// monitor's 1920 columns.
INSTANTIATE_TEST_SUITE_P(
    Corners, PlacementCornerTest,
    ::testing::Values(
        CornerCase{"inside", kOneMonitor, entry(800, 600, 200, 100), true},
        CornerCase{"bottom_right_corner_on_left_top_edge", kOneMonitor, entry(800, 600, -800, -600), true},
        CornerCase{"top_left_corner_on_right_edge", kOneMonitor, entry(800, 600, 1920, 0), false},
        CornerCase{"top_left_corner_on_bottom_edge", kOneMonitor, entry(800, 600, 0, 1080), false},
        CornerCase{"last_pixel_inside", kOneMonitor, entry(800, 600, 1919, 1079), true},
        CornerCase{"one_pixel_left_of_the_monitor", kOneMonitor, entry(800, 600, -801, 0), false},
        CornerCase{"only_the_bottom_right_corner_on", kOneMonitor, entry(800, 600, -100, -599), true},
        CornerCase{"only_the_bottom_left_corner_on", kOneMonitor, entry(800, 600, 1800, -599), true},
        CornerCase{"on_the_second_monitor", kTwoMonitors, entry(800, 600, 2500, -150), true},
        CornerCase{"above_the_second_monitor", kTwoMonitors, entry(800, 600, 2500, -900), false},
        CornerCase{"right_corner_wraps_around_onto_the_far_left", kFarLeftMonitor,
                   entry(1000, 600, 2147483000, 10), true},
        CornerCase{"no_monitor", {}, entry(800, 600, 200, 100), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The saved x and y (-8, -8) are the maximized frame's position and are not used. The window is
// moved to prev_x and prev_y first, then maximized, and the held entry stays exactly as saved.
TEST_F(PlacementTest, MaximizedWindowGoesToItsPreviousPositionThenMaximizes) {
  WindowPlacement saved = entry(1000, 700, -8, -8);
  saved.prev_x = 300;
  saved.prev_y = 200;
  saved.maximized = true;
  start_with({{"main", saved}});
  open();
  auto window = record();
  EXPECT_EQ(window.position, (PhysicalPosition{300, 200}));
  EXPECT_TRUE(window.maximized);
  EXPECT_EQ(held(), saved);
}

// A saved visible false neither hides the window opened visible nor shows and focuses the window
// opened hidden. Each keeps the visibility it was opened with.
TEST_F(PlacementTest, SavedHiddenWindowIsNeitherHiddenNorShown) {
  WindowPlacement saved = entry(1000, 700, 50, 60);
  saved.visible = false;
  start_with({{"hidden", saved}, {"shown", saved}});
  open("hidden", /*visible=*/false);
  open("shown", /*visible=*/true);
  EXPECT_FALSE(record("hidden").visible);
  EXPECT_FALSE(record("hidden").focused);
  EXPECT_TRUE(record("shown").visible);
  EXPECT_EQ(record("shown").position, (PhysicalPosition{50, 60}));
}

// The failing query stops the capture before the show. Tracking has still added a default entry,
// so a second restore, once queries work again, captures the real placement and shows the window.
TEST_F(PlacementTest, FailingWindowCallEndsTheRestoreAndStoresNothing) {
  start();
  desktop().failures().placement_query = true;
  open("main", /*visible=*/false);
  EXPECT_FALSE(record().visible);  // the capture failed before showing
  EXPECT_EQ(held(), kDefaultPlacement);  // tracking still gave it an entry
  desktop().failures().placement_query = false;
  EXPECT_TRUE(restore_window_placement(app(), *app().get_window("main"), kAllPlacementFlags).has_value());
  WindowPlacement expected = entry(800, 600, kCreatedAt.x, kCreatedAt.y);
  expected.visible = false;
  EXPECT_EQ(held(), expected);
  EXPECT_TRUE(record().visible);
}

// An app started with no services has no placement state, so the restore returns an error instead
// of a placement.
TEST_F(PlacementTest, RestoreWithoutTheServiceIsAnError) {
  ServiceApp bare;
  ASSERT_TRUE(bare.start({}));
  auto window = bare.open_window("main");
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(restore_window_placement(bare.app(), *window, kAllPlacementFlags).has_value());
}

// Each move shifts the old x and y into prev_x and prev_y, here kCreatedAt. A resize to height 0
// is stored as it is.
TEST_F(PlacementTest, MovesAndResizesOfANormalWindowAreRecorded) {
  start();
  open();
  desktop().user_moves("main", {400, 300});
  desktop().user_resizes("main", {1024, 0});
  WindowPlacement expected = entry(1024, 0, 400, 300);  // zeros included
  expected.prev_x = kCreatedAt.x;
  expected.prev_y = kCreatedAt.y;
  EXPECT_EQ(held(), expected);
}

// Resizes of a maximized window, including the one the maximize itself reports, leave width and
// height at 800x600. Its move to (0, 0) is still recorded, with prev taken from the created
// position.
TEST_F(PlacementTest, MaximizedWindowRecordsMovesButNotResizes) {
  start();
  open();
  desktop().user_maximizes("main");  // reports a resize to the monitor's size
  desktop().user_resizes("main", {500, 500});
  desktop().user_moves("main", {0, 0});
  WindowPlacement expected = entry(800, 600, 0, 0);
  expected.prev_x = kCreatedAt.x;
  expected.prev_y = kCreatedAt.y;
  EXPECT_EQ(held(), expected);
}

// The move to (-32000, -32000) and the 160x28 resize while minimized both leave the entry
// untouched.
TEST_F(PlacementTest, MinimizedWindowRecordsNeitherMovesNorResizes) {
  start();
  open();
  desktop().minimize("main");
  desktop().user_moves("main", {-32000, -32000});
  desktop().user_resizes("main", {160, 28});
  EXPECT_EQ(held(), entry(800, 600, kCreatedAt.x, kCreatedAt.y));
}

// During the failed query the window counts as a normal window, so the resize is recorded.
TEST_F(PlacementTest, FailingQueriesCountAsNotMaximizedNorMinimized) {
  start();
  open();
  desktop().failures().placement_query = true;
  desktop().user_resizes("main", {640, 480});
  desktop().failures().placement_query = false;
  EXPECT_EQ(held(), entry(640, 480, kCreatedAt.x, kCreatedAt.y));
}

// set_decorations and set_fullscreen report no events, so only the refresh on the close request
// brings these states into the entry.
TEST_F(PlacementTest, CloseRequestRefreshesTheEntry) {
  start();
  Window window = open();
  ASSERT_TRUE(window.set_decorations(false).has_value());  // reports no event
  ASSERT_TRUE(window.set_fullscreen(true).has_value());
  desktop().request_close("main");
  auto refreshed = held();
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(refreshed->decorated);
  EXPECT_TRUE(refreshed->fullscreen);
}

// After the {0, 500} resize, a zero width keeps both stored dimensions (640x480), while the
// position is still taken from the window.
TEST_F(PlacementTest, RefreshKeepsTheSizeWhenADimensionIsZero) {
  start();
  Window window = open();
  desktop().user_resizes("main", {0, 500});
  WindowPlacement kept = entry(640, 480, 1, 2);
  ASSERT_TRUE(refresh_window_placement(window, kept, kAllPlacementFlags).has_value());
  EXPECT_EQ(kept.width, 640u);
  EXPECT_EQ(kept.height, 480u);
  EXPECT_EQ(kept.x, kCreatedAt.x);
}

// A minimized window's size, position and prev fields stay as stored. The decorated state is still
// read from the window.
TEST_F(PlacementTest, RefreshOfAMinimizedWindowKeepsSizeAndPositionButNotTheStates) {
  start();
  Window window = open();
  ASSERT_TRUE(window.set_decorations(false).has_value());
  desktop().minimize("main");
  WindowPlacement stored = entry(640, 480, 1, 2);
  stored.prev_x = 11;
  stored.prev_y = 12;
  ASSERT_TRUE(refresh_window_placement(window, stored, kAllPlacementFlags).has_value());
  WindowPlacement expected = stored;
  expected.decorated = false;
  EXPECT_EQ(stored, expected);
}

// With only the size and visible flags, width and height come from the window (800x600). x, y and
// decorated keep the stored values, although the window is undecorated.
TEST_F(PlacementTest, RefreshFollowsOnlyTheGivenFlags) {
  start();
  Window window = open();
  ASSERT_TRUE(window.set_decorations(false).has_value());
  WindowPlacement stored = entry(640, 480, 1, 2);
  ASSERT_TRUE(refresh_window_placement(window, stored, kPlacementSize | kPlacementVisible).has_value());
  WindowPlacement expected = entry(800, 600, 1, 2);
  EXPECT_EQ(stored, expected);
}

// On failure the stored entry is left exactly as it was; nothing is partly updated.
TEST_F(PlacementTest, FailingRefreshGivesTheError) {
  start();
  Window window = open();
  desktop().failures().placement_query = true;
  WindowPlacement stored = entry(640, 480, 1, 2);
  EXPECT_FALSE(refresh_window_placement(window, stored, kAllPlacementFlags).has_value());
  EXPECT_EQ(stored, entry(640, 480, 1, 2));
}

// The entry for "other" is written back although that window never opened. The config folder
// holding nothing but the file shows the file was replaced without leaving a temporary file beside
// it.
TEST_F(PlacementTest, ExitWritesTheWholeTableAndOnlyThatFile) {
  WindowPlacement never_opened = entry(300, 200, 10, 20);
  start_with({{"other", never_opened}});
  open();
  desktop().user_moves("main", {400, 300});
  service_app_->stop();
  auto written = parse_window_placements(read_text(file_path()));
  ASSERT_TRUE(written.has_value());
  WindowPlacement main = entry(800, 600, 400, 300);
  main.prev_x = kCreatedAt.x;
  main.prev_y = kCreatedAt.y;
  EXPECT_EQ(*written, (PlacementEntries{{"main", main}, {"other", never_opened}}));
  // Replaced in one step: no temporary file is left next to it.
  std::vector<std::string> names;
  for (auto& item : std::filesystem::directory_iterator(service_app_->config_dir())) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{kPlacementFileName});
}

// Like the minimized refresh above: the exit keeps the last recorded size and position and still
// takes the current decorated state.
TEST_F(PlacementTest, MinimizedAtExitWritesTheLastRecordedPlacement) {
  start();
  Window window = open();
  desktop().user_moves("main", {400, 300});
  desktop().minimize("main");
  ASSERT_TRUE(window.set_decorations(false).has_value());
  service_app_->stop();
  auto written = parse_window_placements(read_text(file_path()));
  ASSERT_TRUE(written.has_value());
  WindowPlacement main = entry(800, 600, 400, 300);
  main.prev_x = kCreatedAt.x;
  main.prev_y = kCreatedAt.y;
  main.decorated = false;
  EXPECT_EQ(written->at("main"), main);
}

// The previous text must stay byte for byte, so a failing refresh writes nothing at all.
TEST_F(PlacementTest, FailingRefreshAtExitLeavesThePreviousFileWhole) {
  const std::string previous = format_window_placements({{"main", entry(1000, 700, 50, 60)}});
  start(previous);
  open();
  desktop().failures().placement_query = true;
  service_app_->stop();
  EXPECT_EQ(read_text(file_path()), previous);
}

// With the configuration folder unavailable at stop time, no file appears at the path.
TEST_F(PlacementTest, NoConfigurationFolderWritesNothing) {
  start();
  open();
  desktop().failures().config_home = true;
  service_app_->stop();
  EXPECT_FALSE(std::filesystem::exists(file_path()));
}

// ---- what stands at the file's name ----

// The kind of everything in `folder` (links not followed), with a link's text.
std::map<std::string, std::string> kinds_in(const std::filesystem::path& folder) {
  // Maps each name to its numeric file type, with a link's target text appended. symlink_status
  // keeps links from being followed, so the link itself is what gets compared.
  std::map<std::string, std::string> kinds;
  for (auto& item : std::filesystem::directory_iterator(folder)) {
    const auto status = item.symlink_status();
    std::string kind = std::to_string(static_cast<int>(status.type()));
    if (std::filesystem::is_symlink(status)) kind += " " + std::filesystem::read_symlink(item.path()).string();
    kinds[item.path().filename().string()] = kind;
  }
  return kinds;
}

// The one entry "main" at 50, 60, padded with blanks to `size` bytes.
std::string padded_main(std::size_t size) {
  // The trailing blanks are whitespace after the object, which the parser accepts (see
  // white_space_around), so the size grows while the content stays the same.
  std::string text = format_window_placements({{"main", entry(1000, 700, 50, 60)}});
  text.resize(size, ' ');
  return text;
}

// `make` creates the object at the file's path before the service starts.
struct NameCase {
  const char* name;
  std::function<void(const std::filesystem::path& at)> make;
  std::string problem;    // as the log line tells it
  bool replaced_at_exit;  // otherwise the name is left as it was
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class PlacementNameTest : public PlacementTest, public ::testing::WithParamInterface<NameCase> {};

// The app is built by hand so the object can be placed at the path before start. stderr is
// captured over start and open, and must contain exactly one log line. At exit, an oversized
// regular file is overwritten with the fresh entry. Any other kind of object is left as it was,
// which the before-and-after comparison of kinds checks.
TEST_P(PlacementNameTest, AnythingButARegularFileWithinTheBoundIsNotReadAndSaidOnce) {
  service_app_ = std::make_unique<ServiceApp>();
  std::filesystem::create_directories(file_path().parent_path());
  GetParam().make(file_path());
  const auto before = kinds_in(file_path().parent_path());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(service_app_->start({window_placement_service(kAllPlacementFlags)}));
  open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[window-placement] the saved placements are not used: " + file_path().string() + " " +
                GetParam().problem + "\n");
  EXPECT_EQ(record().position, kCreatedAt);
  service_app_->stop();
  if (GetParam().replaced_at_exit) {
    auto written = parse_window_placements(read_text(file_path()));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->at("main"), entry(800, 600, kCreatedAt.x, kCreatedAt.y));
  } else {
    EXPECT_EQ(kinds_in(file_path().parent_path()), before);
  }
}

// The named pipe would block a read, and the link leads to an endless device, so none of these may
// be opened for reading. The size message gives kPlacementFileLimit as 1048576 bytes.
INSTANTIATE_TEST_SUITE_P(
    Names, PlacementNameTest,
    ::testing::Values(
        NameCase{"folder",
                 [](const std::filesystem::path& at) { write_text(at / "inside", "kept"); },
                 "is a folder, not a regular file", false},
        NameCase{"named_pipe", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
                 "is a named pipe, not a regular file", false},
        NameCase{"link_to_dev_zero",
                 [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); },
                 "is a character device, not a regular file", false},
        // Read as a damaged file would be, and replaced at exit like one.
        NameCase{"beyond_the_bound",
                 [](const std::filesystem::path& at) { write_text(at, padded_main(kPlacementFileLimit + 1)); },
                 "is larger than 1048576 bytes", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A file of exactly kPlacementFileLimit bytes is read normally and logs nothing.
TEST_F(PlacementTest, AFileAtTheBoundIsRead) {
  ::testing::internal::CaptureStderr();
  start(padded_main(kPlacementFileLimit));
  open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(record().position, (PhysicalPosition{50, 60}));
}

// The relative link target is resolved from the link's own folder. The saved entry is read through
// the link and the new one is written to its target, and the link itself stays in place. Each
// folder keeps one item, so no temporary file is left on either side.
TEST_F(PlacementTest, AFileKeptElsewhereIsReadAndWrittenThroughItsLink) {
  service_app_ = std::make_unique<ServiceApp>();
  const auto elsewhere = service_app_->dir() / "settings" / "placement.json";
  write_text(elsewhere, format_window_placements({{"main", entry(1000, 700, 50, 60)}}));
  std::filesystem::create_directories(file_path().parent_path());
  std::filesystem::create_symlink("../../settings/placement.json", file_path());
  ASSERT_TRUE(service_app_->start({window_placement_service(kAllPlacementFlags)}));
  open();
  EXPECT_EQ(record().position, (PhysicalPosition{50, 60}));
  desktop().user_moves("main", {400, 300});
  service_app_->stop();
  EXPECT_EQ(std::filesystem::read_symlink(file_path()), "../../settings/placement.json");
  auto written = parse_window_placements(read_text(elsewhere));
  ASSERT_TRUE(written.has_value());
  WindowPlacement moved = entry(1000, 700, 400, 300);
  moved.prev_x = 50;
  moved.prev_y = 60;
  EXPECT_EQ(written->at("main"), moved);
  EXPECT_EQ(kinds_in(file_path().parent_path()).size(), 1u);
  EXPECT_EQ(kinds_in(elsewhere.parent_path()).size(), 1u);
}

// The whole program on the simulated desktop.
std::filesystem::path program_file(RunningProgram& program) {
  // Where the running program keeps the placement file, under its config folder and
  // config::kIdentifier.
  return program.dir() / "config" / std::string(config::kIdentifier) / kPlacementFileName;
}

// The exit is requested on the UI thread. The file then holds only the main window, in the
// formatter's 14-line layout, hence 13 line feeds.
TEST(PlacementProgramTest, QuitWritesTheMainWindowsPlacement) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.desktop().user_moves("main", {321, 123});
  program.desktop().user_resizes("main", {1111, 777});
  program.on_ui([](const App& app) { app.exit(0); });
  EXPECT_EQ(program.wait_for_exit(), 0);
  auto written = parse_window_placements(read_text(program_file(program)));
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->size(), 1u);
  const WindowPlacement& main = written->at("main");
  EXPECT_EQ(main.x, 321);
  EXPECT_EQ(main.y, 123);
  EXPECT_EQ(main.width, 1111u);
  EXPECT_EQ(main.height, 777u);
  EXPECT_TRUE(main.visible);
  const std::string text = read_text(program_file(program));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
}

// The file is written before the program starts, so the main window opens at the saved position
// and size and is shown.
TEST(PlacementProgramTest, MainWindowComesBackWhereItWas) {
  RunningProgram program;
  WindowPlacement saved = entry(1300, 900, 40, 50);
  write_text(program_file(program), format_window_placements({{"main", saved}}));
  ASSERT_TRUE(program.start());
  auto window = program.desktop().window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->position, (PhysicalPosition{40, 50}));
  EXPECT_EQ(window->size, (PhysicalSize{1300, 900}));
  EXPECT_TRUE(window->visible);
}

// request_close returning false means the main window was hidden rather than closed. The placement
// saved at quit then records visible false.
TEST(PlacementProgramTest, HiddenToTheTrayAtQuitIsSavedAsNotVisible) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  EXPECT_FALSE(program.desktop().request_close("main"));  // hidden, not closed
  program.on_ui([](const App& app) { app.exit(0); });
  EXPECT_EQ(program.wait_for_exit(), 0);
  auto written = parse_window_placements(read_text(program_file(program)));
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(written->at("main").visible);
}

}  // namespace
}  // namespace murvane_desktop::services
