// The updates subsystem inside the whole program: checks from the menu, the update thread
// and the window, offers, the download, installation now or at quit, and the dialogs. The
// manifest and the packages come from a local HTTPS server; the packages are signed by the
// minisign tool with a key made for the test run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/app_menu.h"
#include "main/states.h"
#include "program.h"
#include "support.h"
#include "updates/checks.h"
#include "updates/state.h"

namespace murvane_desktop::updates_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using updater::BundleType;

// ask makes a two-button Info dialog; message makes a dialog with a single OK button and the given
// icon.
DialogRequest ask(std::string title, std::string text, std::string first, std::string second) {
  return DialogRequest{std::move(title), std::move(text), DialogIcon::Info, std::move(first), std::move(second)};
}
DialogRequest message(std::string title, std::string text, DialogIcon icon) {
  return DialogRequest{std::move(title), std::move(text), icon, "OK", std::nullopt};
}

// Dialogs 1 to 8 as the user sees them.
const DialogRequest kAlreadyChecking = message(
    "Checking for updates", "Murvane is already checking. It will say when it is done.", DialogIcon::Info);
// These texts name the running version 0.2.0, the version publish_current serves.
const DialogRequest kUpToDate =
    message("Murvane is up to date", "You have the latest version, 0.2.0.", DialogIcon::Info);
const DialogRequest kCouldNotCheck =
    message("Could not check for updates",
            "Murvane could not reach murvane.com. Check your internet connection and try again.", DialogIcon::Warning);
// notes is appended as given: kNotesSection for a release with notes, "" for one without.
DialogRequest download_page_offer(const std::string& notes) {
  return ask("Murvane 0.3.0 is available",
             "You have 0.2.0. This copy of Murvane was not installed with the installer, so it cannot replace itself "
             "\u2014 download the new version from murvane.com." + notes,
             "Open download page", "Not now");
}
DialogRequest install_offer(const std::string& notes) {
  return ask("Murvane 0.3.0 is available", "You have 0.2.0. Download and install the update now?" + notes, "Update",
             "Not now");
}
const DialogRequest kReady =
    ask("Murvane 0.3.0 is ready",
        "Restart Murvane to finish updating. It takes a few seconds, and your conversations are kept.\n\n"
        "Choose Later and the update is installed the next time you quit Murvane.",
        "Restart now", "Later");
const DialogRequest kCouldNotDownload =
    message("The update could not be downloaded",
            "Nothing was changed. Murvane will try again later, or you can download the new version from "
            "murvane.com/download.",
            DialogIcon::Warning);
const DialogRequest kCouldNotInstall =
    message("The update could not be installed",
            "Murvane 0.3.0 was downloaded but could not be installed. Your current version still works; you can "
            "install the new one from murvane.com/download.",
            DialogIcon::Warning);

// What the default Release notes "  Faster start\n" become in an offer: trimmed and placed under a
// heading after a blank line.
const std::string kNotesSection = "\n\nWhat's new:\nFaster start";
const std::string kRestartItem = "Restart to update to 0.3.0";
const std::string kCheckItem = "Check for updates\u2026";

// All fields go into one string, so EXPECT_EQ on two descriptions shows every difference at once.
// An absent second button adds nothing, and any icon other than Info or Warning prints as "error".
std::string describe(const DialogRequest& r) {
  const char* icon = r.icon == DialogIcon::Info ? "info" : r.icon == DialogIcon::Warning ? "warning" : "error";
  return r.title + " | " + r.text + " | " + icon + " | [" + r.first_button + "]" +
         (r.second_button ? " [" + *r.second_button + "]" : "");
}

// Waits for the next dialog, checks it is `expected` and answers it.
#define ANSWER_DIALOG(program, expected, answer_value)                 \
  do {                                                                 \
    auto shown_ = (program).next_dialog();                             \
    ASSERT_TRUE(shown_) << "no dialog: " << describe(expected);        \
    EXPECT_EQ(describe(shown_->request), describe(expected));          \
    shown_->answer(answer_value);                                      \
  } while (false)

// The defaults describe a valid newer release with notes, signed by the release key and served
// with status 200; an empty package is replaced by installer_package() in publish. mode and chunk
// go to the package route as they are.
struct Release {
  std::string version = "0.3.0";
  std::optional<std::string> notes = "  Faster start\n";
  std::vector<std::uint8_t> package{};
  bool signed_by_other_key = false;
  int package_status = 200;
  std::string mode = "chunked_with_length";
  int chunk = 300;
};

// A package the installer code takes for an NSIS installer.
std::vector<std::uint8_t> installer_package(std::size_t size = 1000) {
  // The first two bytes are 'M' and 'Z' and every other byte is 0x41, so size must be at least 2.
  std::vector<std::uint8_t> bytes(size, 0x41);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  return bytes;
}

class UpdatesProgramTest : public ::testing::Test {
 protected:
  // Static, so one server, one folder and both key pairs serve every test in the suite; routes_
  // keeps counting so each published route gets an id no other test used.
  static inline std::unique_ptr<murvane_test::TempDir> dir_;
  static inline std::unique_ptr<murvane_test::HttpsServer> server_;
  static inline std::optional<murvane_test::MinisignKey> key_;
  static inline std::optional<murvane_test::MinisignKey> other_key_;
  static inline int routes_ = 0;

