/*
 * Exercises the platform layer on the headless desktop. It covers guarded states that abort with
 * their own name when a holder throws, the parsing of key combinations, and the framework's
 * application object. FrameworkTest builds an application on a simulated desktop, runs its event
 * loop on a separate thread and waits until the desktop reports that it is running. The test
 * thread then calls in from outside that loop. TearDown asks the desktop to exit, joins the loop
 * and waits for the runtime's jobs, in that order. The tests cover cross-thread calls, calls made
 * after the loop has ended, dialogs, blocking jobs, states kept per type, the configuration
 * directory, check items, and the release of everything with the last handle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <stdexcept>
#include <thread>

#include "main/states.h"
#include "platform/app.h"
#include "platform/headless/desktop.h"
#include "platform/menu.h"
#include "updates/state.h"

namespace murvane_desktop {
namespace {

using namespace std::chrono_literals;

// ---- locks that a failed holder left behind ----

template <class State>
void poison_then_lock() {
  State state;
  // The first holder leaves through an exception while it holds the lock. The second lock() below
  // is the call that the death test expects to abort.
  try {
    auto held = state.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto again = state.lock();
}

// EXPECT_EXIT runs each statement in a child process. The pattern requires standard error to hold
// exactly the state's name and a newline.
TEST(GuardedDeathTest, APoisonedLockEndsTheProcessWithTheStatesName) {
  // The fail-fast stop: abort (SIGABRT), not an exit code.
  EXPECT_EXIT(poison_then_lock<updates::Updates>(), ::testing::KilledBySignal(SIGABRT), "^update state\n$");
  EXPECT_EXIT(poison_then_lock<ZoomLevel>(), ::testing::KilledBySignal(SIGABRT), "^zoom level\n$");
  EXPECT_EXIT(poison_then_lock<PendingSignIn>(), ::testing::KilledBySignal(SIGABRT), "^pending sign-in\n$");
}

TEST(GuardedTest, AnOrdinaryHolderLeavesTheLockUsable) {
  ZoomLevel zoom;
  { zoom.lock()->factor = 2.0; }
  // The first holder released the lock normally at the end of its block, so the lock can be taken
  // again and the written value is still there.
  EXPECT_EQ(zoom.lock()->factor, 2.0);
}

// ---- key combinations ----

struct KeyCase {
  const char* text;
  std::uint32_t modifiers;
  const char* key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.text; }

class AcceleratorTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(AcceleratorTest, Parses) {
  // On failure, the parsed result's error message is printed before the test stops.
  auto parsed = parse_accelerator(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->modifiers, GetParam().modifiers);
  EXPECT_EQ(parsed->key, GetParam().key);
}

// These cases show that CmdOrCtrl and Ctrl both give the control modifier, that a lowercase key is
// upper-cased, and that "-" is named "Minus".
INSTANTIATE_TEST_SUITE_P(Menu, AcceleratorTest,
                         ::testing::Values(KeyCase{"CmdOrCtrl+N", kModifierControl, "N"},
                                           KeyCase{"CmdOrCtrl+q", kModifierControl, "Q"},
                                           KeyCase{"CmdOrCtrl+Plus", kModifierControl, "Plus"},
                                           KeyCase{"CmdOrCtrl+-", kModifierControl, "Minus"},
                                           KeyCase{"CmdOrCtrl+0", kModifierControl, "0"},
                                           KeyCase{"Control+Shift+Space", kModifierControl | kModifierShift, "Space"},
                                           KeyCase{"Ctrl+Z", kModifierControl, "Z"}));

// The four cases are a missing key, an unknown modifier, a misspelled key name and an empty
// string.
TEST(AcceleratorTest, RejectsWhatNoKeyboardHas) {
  EXPECT_FALSE(parse_accelerator("CmdOrCtrl+"));
  EXPECT_FALSE(parse_accelerator("Hyper+N"));
  EXPECT_FALSE(parse_accelerator("CmdOrCtrl+Enterr"));
  EXPECT_FALSE(parse_accelerator(""));
}

// ---- the framework on the simulated desktop ----

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration test below expects the directory to be this root plus "config" plus the
    // identifier.
    desktop = std::make_shared<headless::Desktop>(headless::Desktop::Options::under("/nonexistent"));
    Builder builder(desktop);
    auto built = build_app(std::move(builder), FrameworkContext{"com.example.test", nullptr, {}, {}});
    ASSERT_TRUE(built);
    app.emplace(*built);
    // Because the loop has its own thread, the test thread is never the user-interface thread, and
    // the cross-thread test relies on this.
    loop = std::thread([this] { code = run_event_loop(*app); });
    // No test calls in before the loop is running.
    ASSERT_TRUE(desktop->wait_until_running());
  }
  void TearDown() override {
    // These are guarded because a test may already have ended the loop or dropped the desktop and
    // the application.
    if (desktop) desktop->request_exit(0);
    if (loop.joinable()) loop.join();
    if (app) app->runtime().wait_idle();
  }

  std::shared_ptr<headless::Desktop> desktop;
  std::optional<App> app;
  std::thread loop;
  int code = -1;
};

TEST_F(FrameworkTest, CallsFromOtherThreadsRunOnTheUserInterfaceThread) {
  // The closure runs on the user-interface thread and reports true, while the same question asked
  // on the test thread reports false.
  auto on_ui = app->run_on_main_thread_sync([&]() -> Result<bool> { return app->is_main_thread(); });
  ASSERT_TRUE(on_ui);
  EXPECT_TRUE(*on_ui);
  EXPECT_FALSE(app->is_main_thread());
}

TEST_F(FrameworkTest, ACallAfterTheLoopEndedIsNotDelivered) {
  // The loop ends with code 7. After that, synchronous calls fail with kNotDelivered and
  // asynchronous ones return false.
  app->exit(7);
  loop.join();
  EXPECT_EQ(code, 7);
  auto result = app->run_on_main_thread_sync([]() -> Result<int> { return 1; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kNotDelivered);
  EXPECT_FALSE(app->run_on_main_thread([] {}));
}

TEST_F(FrameworkTest, DialogsAnswerTheFirstButtonTrueAndAnythingElseFalse) {
  auto first = std::async(std::launch::async, [&] {
    return app->show_dialog_blocking(DialogRequest{"Murvane test", "Go?", DialogIcon::Info, "Yes", "No"});
  });
  auto shown = desktop->next_dialog();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->request.title, "Murvane test");
  EXPECT_EQ(shown->request.second_button, "No");
  shown->answer(true);
  EXPECT_TRUE(first.get());

  auto dropped = std::async(std::launch::async, [&] {
    return app->show_dialog_blocking(DialogRequest{"Murvane test", "Go?", DialogIcon::Info, "Yes", "No"});
  });
  shown = desktop->next_dialog();
  ASSERT_TRUE(shown);
  // Clearing the answer and then dropping the last handle closes the dialog without an answer,
  // which the caller sees as false.
  shown->answer = nullptr;  // closed without an answer
  shown.reset();
  EXPECT_FALSE(dropped.get());
  // On the user-interface thread itself a dialog cannot be awaited.
  auto on_ui = app->run_on_main_thread_sync([&]() -> Result<bool> {
    return app->show_dialog_blocking(DialogRequest{"Murvane test", "x", DialogIcon::Info, "OK", std::nullopt});
  });
  // On the user-interface thread the call returns false instead of waiting for an answer.
  EXPECT_FALSE(*on_ui);
}

TEST_F(FrameworkTest, RuntimeRunsSeveralBlockingJobsAtOnce) {
  // Two jobs that wait for each other only finish when each has a thread.
  std::promise<void> a_started, b_started;
  auto a = app->runtime().spawn_blocking([&] {
    a_started.set_value();
    // Job a can finish only after b has started, so the sum of 3 proves that the two jobs ran on
    // separate threads.
    b_started.get_future().wait();
    return 1;
  });
  auto b = app->runtime().spawn_blocking([&] {
    b_started.set_value();
    return 2;
  });
  EXPECT_EQ(a.get() + b.get(), 3);
}

TEST_F(FrameworkTest, StatesAreKeptOncePerType) {
  EXPECT_TRUE(app->manage<ZoomLevel>());
  app->state<ZoomLevel>().lock()->factor = 2.0;
  // Managing the same type a second time returns false and keeps the existing value of 2.0.
  EXPECT_FALSE(app->manage<ZoomLevel>());
  EXPECT_EQ(app->state<ZoomLevel>().lock()->factor, 2.0);
  // A type that was never managed gives nullptr rather than an error.
  EXPECT_EQ(app->try_state<Shell>(), nullptr);
}

TEST_F(FrameworkTest, ConfigDirIsTheConfigurationHomeAndTheIdentifier) {
  EXPECT_EQ(*app->config_dir(), std::filesystem::path("/nonexistent/config/com.example.test"));
  // When the configuration home fails, config_dir returns an error instead of a path.
  desktop->failures().config_home = true;
  EXPECT_FALSE(app->config_dir());
}

TEST_F(FrameworkTest, CheckItemsFlipBeforeTheEventIsDelivered) {
  auto item = app->menus().new_check_menu_item("auto_updates", "Install updates automatically", true, true);
  ASSERT_TRUE(item);
  std::vector<std::pair<std::string, bool>> seen;
  app->add_menu_listener([&](const App&, const MenuEvent& event) { seen.emplace_back(event.id, *item->is_checked()); });
  TrayIconSpec spec;
  spec.id = "main";
  spec.menu = Menu{{*item}};
  ASSERT_TRUE(app->build_tray(spec, nullptr));
  EXPECT_TRUE(desktop->choose_tray_item("main", "auto_updates"));
  EXPECT_TRUE(desktop->choose_tray_item("main", "auto_updates"));
  // The item starts checked, so the first choice reports false and the second reports true. Each
  // value is read inside the listener, so the flip happens before delivery.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"auto_updates", false}, {"auto_updates", true}}));
}

// The application keeps its windows, tray icons, menus, states and handlers; none of them
// keeps the application or the desktop, so all of it goes with the last handle.
TEST_F(FrameworkTest, TheApplicationGoesWithItsLastHandle) {
  auto item = app->menus().new_check_menu_item("auto_updates", "Install updates automatically", true, true);
  ASSERT_TRUE(item);
  ASSERT_TRUE(app->manage<updates::Updates>());
  app->state<updates::Updates>().lock()->auto_item = *item;
  app->add_menu_listener([](const App&, const MenuEvent&) {});
  TrayIconSpec spec;
  spec.id = "main";
  spec.menu = Menu{{*item}};
  ASSERT_TRUE(app->build_tray(spec, [](const App&, const TrayEvent&) {}));

  WindowAttributes attributes;
  attributes.label = "main";
  attributes.address = "index.html";
  // The handler holds only a weak handle, so the window does not keep the application alive.
  attributes.on_navigation = [weak = WeakApp(*app)](const std::string&) { return weak.lock().has_value(); };
  auto window = app->build_webview_window(std::move(attributes));
  ASSERT_TRUE(window);
  std::vector<std::string> moved;  // touched on the user-interface thread only
  ASSERT_TRUE(window->on_event([&moved](const Window& self, const WindowEvent& event, CloseRequest*) {
    if (event.kind == WindowEvent::Kind::Moved) moved.push_back(self.label());
  }));
  EXPECT_TRUE(desktop->page_navigates("main", "https://example.com/"));
  desktop->user_moves("main", PhysicalPosition{5, 5});
  // The check runs through the desktop's sync, so it reads the vector on the thread that wrote it.
  desktop->sync([&] { EXPECT_EQ(moved, std::vector<std::string>{"main"}); });

  // The loop ends and the runtime goes idle before the handles are dropped. Only after that can
  // the weak handles be expected to have expired.
  app->exit(0);
  loop.join();
  app->runtime().wait_idle();
  const WeakApp weak(*app);
  const std::weak_ptr<headless::Desktop> desktop_left = desktop;
  app.reset();
  desktop.reset();
  EXPECT_FALSE(weak.lock());
  EXPECT_TRUE(desktop_left.expired());
  // The handles that are left answer that the desktop is gone.
  ASSERT_FALSE(window->show());
  // A window handle that outlives the desktop reports kNotDelivered, and a menu item's set_text
  // fails in the same way.
  EXPECT_EQ(window->show().error().message, kNotDelivered);
  EXPECT_FALSE(item->set_text("x"));
}

}  // namespace
}  // namespace murvane_desktop
