/*
 * Drives the main window's zoom, close, show, navigation and link helpers through a running
 * program on the headless desktop, checking both the stored application state and what the
 * simulated window records. Each test builds and starts its own RunningProgram and runs the
 * helpers on the user-interface thread through on_ui, which returns only after the callback has
 * run, so the checks after it see its effects. The last group plants a ready update with its
 * prompt held back, shows the window in four different ways and answers every dialog until the
 * runtime is idle, so it can count how many checks each showing started.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "harness.h"
#include "main/sign_in.h"
#include "main/main_window.h"
#include "main/states.h"
#include "updates/state.h"

namespace murvane_desktop {
namespace {

using testing::RunningProgram;

// Reads the factor under the ZoomLevel lock; the tests compare it with exact doubles, so any
// change in how steps are combined or rounded makes them fail.
double zoom_factor(const App& app) { return app.state<ZoomLevel>().lock()->factor; }

// One zoom scenario: the steps handed to zoom_by in order and the exact factor expected after
// them; the name only labels the case in test output.
struct ZoomCase {
  const char* name;
  std::vector<double> steps;
  double expected;
};

// Makes gtest show a case by its name in test names and failure messages.
void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.name; }

class ZoomTest : public ::testing::TestWithParam<ZoomCase> {};

// Each step runs in its own on_ui call, so every zoom_by sees the factor the one before it stored;
// the stored factor and the zoom applied to the window must both equal the expected value exactly.
TEST_P(ZoomTest, StepsGiveTheExactFactor) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  for (double step : GetParam().steps) program.on_ui([&](const App& app) { zoom_by(app, step); });
  EXPECT_EQ(zoom_factor(program.app()), GetParam().expected);
  EXPECT_EQ(program.desktop().window("main")->zoom, GetParam().expected);
}

// Builds count copies of step, e.g. repeat(kZoomStepIn, 2) gives two in-steps.
std::vector<double> repeat(double step, int count) { return std::vector<double>(static_cast<size_t>(count), step); }

// The expected values are those of multiplying or dividing by 1.1 in doubles: 1.1 × 1.1 gives
// 1.2100000000000002, eleven in-steps give 2.853116706110003 and a twelfth would pass 3 so it is
// held at 3.0; seven out-steps give 0.513…, an eighth would drop below 0.5 and is held there.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ZoomTest,
    ::testing::Values(ZoomCase{"one_in", {kZoomStepIn}, 1.1},
                      ZoomCase{"two_in", repeat(kZoomStepIn, 2), 1.2100000000000002},
                      ZoomCase{"eleven_in", repeat(kZoomStepIn, 11), 2.853116706110003},
                      ZoomCase{"twelfth_in_is_held_at_the_top", repeat(kZoomStepIn, 12), 3.0},
                      ZoomCase{"more_stay_at_the_top", repeat(kZoomStepIn, 20), 3.0},
                      ZoomCase{"one_out", {kZoomStepOut}, 0.9090909090909091},
                      ZoomCase{"seven_out", repeat(kZoomStepOut, 7), 0.5131581182307067},
                      ZoomCase{"eight_out_is_held_at_the_bottom", repeat(kZoomStepOut, 8), 0.5},
                      ZoomCase{"out_from_the_bottom_stays", repeat(kZoomStepOut, 12), 0.5},
                      ZoomCase{"in_then_out_is_exactly_one", {kZoomStepIn, kZoomStepOut}, 1.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ZoomTest, ResetGivesOneAndAppliesIt) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.on_ui([](const App& app) {
    zoom_by(app, kZoomStepIn);
    zoom_by(app, kZoomStepIn);
    reset_zoom(app);
  });
  EXPECT_EQ(zoom_factor(program.app()), 1.0);
  EXPECT_EQ(program.desktop().window("main")->zoom, 1.0);
}

// With Quitting set, the close request really closes the main window; after that neither zoom_by
// nor reset_zoom moves the 1.1 stored by the first step.
TEST(ZoomTest, WithoutMainWindowTheFactorStays) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.on_ui([](const App& app) { zoom_by(app, kZoomStepIn); });
  program.app().state<Quitting>().flag = true;
  ASSERT_TRUE(program.desktop().request_close("main"));
  program.on_ui([](const App& app) {
    zoom_by(app, kZoomStepIn);
    reset_zoom(app);
  });
  EXPECT_EQ(zoom_factor(program.app()), 1.1);
}

// With the desktop failing set_zoom the stored factor still reaches 1.1, so the state is written
// even when applying it to the window fails.
TEST(ZoomTest, AFailedApplyKeepsTheStoredFactor) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.desktop().failures().set_zoom = true;
  program.on_ui([](const App& app) { zoom_by(app, kZoomStepIn); });
  EXPECT_EQ(zoom_factor(program.app()), 1.1);
}

// Without Quitting, request_close returns false and the window is only hidden: not closed, not
// visible, and the desktop has no exit code, so the program keeps running.
TEST(MainWindowTest, CloseRequestHidesWhileNotQuitting) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  EXPECT_FALSE(program.desktop().request_close("main"));
  auto window = program.desktop().window("main");
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->closed);
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(program.desktop().exit_code().has_value());
}

// With Quitting set the close goes through: the desktop marks the window closed and the app no
// longer finds it by its label.
TEST(MainWindowTest, CloseRequestClosesWhileQuitting) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.app().state<Quitting>().flag = true;
  EXPECT_TRUE(program.desktop().request_close("main"));
  EXPECT_TRUE(program.desktop().window("main")->closed);
  EXPECT_FALSE(program.app().get_window("main").has_value());
}

// Minimizing and hiding come first, in separate steps, so show_main_window must undo both and also
// give the window focus.
TEST(MainWindowTest, ShowBringsAHiddenMinimizedWindowForward) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.desktop().minimize("main");
  program.on_ui([](const App& app) { (void)get_main_window(app)->hide(); });
  program.on_ui([](const App& app) { show_main_window(app); });
  auto window = program.desktop().window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
}

// No update is pending here, so only the clearing of prompt_deferred is checked.
TEST(MainWindowTest, ShowConsumesADeferredPromptOnce) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.app().state<updates::Updates>().lock()->prompt_deferred = true;
  program.on_ui([](const App& app) { show_main_window(app); });
  EXPECT_FALSE(program.app().state<updates::Updates>().lock()->prompt_deferred);
}

// Even with the main window already closed, showing still clears prompt_deferred.
TEST(MainWindowTest, ShowWithoutWindowStillConsumesTheDeferredPrompt) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.app().state<Quitting>().flag = true;
  ASSERT_TRUE(program.desktop().request_close("main"));
  program.app().state<updates::Updates>().lock()->prompt_deferred = true;
  program.on_ui([](const App& app) { show_main_window(app); });
  EXPECT_FALSE(program.app().state<updates::Updates>().lock()->prompt_deferred);
}

// With window_show failing, the window still ends up unminimized, so one failed step does not stop
// the rest of the showing.
TEST(MainWindowTest, ShowCarriesOnAfterAFailedStep) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.desktop().minimize("main");
  program.desktop().failures().window_show = true;
  program.on_ui([](const App& app) { show_main_window(app); });
  EXPECT_FALSE(program.desktop().window("main")->minimized);
}

// The address is parsed and serialised before it is sent, which lowercases scheme and host but
// keeps the path and the escaped query as given; the hidden window is shown as well.
TEST(MainWindowTest, NavigateSendsTheSerialisedAddressAndShows) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.on_ui([](const App& app) { (void)get_main_window(app)->hide(); });
  program.on_ui([](const App& app) { navigate_main(app, "HTTPS://Murvane.COM/auth/enter?token=a%20b"); });
  auto window = program.desktop().window("main");
  EXPECT_EQ(window->navigations.back(), "https://murvane.com/auth/enter?token=a%20b");
  EXPECT_EQ(window->address, "https://murvane.com/auth/enter?token=a%20b");
  EXPECT_TRUE(window->visible);
}

// An address that does not parse is never sent, so the navigation list keeps its length, yet the
// window is still shown and focused.
TEST(MainWindowTest, NavigateToAnUnparseableAddressStillShows) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  const size_t before = program.desktop().window("main")->navigations.size();
  program.on_ui([](const App& app) { (void)get_main_window(app)->hide(); });
  program.on_ui([](const App& app) { navigate_main(app, "http://[::1"); });
  auto window = program.desktop().window("main");
  EXPECT_EQ(window->navigations.size(), before);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
}

// With no main window, navigate_main does nothing at all, so prompt_deferred stays set.
TEST(MainWindowTest, NavigateWithoutWindowDoesNothing) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.app().state<Quitting>().flag = true;
  ASSERT_TRUE(program.desktop().request_close("main"));
  program.app().state<updates::Updates>().lock()->prompt_deferred = true;
  program.on_ui([](const App& app) { navigate_main(app, "https://murvane.com/"); });
  // Not even the held-back check is started.
  EXPECT_TRUE(program.app().state<updates::Updates>().lock()->prompt_deferred);
}

TEST(MainWindowTest, OpenLinkUsesTheBrowser) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  // The address goes to the desktop's browser opener, which records it in opened_in_browser.
  program.on_ui([](const App& app) { open_link(app, "https://docs.murvane.com/docs"); });
  EXPECT_EQ(program.desktop().opened_in_browser(), std::vector<std::string>{"https://docs.murvane.com/docs"});
}


// ---- the deferred check that showing the window starts ----

// Answers every dialog with its second button until no task or dialog job runs, and gives the
// titles in the order they came.
std::vector<std::string> answer_until_idle(RunningProgram& program) {
  using namespace std::chrono_literals;
  std::vector<std::string> titles;
  // wait_idle runs on another thread so that this one can keep answering the dialogs the running
  // jobs are waiting on.
  auto idle = std::async(std::launch::async, [&] { program.app().runtime().wait_idle(); });
  while (idle.wait_for(5ms) != std::future_status::ready) {
    // Both waits time out after 5 ms, so the loop notices idleness soon after the last dialog is
    // answered.
    if (auto dialog = program.desktop().next_dialog(5ms)) {
      titles.push_back(dialog->request.title);
      dialog->answer(false);
    }
  }
  return titles;
}

// One way of showing the main window on the user-interface thread, so the held-back check can be
// tested through each route that shows it.
struct ShowCase {
  const char* name;
  void (*show)(const App& app);
};

void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

class DeferredCheckTest : public ::testing::TestWithParam<ShowCase> {};

// With an update waiting, the check that a showing starts asks for the restart at once, so
// each started check shows one dialog.
TEST_P(DeferredCheckTest, ShowingTheWindowStartsTheHeldBackCheckExactlyOnce) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  // The pending update carries the app's Updater and a two-byte payload; with prompt_deferred set,
  // the first showing must start one check, which brings up one restart dialog.
  updater::Update update;
  update.version = "0.3.0";
  update.updater = program.app().state<updater::Updater>();
  {
    // The guard lives only in this block, so it is released before the showing, which reads and
    // clears this same state.
    auto updates = program.app().state<updates::Updates>().lock();
    updates->pending = updates::PendingUpdate{std::move(update), {0x4D, 0x5A}};
    updates->prompt_deferred = true;
  }
  // For show_twice both showings share one callback; a single expected title means the second one
  // found the flag already cleared.
  program.on_ui(GetParam().show);
  EXPECT_EQ(answer_until_idle(program), std::vector<std::string>{"Murvane 0.3.0 is ready"});
  EXPECT_FALSE(program.app().state<updates::Updates>().lock()->prompt_deferred);

  // Consumed: a later showing starts nothing.
  program.on_ui([](const App& app) { show_main_window(app); });
  EXPECT_TRUE(answer_until_idle(program).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Showings, DeferredCheckTest,
    ::testing::Values(ShowCase{"show", [](const App& app) { show_main_window(app); }},
                      ShowCase{"show_twice",
                               [](const App& app) {
                                 show_main_window(app);
                                 show_main_window(app);
                               }},
                      ShowCase{"navigate", [](const App& app) { navigate_main(app, "https://murvane.com/"); }},
                      ShowCase{"sign_in_hand_over",
                               [](const App& app) { hand_over_sign_in(app, "https://murvane.com/auth/enter?token=t"); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace murvane_desktop