  static void SetUpTestSuite() {
    dir_ = std::make_unique<murvane_test::TempDir>();
    server_ = std::make_unique<murvane_test::HttpsServer>(dir_->path());
    key_ = murvane_test::make_minisign_key(dir_->path(), "release");
    // The second key pair exists only so a package can be signed by a key the updater does not
    // trust.
    other_key_ = murvane_test::make_minisign_key(dir_->path(), "other");
  }
  static void TearDownTestSuite() {
    // The server goes first, so its process has ended before its folder is removed.
    server_.reset();
    dir_.reset();
  }

  murvane_test::HttpsServer& server() { return *server_; }

  // Serves the release; gives the manifest's route id.
  std::string publish(Release release) {
    // Ids run r1, r2, ... across the whole suite, so request logs never mix tests.
    const std::string id = "r" + std::to_string(++routes_);
    if (release.package.empty()) release.package = installer_package();
    const fs::path package = dir_->path() / (id + ".exe");
    murvane_test::write_bytes(package, release.package);
    // The signature covers the exact bytes written to the package file.
    const std::string signature =
        murvane_test::minisign_sign(release.signed_by_other_key ? *other_key_ : *key_, package);
    // The package route's id is the manifest's plus "pkg", for example r3 and r3pkg; its body is
    // the file just signed.
    server().route(id + "pkg", json{{"status", release.package_status},
                                    {"body_file", package.string()},
                                    {"mode", release.mode},
                                    {"chunk", release.chunk}}
                                   .dump());
    // The manifest points at the package route on the same server; when Release.notes is empty,
    // the "notes" key is left out entirely.
    json manifest{{"version", release.version}, {"url", server().url(id + "pkg", "/Murvane.exe")},
                  {"signature", signature}};
    if (release.notes) manifest["notes"] = *release.notes;
    server().route(id, json{{"status", 200}, {"body", manifest.dump()}}.dump());
    return id;
  }
  // A manifest offering the running version: nothing newer.
  std::string publish_current() {
    const std::string id = "r" + std::to_string(++routes_);
    json manifest{{"version", "0.2.0"}, {"url", "https://127.0.0.1/none.exe"}, {"signature", "c2ln"}};
    server().route(id, json{{"status", 200}, {"body", manifest.dump()}}.dump());
    return id;
  }
  // Counts the lines in one route's request log, so only fetches of the manifest count, not of the
  // package.
  std::size_t manifest_requests(const std::string& id) { return server().requests(id).size(); }

  UpdaterSetup setup_for(const std::vector<std::string>& endpoints, BundleType bundle) {
    // The fields in declaration order: endpoints, key, CA file and bundle kind, then no
    // installer-start report, no before_exit, the compiled-in stall limit and no launch hook.
    return UpdaterSetup{endpoints, key_->pubkey_base64, server().ca_file().string(), bundle, false, {}, std::nullopt, {}};
  }
  // Starts the program with its updater reading the manifest at route `id`.
  std::unique_ptr<Program> start(const std::string& id, BundleType bundle, std::optional<bool> automatic = std::nullopt,
                                 bool report_installer_starts = false) {
    auto setup = setup_for({server().url(id, "/latest.json")}, bundle);
    setup.report_installer_starts = report_installer_starts;
    // The server shares standard error with a death test's child: stop it before the child ends.
    setup.before_exit = [] { server_.reset(); };
    auto program = std::make_unique<Program>(setup, automatic);
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function with a value.
    EXPECT_TRUE(program->start());
    return program;
  }

  // These helpers read the Updates state under its lock and copy the field out before the lock is
  // released.
  static std::optional<std::string> declined(Program& p) { return p.app().state<updates::Updates>().lock()->declined_version; }
  static bool deferred(Program& p) { return p.app().state<updates::Updates>().lock()->prompt_deferred; }
  static bool checking(Program& p) { return p.app().state<updates::Updates>().lock()->checking; }
  static std::optional<std::string> pending_version(Program& p) {
    auto updates = p.app().state<updates::Updates>().lock();
    if (!updates->pending) return std::nullopt;
    return updates->pending->update.version;
  }
};

// ---- manual checks ----

TEST_F(UpdatesProgramTest, ManualCheckWithNothingNewerSaysUpToDate) {
  const auto id = publish_current();
  auto program = start(id, BundleType::Nsis);
  // The log begins after start, so only lines from the check are captured.
  UpdateLog log;
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, kUpToDate, true);
  program->wait_idle();
  EXPECT_FALSE(checking(*program));
  EXPECT_EQ(manifest_requests(id), 1u);
  // A check that finds nothing newer writes no log line.
  EXPECT_TRUE(log.lines().empty());
}

struct FailingEndpoint {
  const char* name;
  // The endpoints given the server's address for a missing route and a closed port.
  std::function<std::vector<std::string>(const std::string& missing, const std::string& refused)> endpoints;
  std::string error;  // the logged error, or empty when it is the HTTP client's own text
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const FailingEndpoint& c, std::ostream* os) { *os << c.name; }

class FailingCheckTest : public UpdatesProgramTest, public ::testing::WithParamInterface<FailingEndpoint> {};

