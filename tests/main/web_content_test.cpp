/*
 * Checks how the program reacts when the main window's web content process ends. Each test starts
 * the program, loads the service page, reports an end through the simulated desktop, and then
 * reads the "[web] " lines captured from standard error along with the window's navigations,
 * address, running flag and visibility. One suite checks the message for each end reason, and
 * checks that the start page loads again without showing a hidden window. The other walks through
 * ends spaced on the virtual clock, checking that a fourth restart within 60 s is refused and that
 * only Reconnect brings the process back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "main/states.h"
#include "main/web_content.h"

namespace murvane_desktop {
namespace {

using testing::RunningProgram;
using namespace std::chrono_literals;

// After a restart, both the last navigation and the window's address must equal this page.
const std::string kStartPage = "http://murvane.localhost/index.html";
const std::string kService = "https://murvane.com/";

// The lines of the web content's area in what was written to standard error (an update
// check that the moved clock starts may write lines of its own meanwhile).
std::vector<std::string> content_lines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    // The space after the tag is part of the prefix, so each end yields exactly one matching line
    // even when an update check logs at the same time.
    if (line.starts_with("[web] ")) lines.push_back(line);
  }
  return lines;
}

struct ReasonCase {
  const char* name;
  ContentEnd reason;
  const char* line;
};

// Lets gtest show a failing case by its name rather than by its raw bytes.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class ContentEndTest : public ::testing::TestWithParam<ReasonCase> {};

// The window shows the service; its content process ends while it is hidden in the tray.
TEST_P(ContentEndTest, LoadsTheStartPageAgainSaysSoAndLeavesTheWindowHidden) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  auto& desktop = program.desktop();
  ASSERT_TRUE(desktop.page_navigates("main", kService));
  ASSERT_TRUE(desktop.press_keys("main", "CmdOrCtrl+W"));
  // Counted after the page load and the hiding, so a restart must add exactly one navigation.
  const size_t before = desktop.window("main")->navigations.size();

  ::testing::internal::CaptureStderr();
  desktop.content_process_ends("main", GetParam().reason);
  const auto lines = content_lines(::testing::internal::GetCapturedStderr());

  EXPECT_EQ(lines, std::vector<std::string>{GetParam().line});
  const auto window = desktop.window("main");
  ASSERT_EQ(window->navigations.size(), before + 1);
  EXPECT_EQ(window->navigations.back(), kStartPage);
  EXPECT_EQ(window->address, kStartPage);
  EXPECT_TRUE(window->content_running);
  EXPECT_FALSE(window->visible);
}

// The last argument names each instance after its case, for example "crashed", instead of by its
// index.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ContentEndTest,
    ::testing::Values(
        ReasonCase{"crashed", ContentEnd::Crashed,
                   "[web] the web content process ended (it crashed or was killed); loading the start page again"},
        ReasonCase{"out_of_memory", ContentEnd::OutOfMemory,
                   "[web] the web content process ended (it ran out of memory); loading the start page again"},
        ReasonCase{"ended", ContentEnd::Ended,
                   "[web] the web content process ended (it was ended); loading the start page again"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One end of the content process after `after` on the clock: whether it is started again.
struct End {
  // How far the virtual clock moves before this end. The amounts add up along a sequence, so {0s,
  // 20s, 20s, 19s} puts the ends at 0, 20, 40 and 59 s.
  std::chrono::seconds after;
  bool restarted;
};

struct LimitCase {
  const char* name;
  std::vector<End> ends;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class RestartLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RestartLimitTest, AProcessThatKeepsEndingIsStartedAgainAFewTimesAMinuteAtMost) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  auto& desktop = program.desktop();
  const std::string given_up =
      "[web] the web content process ended (it crashed or was killed) after 3 restarts within 60 s; it is not "
      "started again until Reconnect (Control+R)";
  const std::string restarted =
      "[web] the web content process ended (it crashed or was killed); loading the start page again";
  int step = 0;
  for (const End& end : GetParam().ends) {
    ++step;
    // In "ends_that_were_not_restarted_do_not_count", three restarts at 0 s block the ends at 50 s
    // and 55 s. At 60 s there is room again, because the refused ends are not counted. The
    // restarts at 60, 60 and 60 s then block the end that follows them.
    desktop.virtual_clock().advance(end.after);
    // A process left ended runs again once the user chooses Reconnect.
    if (!desktop.window("main")->content_running) {
      // After a refused end the process stays down, so Reconnect runs it again before the next end
      // is reported.
      ASSERT_TRUE(desktop.press_keys("main", "CmdOrCtrl+R"));
    }
    // Each end starts from the service page, so the address tells a restart (the start page) apart
    // from a refusal (the address stays on the service).
    ASSERT_TRUE(desktop.page_navigates("main", kService));
    const size_t before = desktop.window("main")->navigations.size();

    ::testing::internal::CaptureStderr();
    desktop.content_process_ends("main", ContentEnd::Crashed);
    const auto lines = content_lines(::testing::internal::GetCapturedStderr());

    const auto window = desktop.window("main");
    // Only the line printed for this end is expected, either the restart line or the give-up line.
    EXPECT_EQ(lines, std::vector<std::string>{end.restarted ? restarted : given_up}) << "end " << step;
    EXPECT_EQ(window->navigations.size(), before + (end.restarted ? 1 : 0)) << "end " << step;
    EXPECT_EQ(window->content_running, end.restarted) << "end " << step;
    EXPECT_EQ(window->address, end.restarted ? kStartPage : kService) << "end " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RestartLimitTest,
    ::testing::Values(
        LimitCase{"the_fourth_within_a_minute_is_not_restarted", {{0s, true}, {1s, true}, {1s, true}, {1s, false}}},
        LimitCase{"one_just_short_of_a_minute_after_the_first_is_not",
                  {{0s, true}, {20s, true}, {20s, true}, {19s, false}}},
        LimitCase{"a_minute_after_the_first_there_is_room_again", {{0s, true}, {20s, true}, {20s, true}, {20s, true}}},
        // Had the two refused ends counted, the second at one minute would be refused too.
        LimitCase{"ends_that_were_not_restarted_do_not_count",
                  {{0s, true}, {0s, true}, {0s, true}, {50s, false}, {5s, false}, {5s, true}, {0s, true}, {0s, true},
                   {0s, false}}},
        LimitCase{"spread_out_they_are_always_restarted",
                  {{0s, true}, {30s, true}, {30s, true}, {30s, true}, {30s, true}, {30s, true}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace murvane_desktop
