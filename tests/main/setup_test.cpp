/*
 * Starts the program on a headless desktop and checks what setup leaves behind: the main window's
 * attributes, icon and background, the states and services registered on the App, and the exit
 * code passed through. Faults switched on in the desktop before start must end the process through
 * abort with one exact message. startup_script is checked twice, against its escaping table and by
 * running its output under Node. The last group builds an App with only the updater service to see
 * how updater settings are read and validated.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include "harness.h"
#include "main/navigation.h"
#include "assets/embedded_assets.h"
#include "assets/serve.h"
#include "config/app_context.h"
#include "main/setup.h"
#include "main/updater_service.h"
#include "updater/updater.h"
#include "main/states.h"
#include "updates/state.h"

namespace murvane_desktop {
namespace {

using testing::RunningProgram;

TEST(SetupTest, BuildsTheMainWindowWithItsAttributes) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  auto window = program.desktop().window("main");
  ASSERT_TRUE(window);
  const WindowAttributes& a = window->attributes;
  EXPECT_EQ(a.label, "main");
  // The attribute keeps the relative index.html; the live window address checked below shows it
  // resolved against the local host.
  EXPECT_EQ(a.address, "index.html");
  EXPECT_EQ(a.title, "Murvane");
  EXPECT_EQ(a.inner_size, (LogicalSize{1120, 800}));
  EXPECT_EQ(a.min_inner_size, (LogicalSize{380, 480}));
  EXPECT_TRUE(a.resizable);
  EXPECT_TRUE(a.visible);
  // The page script assigns the app origin as a quoted JavaScript string, the form startup_script
  // is tested for below.
  EXPECT_EQ(a.main_frame_script, "window.__MURVANE_APP_URL__ = \"https://murvane.com\";");
  EXPECT_EQ(a.background, kStartPageBackground);
  // The data directory sits under the program's directory, named by the app identifier, and must
  // already exist once start returns.
  EXPECT_EQ(a.data_directory, program.dir() / "data" / "com.brevonta.murvane");
  EXPECT_TRUE(std::filesystem::is_directory(a.data_directory));
  EXPECT_EQ(window->address, "http://murvane.localhost/index.html");
  EXPECT_TRUE(window->visible);
}

// The window shows the start page's own background until the page paints: the colour the
// page itself declares, so that the first frame changes nothing behind the mark.
TEST(SetupTest, TheMainWindowsBackgroundIsTheStartPagesBackground) {
  // Reads the start page exactly as the program serves it from the embedded assets, with an empty
  // query.
  const auto page = serve_embedded_asset(embedded_assets(), "/index.html", "");
  ASSERT_TRUE(page);
  const std::string_view declaration = "--bg: #";
  const std::size_t at = page->body.find(declaration);
  ASSERT_NE(at, std::string::npos);
  // Six hex digits, the semicolon and the terminator fill the 8 bytes; for red 0x1a, green 0x2b,
  // blue 0x3c the expected text is 1a2b3c; and that must follow the declaration.
  char expected[8];
  std::snprintf(expected, sizeof expected, "%02x%02x%02x;", kStartPageBackground.red, kStartPageBackground.green,
                kStartPageBackground.blue);
  EXPECT_EQ(page->body.substr(at + declaration.size(), 7), expected);
}

TEST(SetupTest, TheMainWindowGetsTheDefaultWindowIcon) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  auto window = program.desktop().window("main");
  ASSERT_TRUE(window);
  const ImageRef& icon = window->attributes.icon;
  // 16 by 16 pixels at four bytes each gives the 1024 bytes checked below.
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // The compiled-in pixels themselves, not a copy.
  EXPECT_EQ(icon.rgba.data(), config::default_window_icon().rgba.data());
  EXPECT_EQ(icon.rgba.size(), 1024u);
}

TEST(SetupTest, RecordsTheStartPageAsReportedAsShell) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  EXPECT_EQ(program.app().state<Shell>().address, "http://murvane.localhost/index.html");
  // The start page forwarding later changes nothing.
  EXPECT_TRUE(program.desktop().page_navigates("main", "https://murvane.com/"));
  EXPECT_EQ(program.app().state<Shell>().address, "http://murvane.localhost/index.html");
}

TEST(StartupTest, StatesBeginEmpty) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  const App& app = program.app();
  {
    // The lock is held only inside this block, so it is released before the other states are read.
    auto updates = app.state<updates::Updates>().lock();
    EXPECT_FALSE(updates->pending);
    EXPECT_FALSE(updates->declined_version);
    EXPECT_FALSE(updates->checking);
    EXPECT_FALSE(updates->prompt_deferred);
  }
  EXPECT_FALSE(app.state<Quitting>().flag.load());
  EXPECT_EQ(app.state<ZoomLevel>().lock()->factor, 1.0);
  EXPECT_FALSE(app.state<PendingSignIn>().lock()->state);
  // A second registration of a type is dropped.
  EXPECT_FALSE(app.manage<Shell>(Shell{"elsewhere"}));
  // The first registration keeps its value after the refused second one.
  EXPECT_EQ(app.state<Shell>().address, "http://murvane.localhost/index.html");
}

TEST(StartupTest, ServicesAreRegisteredInOrder) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  // Names come back in registration order, so this also fixes the order the services are set up
  // in.
  EXPECT_EQ(program.app().service_names(),
            (std::vector<std::string>{"single-instance", "window-placement", "url-opening", "dialog", "updater"}));
}

TEST(StartupTest, ExitCodeIsTheRequestedOne) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  // Not 0, which an event loop that dropped the code would also give.
  program.app().exit(3);
  EXPECT_EQ(program.wait_for_exit(), 3);
}

// ---- faults at start ----
// Each ends through the fail-fast stop (abort, SIGABRT), not through an exit code.

void start_with(void (*prepare)(headless::Desktop&)) {
  // Each run gets its own temporary directory; prepare switches on failures in the desktop before
  // run_program starts, which in these tests ends through abort.
  testing::TempDir dir;
  auto desktop = std::make_shared<headless::Desktop>(headless::Desktop::Options::under(dir.path()));
  prepare(*desktop);
  run_program(desktop);
}

TEST(StartupDeathTest, SetupFailureEndsTheProcess) {
  // Setup failures carry the "Failed to setup app" prefix, and the anchors demand that stderr be
  // exactly that one line.
  EXPECT_EXIT(start_with([](headless::Desktop& d) { d.failures().create_window = true; }),
              ::testing::KilledBySignal(SIGABRT), "^Failed to setup app: the web view could not be created\n$");
  EXPECT_EXIT(start_with([](headless::Desktop& d) { d.failures().window_address = true; }),
              ::testing::KilledBySignal(SIGABRT), "^Failed to setup app: the web view did not answer\n$");
}

TEST(StartupDeathTest, BuildFailureEndsTheProcess) {
  // An event loop that cannot be created fails during the build instead, with its own prefix.
  EXPECT_EXIT(start_with([](headless::Desktop& d) { d.failures().event_loop = true; }),
              ::testing::KilledBySignal(SIGABRT), "^Murvane failed to start: the event loop could not be created\n$");
}

TEST(StartupDeathTest, ContextThreadThatCannotStartEndsTheProcess) {
  // A fresh process: a forked copy would find the stacks of this process's ended threads
  // kept for reuse, and start the context thread on one of them despite the limit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_with([](headless::Desktop&) {
                 // Leave no room for an 8 MiB stack.
                 struct rlimit limit {};
                 // The first number in statm is the process's total size in pages; taking pages as
                 // 4096 bytes, 50 000 pages gives a limit of 204 800 000 + 4 194 304 bytes,
                 // leaving less room than an 8 MiB stack needs.
                 std::ifstream status("/proc/self/statm");
                 unsigned long pages = 0;
                 status >> pages;
                 limit.rlim_cur = limit.rlim_max = pages * 4096 + 4 * 1024 * 1024;
                 setrlimit(RLIMIT_AS, &limit);
               }),
              ::testing::KilledBySignal(SIGABRT),
              "^unable to create thread with 8MiB stack: Resource temporarily unavailable\n$");
}

// ---- the start-up script ----

struct ScriptCase {
  const char* name;
  // A std::string, so the row with an embedded NUL keeps all five of its bytes.
  std::string origin;
  std::string literal;  // what stands between the quotes
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class StartupScriptTest : public ::testing::TestWithParam<ScriptCase> {};

// Only the literal between the quotes varies; the assignment around it is fixed text.
TEST_P(StartupScriptTest, EscapesEachCharacterByTheTable) {
  const auto& c = GetParam();
  EXPECT_EQ(startup_script(c.origin), "window.__MURVANE_APP_URL__ = \"" + c.literal + "\";");
}

TEST_P(StartupScriptTest, ParsesAsOneStatementGivingTheOrigin) {
  const auto& c = GetParam();
  testing::TempDir dir;
  const auto script_file = dir.path() / "script.js";
  // Binary mode writes bytes such as carriage return and NUL exactly as they are.
  std::ofstream(script_file, std::ios::binary) << startup_script(c.origin);
  const auto expected_file = dir.path() / "expected";
  // The expected origin also goes through a file, so Node compares raw bytes with no shell quoting
  // involved.
  std::ofstream(expected_file, std::ios::binary) << c.origin;
  // Node runs the script with a `window`: it must assign exactly the origin, and what stands
  // before the final ";" must be one expression.
  const std::string check =
      "const fs=require('fs'),vm=require('vm');"
      "const src=fs.readFileSync(process.argv[2],'utf8');"
      "const want=fs.readFileSync(process.argv[3],'utf8');"
      "const ctx={window:{}};vm.runInNewContext(src,ctx);"
      "if(ctx.window.__MURVANE_APP_URL__!==want)process.exit(3);"
      "if(!src.endsWith(';'))process.exit(4);"
      "new vm.Script('('+src.slice(0,-1)+')');";
  const auto program_file = dir.path() / "check.js";
  std::ofstream(program_file) << check;
  // Paths are single-quoted for the shell; a non-zero status means Node exited with 3 (wrong
  // value) or 4 (no final semicolon), or threw while parsing the wrapped expression.
  const std::string run = "node '" + program_file.string() + "' '" + script_file.string() + "' '" +
                          expected_file.string() + "'";
  EXPECT_EQ(std::system(run.c_str()), 0) << startup_script(c.origin);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, StartupScriptTest,
    ::testing::Values(ScriptCase{"compiled_in", "https://murvane.com", "https://murvane.com"},
                      ScriptCase{"double_quote", "https://a\"b", "https://a\\\"b"},
                      ScriptCase{"backslash", "https://a\\b", "https://a\\\\b"},
                      ScriptCase{"line_feed", "https://a\nb", "https://a\\nb"},
                      ScriptCase{"carriage_return", "https://a\rb", "https://a\\rb"},
                      ScriptCase{"tab", "https://a\tb", "https://a\\u0009b"},
                      ScriptCase{"other_controls", std::string("a\x01\x1f\0b", 5), "a\\u0001\\u001f\\u0000b"},
                      ScriptCase{"non_ascii_unchanged", "https://m\xC3\xBCrvane.com/\xE2\x80\xA8\xE2\x80\xA9",
                                 "https://m\xC3\xBCrvane.com/\xE2\x80\xA8\xE2\x80\xA9"},
                      ScriptCase{"closing_script_text", "https://a\";alert(1);//", "https://a\\\";alert(1);//"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace murvane_desktop

namespace murvane_desktop {
namespace {

// The updater service on a framework of its own, with the given updater settings.
Result<App> build_with_updater_settings(nlohmann::json settings, std::shared_ptr<headless::Desktop> desktop) {
  // The configuration comes from the embedded assets; then the updater plugin entry is replaced by
  // the given settings before the build.
  auto context = std::make_shared<config::AppContext>(config::build_app_context(embedded_assets()));
  context->config.plugins["updater"] = std::move(settings);
  Builder builder(std::move(desktop));
  // Only the updater service is registered, so any build error here comes from it.
  builder.register_service(updater_service({"murvane"}));
  // build_app returns a Result, so a rejected setting surfaces as an error message the test can
  // read instead of ending the process.
  return build_app(std::move(builder),
                   FrameworkContext{"com.brevonta.murvane", nullptr, std::shared_ptr<const config::AppContext>(context), {}});
}

TEST(UpdaterServiceTest, ReadsTheSettingsAndHandsTheInstallerToTheDesktop) {
  testing::TempDir dir;
  auto desktop = std::make_shared<headless::Desktop>(headless::Desktop::Options::under(dir.path()));
  auto app = build_with_updater_settings(config::updater_settings(), desktop);
  ASSERT_TRUE(app) << app.error().message;
  auto* updater = app->try_state<updater::Updater>();
  ASSERT_NE(updater, nullptr);
  // One https endpoint, with the version and app name taken from the embedded configuration.
  EXPECT_EQ(updater->settings.endpoints, std::vector<std::string>{"https://murvane.com/download/latest.json"});
  EXPECT_EQ(updater->current_version.to_string(), "0.2.0");
  EXPECT_EQ(updater->app_name, "Murvane");
  updater::InstallerLaunch launch;
  launch.program = "C:\\Temp\\Murvane-0.3.0\\Murvane.exe";
  launch.command_line = "/P /R";
  // launch hands the installer to the desktop, which records it as a shell launch with the verb
  // open and the command line unchanged.
  ASSERT_TRUE(updater->options.launch(launch));
  auto launches = desktop->shell_launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, launch.program);
  EXPECT_EQ(launches[0].command_line, "/P /R");
  EXPECT_EQ(launches[0].verb, "open");
}

TEST(UpdaterServiceTest, AnEndpointThatIsNotHttpsStopsTheBuild) {
  testing::TempDir dir;
  auto desktop = std::make_shared<headless::Desktop>(headless::Desktop::Options::under(dir.path()));
  auto settings = config::updater_settings();
  // Replaces the endpoint list with a single http address.
  settings["endpoints"] = nlohmann::json::array({"http://murvane.com/download/latest.json"});
  auto app = build_with_updater_settings(settings, desktop);
  ASSERT_FALSE(app);
  // The build stops with exactly this message.
  EXPECT_EQ(app.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
}

}  // namespace
}  // namespace murvane_desktop