TEST_P(FailingCheckTest, ManualChecksLogAndWarnAutomaticOnesOnlyLog) {
  // A route the server was never given, and a loopback port with nothing listening.
  const std::string missing = server().url("no-such-route", "/latest.json");
  const std::string refused = "https://127.0.0.1:" + std::to_string(murvane_test::closed_port()) + "/latest.json";
  Program program(setup_for(GetParam().endpoints(missing, refused), BundleType::Nsis));
  ASSERT_TRUE(program.start());
  UpdateLog log;
  program.choose_tray_item("check_updates");
  ANSWER_DIALOG(program, kCouldNotCheck, true);
  program.wait_idle();
  // The automatic check shows no dialog but logs the same failure, which is the second line.
  EXPECT_TRUE(program.run_check(/*manual=*/false).empty());
  EXPECT_FALSE(checking(program));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The same failure both times; the HTTP client's text names how long connecting took.
  const auto without_elapsed_time = [](const std::string& line) {
    // For example "after 3 ms" and "after 12 ms" both become "after some ms".
    return std::regex_replace(line, std::regex(R"(after \d+ ms)"), "after some ms");
  };
  EXPECT_EQ(without_elapsed_time(lines[0]), without_elapsed_time(lines[1]));
  if (GetParam().error.empty()) {
    // For the refused case only the prefix is fixed, and some text must follow it.
    EXPECT_TRUE(lines[0].starts_with("[updates] check failed: ")) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("[updates] check failed: ").size());
  } else {
    EXPECT_EQ(lines[0], "[updates] check failed: " + GetParam().error);
  }
}

// The no_endpoints case passes an empty endpoint list, which fails before any request is sent.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailingCheckTest,
    ::testing::Values(
        FailingEndpoint{"not_found", [](auto& missing, auto&) { return std::vector<std::string>{missing}; },
                        "Could not fetch a valid release JSON from the remote"},
        FailingEndpoint{"refused", [](auto&, auto& refused) { return std::vector<std::string>{refused}; }, ""},
        FailingEndpoint{"no_endpoints", [](auto&, auto&) { return std::vector<std::string>{}; },
                        "Updater does not have any endpoints set."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UpdatesProgramTest, AManualCheckDuringAnOpenOfferSaysItIsAlreadyChecking) {
  const auto id = publish({});
  // BundleType::None makes the offer point to the download page instead of installing.
  auto program = start(id, BundleType::None);
  program->choose_tray_item("check_updates");
  auto offer = program->next_dialog();
  ASSERT_TRUE(offer);
  EXPECT_EQ(describe(offer->request), describe(download_page_offer(kNotesSection)));
  // The offer is still open, so its check still counts as running.
  EXPECT_TRUE(checking(*program));

  // The Help menu's item acts like the tray's; an automatic check ends at once.
  program->desktop().sync([&] { handle_menu_event(program->app(), MenuEvent{"check_updates"}); });
  ANSWER_DIALOG(*program, kAlreadyChecking, true);
  EXPECT_TRUE(program->run_check(/*manual=*/false).empty());
  // Neither second check fetched the manifest; both ended without asking the server.
  EXPECT_EQ(manifest_requests(id), 1u);
  EXPECT_TRUE(checking(*program));

  // Declining the offer that was held open ends the first check.
  offer->answer(false);
  program->wait_idle();
  EXPECT_FALSE(checking(*program));
}

// ---- the download page (a copy that cannot replace itself) ----

TEST_F(UpdatesProgramTest, DownloadPageOfferOpensThePageOrDeclines) {
  const auto id = publish({});
  // Automatic mode makes no difference when the copy cannot replace itself: the offer still asks.
  auto program = start(id, BundleType::None, /*automatic=*/true);
  UpdateLog log;

  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, download_page_offer(kNotesSection), true);
  program->wait_idle();
  // "Open download page" opens one fixed download address in the browser and declines nothing.
  EXPECT_EQ(program->desktop().opened_in_browser(), std::vector<std::string>{"https://murvane.com/download"});
  EXPECT_FALSE(declined(*program));

  // Not now declines the version: automatic checks stay silent about it, manual ones ask.
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, download_page_offer(kNotesSection), false);
  program->wait_idle();
  EXPECT_EQ(declined(*program), "0.3.0");
  EXPECT_TRUE(program->run_check(/*manual=*/false).empty());
  // Three fetches: two manual checks and the automatic one, which still asks the server and then
  // stays silent about the declined version.
  EXPECT_EQ(manifest_requests(id), 3u);
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, download_page_offer(kNotesSection), false);
  program->wait_idle();
  // The second "Not now" opens nothing more in the browser.
  EXPECT_EQ(program->desktop().opened_in_browser().size(), 1u);
  EXPECT_FALSE(pending_version(*program));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UpdatesProgramTest, ABrowserThatCannotOpenThePageIsIgnored) {
  const auto id = publish({.notes = std::nullopt});
  auto program = start(id, BundleType::None);
  // The simulated desktop now fails to open the browser; the failure shows no dialog, logs nothing
  // and declines nothing.
  program->desktop().failures().open_in_browser = true;
  UpdateLog log;
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, download_page_offer(""), true);
  program->wait_idle();
  EXPECT_FALSE(declined(*program));
  EXPECT_TRUE(log.lines().empty());
}

// ---- asking first ----

