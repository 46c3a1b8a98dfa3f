// The whole program on the simulated desktop, with its updater pointed at a local HTTPS
// server, and the helpers the update tests share.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/headless/desktop.h"
#include "support.h"
#include "updater/bundle_type.h"
#include "updater/installer.h"

namespace murvane_desktop::updates_test {

// What the test changes in the updater the program's updater service built at start. The
// program's own code is unchanged: the checks rebuild their updater from that one.
struct UpdaterSetup {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string ca_file;
  updater::BundleType bundle = updater::BundleType::Nsis;
  // Instead of ending the process quietly once the installer has started, write the
  // installer starts the desktop recorded to standard error ("launched <program> [<args>]")
  // and then end it with the same code.
  bool report_installer_starts = false;
  // Run just before that end (for instance to stop helper processes that share standard error).
  std::function<void()> before_exit;
  // A shorter stall limit for the updater's transfers than the compiled-in one.
  std::optional<std::chrono::milliseconds> stall_limit;
  // Called on the installing thread just before the program's own launcher starts an installer.
  std::function<void(const App& app, const updater::InstallerLaunch& launch)> on_installer_start;
};

class Program {
 public:
  // `automatic`: the saved preference; none leaves "updates.json" absent.
  explicit Program(UpdaterSetup setup, std::optional<bool> automatic = std::nullopt);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the program and waits until set-up has run.
  bool start();
  std::optional<int> wait_for_exit();

  headless::Desktop& desktop() { return *desktop_; }
  const App& app() { return *app_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The simulated user.
  void choose_tray_item(const std::string& id);
  void hide_window();
  void click_tray();  // a left click: brings the window forward
  [[nodiscard]] std::string tray_tooltip();
  [[nodiscard]] std::string check_item_text();

  // Waits for the next dialog; none after ten seconds.
  std::optional<headless::ShownDialog> next_dialog();
  // Runs one check on this thread and gives the titles of the dialogs it showed (each is
  // answered with the second button), so an unexpected dialog fails a test instead of
  // hanging it.
  std::vector<std::string> run_check(bool manual);
  // Waits until no task and no dialog job runs.
  void wait_idle() { app().runtime().wait_idle(); }

 private:
  murvane_test::TempDir dir_;
  UpdaterSetup setup_;
  std::shared_ptr<headless::Desktop> desktop_;
  std::optional<App> app_;
  std::thread loop_;
  std::optional<int> code_;
};

// The "[updates] ..." lines written to standard error while it lives.
class UpdateLog {
 public:
  UpdateLog();
  ~UpdateLog();
  std::vector<std::string> lines();

 private:
  bool capturing_ = true;
};

// Polls `condition` for up to ten seconds.
bool eventually(const std::function<bool()>& condition);

}  // namespace murvane_desktop::updates_test