TEST_F(UpdatesProgramTest, UpdateDownloadsThenLaterKeepsItWaiting) {
  const auto package = installer_package(1000);
  const auto id = publish({.package = package});
  auto program = start(id, BundleType::Nsis, /*automatic=*/false);
  program->choose_tray_item("check_updates");
  // "Update" downloads and then offers the restart; "Later" keeps the update waiting.
  ANSWER_DIALOG(*program, install_offer(kNotesSection), true);
  ANSWER_DIALOG(*program, kReady, false);
  program->wait_idle();

  // After the download the tooltip is back at rest, and the check item offers the restart instead.
  EXPECT_EQ(program->tray_tooltip(), "Murvane");
  EXPECT_EQ(program->check_item_text(), kRestartItem);
  {
    auto updates = program->app().state<updates::Updates>().lock();
    ASSERT_TRUE(updates->pending);
    EXPECT_EQ(updates->pending->update.version, "0.3.0");
    // The waiting bytes are exactly the package the server sent.
    EXPECT_EQ(updates->pending->bytes, package);
    EXPECT_FALSE(updates->checking);
    EXPECT_FALSE(updates->declined_version);
  }
  // "Later" does not start quitting.
  EXPECT_FALSE(program->app().state<Quitting>().flag.load());

  // With an update waiting, a check asks for the restart at once without asking the service,
  // also while the window is hidden.
  program->hide_window();
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, kReady, false);
  program->wait_idle();
  // Still one fetch: a waiting update answers the check without asking the server.
  EXPECT_EQ(manifest_requests(id), 1u);
  EXPECT_EQ(pending_version(*program), "0.3.0");
  // An automatic check with the window hidden holds the prompt back for the next showing.
  EXPECT_TRUE(program->run_check(/*manual=*/false).empty());
  EXPECT_TRUE(deferred(*program));
  // A left click brings the window forward, and the held prompt shows then.
  program->click_tray();
  ANSWER_DIALOG(*program, kReady, false);
  program->wait_idle();
  EXPECT_EQ(manifest_requests(id), 1u);
}

TEST_F(UpdatesProgramTest, NotNowDeclinesUntilAManualCheck) {
  const auto id = publish({});
  auto program = start(id, BundleType::Msi, /*automatic=*/false);
  // The task is spawned the way the program spawns its own checks; here it shows the offer even
  // though automatic installation is off.
  program->app().spawn_task([app = program->app()] { updates::auto_enabled_check_task(app); });
  ANSWER_DIALOG(*program, install_offer(kNotesSection), false);
  program->wait_idle();
  EXPECT_EQ(declined(*program), "0.3.0");
  EXPECT_TRUE(program->run_check(/*manual=*/false).empty());
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, install_offer(kNotesSection), false);
  program->wait_idle();
  EXPECT_FALSE(pending_version(*program));
  // Three fetches: the spawned task, the silent automatic check and the manual check, which asks
  // again despite the decline.
  EXPECT_EQ(manifest_requests(id), 3u);
}

TEST_F(UpdatesProgramTest, AnOfferWhileTheWindowIsHiddenWaitsForItToBeShown) {
  const auto id = publish({});
  auto program = start(id, BundleType::Nsis, /*automatic=*/false);
  program->hide_window();
  // A hidden window makes the automatic check show nothing; the offer is held back, not declined.
  EXPECT_TRUE(program->run_check(/*manual=*/false).empty());
  EXPECT_TRUE(deferred(*program));
  EXPECT_FALSE(declined(*program));

  // Two showings start one check.
  program->click_tray();
  program->click_tray();
  ANSWER_DIALOG(*program, install_offer(kNotesSection), false);
  program->wait_idle();
  EXPECT_FALSE(program->desktop().next_dialog(0ms));
  EXPECT_FALSE(deferred(*program));
  // Two fetches: the hidden check and the single check the two showings started.
  EXPECT_EQ(manifest_requests(id), 2u);
}

// ---- automatic installation ----

TEST_F(UpdatesProgramTest, AutomaticModeDownloadsInTheBackgroundWhileHidden) {
  // A package sent in pieces without a total length still downloads.
  const auto id = publish({.mode = "chunked"});
  auto program = start(id, BundleType::Nsis);  // no preference file: automatic
  program->hide_window();
  EXPECT_TRUE(program->run_check(/*manual=*/false).empty());
  // The download finished while the window was hidden, and the check showed no dialog.
  EXPECT_EQ(pending_version(*program), "0.3.0");
  EXPECT_EQ(program->check_item_text(), kRestartItem);
  EXPECT_EQ(program->tray_tooltip(), "Murvane");
  EXPECT_TRUE(deferred(*program));

  program->click_tray();
  ANSWER_DIALOG(*program, kReady, false);
  program->wait_idle();
  EXPECT_EQ(manifest_requests(id), 1u);
}

TEST_F(UpdatesProgramTest, AManualCheckInAutomaticModeDownloadsAndAsksForTheRestart) {
  const auto id = publish({});
  auto program = start(id, BundleType::Nsis, /*automatic=*/true);
  program->hide_window();
  program->choose_tray_item("check_updates");
  // A manual check skips the install offer in automatic mode and asks for the restart right away,
  // even with the window hidden, so nothing is held back.
  ANSWER_DIALOG(*program, kReady, false);
  program->wait_idle();
  EXPECT_EQ(pending_version(*program), "0.3.0");
  EXPECT_FALSE(deferred(*program));
}

// ---- download failures ----

struct BrokenPackage {
  const char* name;
  Release release;
  std::string error;
};

void PrintTo(const BrokenPackage& c, std::ostream* os) { *os << c.name; }

class DownloadFailureTest : public UpdatesProgramTest, public ::testing::WithParamInterface<BrokenPackage> {};

TEST_P(DownloadFailureTest, IsReportedWhenAskedForAndOnlyLoggedOtherwise) {
  const auto id = publish(GetParam().release);
  auto program = start(id, BundleType::Nsis, /*automatic=*/false);
  UpdateLog log;
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, install_offer(kNotesSection), true);
  // After a failed download nothing waits, the tooltip and item are back at rest, and the version
  // is not declined.
  ANSWER_DIALOG(*program, kCouldNotDownload, true);
  program->wait_idle();
  EXPECT_FALSE(pending_version(*program));
  EXPECT_EQ(program->tray_tooltip(), "Murvane");
  EXPECT_EQ(program->check_item_text(), kCheckItem);
  EXPECT_FALSE(declined(*program));

  // The same download started by an automatic check in automatic mode shows nothing.
  std::string preference = program->dir() / "config" / "com.brevonta.murvane" / "updates.json";
  murvane_test::write_text(preference, "{\"automatic\":true}\n");
  EXPECT_TRUE(program->run_check(/*manual=*/false).empty());
  EXPECT_FALSE(pending_version(*program));
  // Two identical lines: one from the manual download and one from the automatic one.
  EXPECT_EQ(log.lines(), std::vector<std::string>(2, "[updates] download failed: " + GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Packages, DownloadFailureTest,
    ::testing::Values(
        BrokenPackage{"other_key", Release{.signed_by_other_key = true},
                      "The signature was created with a different key than the one provided"},
        BrokenPackage{"not_found", Release{.package_status = 404}, "`Download request failed with status: 404 Not Found`"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- installation ----

TEST_F(UpdatesProgramTest, RestartNowStartsTheInstallerAndEndsTheProgram) {
  // The "threadsafe" style runs the test binary again in the child up to this statement, which
  // suits a process that already has threads such as the server's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with 0 and write the launch line from the exit hook: the installer file
  // name carries the version, and its arguments begin with /P /UPDATE /R /ARGS.
  EXPECT_EXIT(
      {
        auto program = start(publish({}), BundleType::Nsis, /*automatic=*/false, /*report_installer_starts=*/true);
        program->choose_tray_item("check_updates");
        ANSWER_DIALOG(*program, install_offer(kNotesSection), true);
        ANSWER_DIALOG(*program, kReady, true);
        program->wait_for_exit();  // the installation ends the process before the loop does
      },
      ::testing::ExitedWithCode(0), "launched [^\n]*/Murvane-0\\.3\\.0-installer\\.exe \\[/P /UPDATE /R /ARGS[^\n]*\\]\n");
}

TEST_F(UpdatesProgramTest, QuittingInstallsTheWaitingUpdateWithoutRestart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Installing at quit starts the installer with /P /UPDATE only, without the restart arguments
  // that "Restart now" adds.
  EXPECT_EXIT(
      {
        auto program = start(publish({}), BundleType::Nsis, /*automatic=*/false, /*report_installer_starts=*/true);
        program->choose_tray_item("check_updates");
        ANSWER_DIALOG(*program, install_offer(kNotesSection), true);
        ANSWER_DIALOG(*program, kReady, false);
        program->wait_idle();
        program->choose_tray_item("quit");
        program->wait_for_exit();
      },
      ::testing::ExitedWithCode(0), "launched [^\n]*/Murvane-0\\.3\\.0-installer\\.exe \\[/P /UPDATE\\]\n");
}

TEST_F(UpdatesProgramTest, AFailedRestartNowIsReportedAndUndone) {
  const auto id = publish({});
  auto program = start(id, BundleType::Nsis, /*automatic=*/false);
  // Every shell launch on the simulated desktop now fails, so the installer cannot start.
  program->desktop().failures().shell_execute = true;
  UpdateLog log;
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, install_offer(kNotesSection), true);
  ANSWER_DIALOG(*program, kReady, true);
  ANSWER_DIALOG(*program, kCouldNotInstall, true);
  program->wait_idle();

  // The failure logs one line and shows kCouldNotInstall; the quit flag is cleared again, the item
  // returns to a plain check, and the waiting update is dropped.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[updates] install failed: The system cannot find the file specified."});
  EXPECT_FALSE(program->app().state<Quitting>().flag.load());
  EXPECT_EQ(program->check_item_text(), kCheckItem);
  EXPECT_FALSE(pending_version(*program));
  // Closing the window hides it again.
  EXPECT_FALSE(program->desktop().request_close("main"));
  EXPECT_FALSE(program->desktop().window("main")->visible);
  // Nothing waits: the next check asks the service afresh.
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, install_offer(kNotesSection), false);
  program->wait_idle();
  // Two fetches: the first check and this one, since nothing waits any more.
  EXPECT_EQ(manifest_requests(id), 2u);
}

TEST_F(UpdatesProgramTest, TwoRestartPromptsForOneUpdateInstallItOnce) {
  auto program = start(publish({}), BundleType::Nsis, /*automatic=*/false);
  program->desktop().failures().shell_execute = true;
  UpdateLog log;
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, install_offer(kNotesSection), true);
  ANSWER_DIALOG(*program, kReady, false);
  program->wait_idle();

  program->choose_tray_item("check_updates");
  // Each check opens its own restart prompt for the same waiting update.
  program->choose_tray_item("check_updates");
  auto first = program->next_dialog();
  auto second = program->next_dialog();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(describe(first->request), describe(kReady));
  EXPECT_EQ(describe(second->request), describe(kReady));
  // The first "Restart now" takes the update and fails; the second finds nothing waiting and shows
  // nothing.
  first->answer(true);
  ANSWER_DIALOG(*program, kCouldNotInstall, true);
  second->answer(true);
  program->wait_idle();
  EXPECT_FALSE(program->desktop().next_dialog(0ms));
  // One log line, so only one installation was tried.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(UpdatesProgramTest, AFailedInstallationAtQuitStillQuits) {
  // Correctly signed, but not an installer.
  const std::string text = "not an installer";
  // The package is signed correctly but lacks the leading bytes of installer_package, so
  // verification passes and installation fails.
  auto program = start(publish({.package = std::vector<std::uint8_t>(text.begin(), text.end())}), BundleType::Nsis,
                       /*automatic=*/false);
  UpdateLog log;
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, install_offer(kNotesSection), true);
  ANSWER_DIALOG(*program, kReady, false);
  program->wait_idle();
  program->choose_tray_item("quit");
  // The exit code stays 0 even though the installation failed.
  EXPECT_EQ(program->wait_for_exit(), 0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[updates] install failed: invalid updater binary format"});
  // The loop has ended: the item itself tells its text.
  EXPECT_EQ(program->app().state<updates::Updates>().lock()->check_item->text(), kCheckItem);
  EXPECT_FALSE(pending_version(*program));
  // Quitting ends without a dialog for the failure, which is only logged.
  EXPECT_FALSE(program->desktop().next_dialog(0ms));
}

// ---- servers that stop answering ----

// A check whose server never answers ends after the stall limit like any failed check, and
// leaves nothing that stops the next one.
TEST_F(UpdatesProgramTest, ASilentManifestServerFailsTheCheckAndTheNextCheckWorks) {
  // The id is taken by hand because publish always serves a working manifest.
  const std::string id = "r" + std::to_string(++routes_);
  server().route(id, R"({"mode": "silent"})");
  auto setup = setup_for({server().url(id, "/latest.json")}, BundleType::Nsis);
  // The stall limit of 2 seconds is what the expected error text names.
  setup.stall_limit = 2s;
  Program program(setup);
  ASSERT_TRUE(program.start());
  UpdateLog log;
  program.choose_tray_item("check_updates");
  ANSWER_DIALOG(program, kCouldNotCheck, true);
  program.wait_idle();
  EXPECT_FALSE(checking(program));
  EXPECT_TRUE(program.run_check(/*manual=*/false).empty());
  EXPECT_FALSE(checking(program));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line, "[updates] check failed: error sending request for url (" + server().url(id, "/latest.json") +
                        "): nothing arrived for 2 seconds");
  }

  // The service answers again: the next check gets through.
  const json manifest{{"version", "0.2.0"}, {"url", "https://127.0.0.1/none.exe"}, {"signature", "c2ln"}};
  // The route is rewritten in place under the same id, so the same endpoint starts answering.
  server().route(id, json{{"status", 200}, {"body", manifest.dump()}}.dump());
  program.choose_tray_item("check_updates");
  ANSWER_DIALOG(program, kUpToDate, true);
  program.wait_idle();
  EXPECT_FALSE(checking(program));
}

TEST_F(UpdatesProgramTest, ASilentPackageServerFailsTheDownloadAndTheNextCheckWorks) {
  const auto id = publish({.mode = "silent"});
  auto setup = setup_for({server().url(id, "/latest.json")}, BundleType::Nsis);
  setup.stall_limit = 2s;
  Program program(setup, /*automatic=*/false);
  ASSERT_TRUE(program.start());
  UpdateLog log;
  program.choose_tray_item("check_updates");
  ANSWER_DIALOG(program, install_offer(kNotesSection), true);
  ANSWER_DIALOG(program, kCouldNotDownload, true);
  program.wait_idle();
  EXPECT_FALSE(checking(program));
  EXPECT_FALSE(pending_version(program));
  EXPECT_EQ(program.tray_tooltip(), "Murvane");
  EXPECT_EQ(program.check_item_text(), kCheckItem);
  // The error names the package URL, not the manifest URL, so the stall happened during the
  // download.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[updates] download failed: error sending request for url (" +
                                                  server().url(id + "pkg", "/Murvane.exe") +
                                                  "): nothing arrived for 2 seconds"});

  program.choose_tray_item("check_updates");
  ANSWER_DIALOG(program, install_offer(kNotesSection), false);
  program.wait_idle();
  EXPECT_FALSE(checking(program));
  // "Not now" on the second offer declines the version; the failed download had declined nothing.
  EXPECT_EQ(declined(program), "0.3.0");
  // Two fetches, one for each manual check.
  EXPECT_EQ(manifest_requests(id), 2u);
}

// ---- the update thread ----

TEST_F(UpdatesProgramTest, TheUpdateThreadChecksAfterTwentySecondsThenSixHoursAfterEachCheckEnded) {
  const auto id = publish({});
  auto program = start(id, BundleType::Nsis, /*automatic=*/false);
  auto& clock = program->desktop().virtual_clock();
  // Waits until the thread sleeps on the first-check delay, so advancing the virtual clock reaches
  // it.
  ASSERT_TRUE(clock.wait_for_sleeper(updates::kFirstCheckDelay));

  // 19 s and then 1 s make the 20-second delay: nothing is fetched before it ends, and the offer
  // shows once it does.
  clock.advance(19s);
  EXPECT_EQ(manifest_requests(id), 0u);
  clock.advance(1s);
  auto offer = program->next_dialog();
  ASSERT_TRUE(offer);
  EXPECT_EQ(describe(offer->request), describe(install_offer(kNotesSection)));
  EXPECT_EQ(manifest_requests(id), 1u);

  // The six hours start when the check has ended, not while its offer is open.
  clock.advance(6h);
  offer->answer(false);
  ASSERT_TRUE(clock.wait_for_sleeper(updates::kCheckInterval));
  EXPECT_EQ(declined(*program), "0.3.0");
  // One second short of the interval, nothing is fetched; the last second triggers the second
  // fetch, which is waited for in real time.
  clock.advance(6h - 1s);
  EXPECT_EQ(manifest_requests(id), 1u);
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return manifest_requests(id) == 2; }));
  // The declined version is not offered again; the thread goes back to sleep.
  ASSERT_TRUE(clock.wait_for_sleeper(updates::kCheckInterval));
  EXPECT_FALSE(checking(*program));
  EXPECT_FALSE(program->desktop().next_dialog(0ms));
}


// ---- the installer kind at quit, and the quit flag while installing ----

// Puts a verified-looking NSIS package of 0.3.0 in Updates.pending, as a download would.
void put_waiting_update(Program& program) {
  // Skips the download and its verification; the bytes are installer_package's default 1000.
  updater::Update update;
  update.version = "0.3.0";
  update.current_version = "0.2.0";
  // The program's own Updater state is copied in, so the installation uses the test's settings.
  update.updater = program.app().state<updater::Updater>();
  program.app().state<updates::Updates>().lock()->pending =
      updates::PendingUpdate{std::move(update), installer_package()};
}

struct QuitCase {
  const char* name;
  BundleType bundle;
  bool installs;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class QuitInstallTest : public UpdatesProgramTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitInstallTest, QuitInstallsAWaitingUpdateUnlessTheInstallerKindIsDebOrRpm) {
  std::vector<bool> quitting_when_started;  // written on the user-interface thread before it ends
  auto setup = setup_for({}, GetParam().bundle);
  // The hook runs on the installing thread and records whether quitting had begun when the
  // installer started.
  setup.on_installer_start = [&](const App& app, const updater::InstallerLaunch&) {
    quitting_when_started.push_back(app.state<Quitting>().flag.load());
  };
  Program program(setup);
  ASSERT_TRUE(program.start());
  program.desktop().failures().shell_execute = true;  // the installation fails, so the program goes on to exit
  put_waiting_update(program);
  UpdateLog log;
  program.choose_tray_item("quit");
  // Quitting ends with code 0 whatever the installation does.
  EXPECT_EQ(program.wait_for_exit(), 0);
  if (GetParam().installs) {
    EXPECT_EQ(quitting_when_started, std::vector<bool>{true});
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[updates] install failed: The system cannot find the file specified."});
    EXPECT_FALSE(pending_version(program));
  } else {
    EXPECT_TRUE(quitting_when_started.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(pending_version(program), "0.3.0");  // never taken out
  }
}

// Deb and Rpm are the kinds that leave the waiting update in place at quit; every other kind tries
// to install it.
INSTANTIATE_TEST_SUITE_P(Kinds, QuitInstallTest,
                         ::testing::Values(QuitCase{"none", BundleType::None, true},
                                           QuitCase{"deb", BundleType::Deb, false},
                                           QuitCase{"rpm", BundleType::Rpm, false},
                                           QuitCase{"appimage", BundleType::AppImage, true},
                                           QuitCase{"msi", BundleType::Msi, true},
                                           QuitCase{"nsis", BundleType::Nsis, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UpdatesProgramTest, RestartNowInstallsWithTheQuitFlagSetAndClearsItWhenThatFails) {
  // Atomics, because the hook writes from the installing thread while this thread reads.
  std::atomic<int> started{0};
  std::atomic<bool> quitting_when_started{false};
  auto setup = setup_for({}, BundleType::Nsis);
  setup.on_installer_start = [&](const App& app, const updater::InstallerLaunch&) {
    quitting_when_started = app.state<Quitting>().flag.load();
    ++started;
  };
  Program program(setup);
  ASSERT_TRUE(program.start());
  program.desktop().failures().shell_execute = true;
  put_waiting_update(program);
  UpdateLog log;
  ASSERT_FALSE(program.app().state<Quitting>().flag.load());
  program.choose_tray_item("check_updates");  // an update waits: the restart prompt at once
  ANSWER_DIALOG(program, kReady, true);
  ANSWER_DIALOG(program, kCouldNotInstall, true);
  program.wait_idle();
  EXPECT_EQ(started.load(), 1);
  // The quit flag was set when the installer started and cleared again after it failed.
  EXPECT_TRUE(quitting_when_started.load());
  EXPECT_FALSE(program.app().state<Quitting>().flag.load());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[updates] install failed: The system cannot find the file specified."});
}


// ---- turning automatic installation on ----

TEST_F(UpdatesProgramTest, TurningAutomaticInstallationOnStartsOneCheckAndTurningItOffNone) {
  const auto id = publish({});
  auto program = start(id, BundleType::Nsis, /*automatic=*/false);
  // Turning automatic mode on starts one check, which here downloads the update at once and asks
  // for the restart.
  program->choose_tray_item("auto_updates");  // unchecked -> checked
  // Automatic mode, the window visible: the update downloads and the restart is asked for.
  ANSWER_DIALOG(*program, kReady, false);
  program->wait_idle();
  EXPECT_EQ(manifest_requests(id), 1u);
  EXPECT_EQ(pending_version(*program), "0.3.0");

  program->choose_tray_item("auto_updates");  // checked -> unchecked
  // Any check it started would ask for the restart of the waiting update: answer what comes
  // until nothing runs.
  std::vector<std::string> shown;
  // Declines whatever dialog comes until nothing runs, the same way run_check does, so a stray
  // check cannot hang the test.
  auto idle = std::async(std::launch::async, [&] { program->wait_idle(); });
  while (idle.wait_for(5ms) != std::future_status::ready) {
    if (auto dialog = program->desktop().next_dialog(5ms)) {
      shown.push_back(dialog->request.title);
      dialog->answer(false);
    }
  }
  EXPECT_TRUE(shown.empty()) << ::testing::PrintToString(shown);
  // Turning automatic mode off fetched nothing and showed nothing.
  EXPECT_EQ(manifest_requests(id), 1u);
}

// ---- the tray tooltip through a download ----

struct TooltipCase {
  const char* name;
  std::string mode;
  bool with_total;
};

void PrintTo(const TooltipCase& c, std::ostream* os) { *os << c.name; }

class TrayTooltipDuringDownloadTest : public UpdatesProgramTest, public ::testing::WithParamInterface<TooltipCase> {};

TEST_P(TrayTooltipDuringDownloadTest, TheTooltipShowsTheDownloadAndReturnsToRest) {
  // 1000 bytes in pieces of 300 arrive as 300, 300, 300 and 100, for example, which gives 30, 60,
  // 90 and 100 percent.
  const auto id = publish({.package = installer_package(1000), .mode = GetParam().mode, .chunk = 300});
  auto program = start(id, BundleType::Nsis, /*automatic=*/false);
  program->choose_tray_item("check_updates");
  ANSWER_DIALOG(*program, install_offer(kNotesSection), true);
  ANSWER_DIALOG(*program, kReady, false);
  program->wait_idle();
  std::vector<std::string> tooltips = program->desktop().tray("main")->tooltips;

  const std::string downloading = "Murvane \u2014 downloading an update";
  // At least the tooltip the tray was made with, the "downloading" tooltip and the return to rest.
  ASSERT_GE(tooltips.size(), 3u);
  EXPECT_EQ(tooltips.front(), "Murvane");  // as the tray was made
  EXPECT_EQ(tooltips[1], downloading);
  EXPECT_EQ(tooltips.back(), "Murvane");
  // The tooltips between the "downloading" one and the final rest.
  const std::vector<std::string> during(tooltips.begin() + 2, tooltips.end() - 1);
  if (!GetParam().with_total) {
    // Without a total length there is no percentage, so nothing is shown between "downloading" and
    // rest.
    EXPECT_TRUE(during.empty()) << ::testing::PrintToString(tooltips);
    return;
  }
  // Pieces of the 1,000 bytes as they arrive (300 each unless the transfer splits them): whole
  // percentages, each new one shown once, ending at 100.
  ASSERT_FALSE(during.empty()) << ::testing::PrintToString(tooltips);
  int last = -1;
  for (const auto& text : during) {
    ASSERT_TRUE(text.starts_with(downloading + ", ") && text.ends_with("%")) << text;
    // Strips the ", " after the prefix and the trailing "%": ", 30%" gives "30".
    const std::string digits = text.substr(downloading.size() + 2, text.size() - downloading.size() - 3);
    ASSERT_FALSE(digits.empty()) << text;
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << text;
    // Whole numbers only, with no leading zeros.
    ASSERT_FALSE(digits.size() > 1 && digits[0] == '0') << text;
    const int percent = std::stoi(digits);
    // Each percentage must be higher than the one before, so none is shown twice.
    EXPECT_GT(percent, last) << ::testing::PrintToString(tooltips);
    last = percent;
  }
  EXPECT_EQ(last, 100);
}

INSTANTIATE_TEST_SUITE_P(Transfers, TrayTooltipDuringDownloadTest,
                         ::testing::Values(TooltipCase{"with_length", "chunked_with_length", true},
                                           TooltipCase{"without_length", "chunked", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace murvane_desktop::updates_test
