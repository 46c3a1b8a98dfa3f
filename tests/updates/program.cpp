/*
 * Runs the whole program on a headless desktop for the update tests. The constructor can write a
 * saved automatic-update preference before the desktop is made. start runs run_program on its own
 * thread; in the set-up callback it points the updater state at the test's endpoints, key,
 * certificate authority and temporary folder, and can wrap its launcher and exit hooks, then hands
 * the App back through a promise. The destructor asks the loop to exit and then declines any open
 * dialog until the update thread sleeps and the runtime is idle. UpdateLog captures standard error
 * for its lifetime and keeps only the "[updates] " lines.
 */
#include "program.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "main/app_main.h"
#include "main/harness.h"
#include "updater/updater.h"
#include "updates/checks.h"

namespace murvane_desktop::updates_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Program::Program(UpdaterSetup setup, std::optional<bool> automatic) : setup_(std::move(setup)) {
  auto options = headless::Desktop::Options::under(dir_.path());
  // With no preference given, updates.json is left absent.
  if (automatic) {
    const fs::path folder = options.config_home / "com.brevonta.murvane";
    fs::create_directories(folder);
    std::ofstream(folder / "updates.json", std::ios::binary)
        << (*automatic ? "{\"automatic\":true}\n" : "{\"automatic\":false}\n");
  }
  desktop_ = std::make_shared<headless::Desktop>(options);
}

bool Program::start() {
  std::promise<App> built;
  // start blocks in future.get until the set-up callback has run, which keeps this local promise
  // alive while the loop thread uses it.
  auto future = built.get_future();
  loop_ = std::thread([this, &built] {
    code_ = run_program(desktop_, [this, &built](const App& app) {
      // Before the event loop runs: no check can have started yet.
      auto& updater = app.state<updater::Updater>();
      updater.settings.endpoints = setup_.endpoints;
      updater.settings.pubkey = setup_.pubkey;
      updater.options.extra_ca_file = setup_.ca_file;
      updater.options.bundle = setup_.bundle;
      updater.options.temp_dir = dir_.path();
      if (setup_.stall_limit) updater.options.stall_limit = *setup_.stall_limit;
      if (setup_.on_installer_start) {
        // The previous launcher is captured by value before it is replaced, so the test's hook
        // runs first and the program's own launcher still starts the installer.
        updater.options.launch = [app, hook = setup_.on_installer_start,
                                  launch = updater.options.launch](const updater::InstallerLaunch& started) {
          hook(app, started);
          return launch(started);
        };
      }
      if (setup_.report_installer_starts) {
        // std::_Exit ends the process without flushing or running destructors, so the launches are
        // written and flushed by hand first; before_exit runs after those lines are out.
        updater.options.exit_process = [desktop = desktop_.get(), before = setup_.before_exit](int code) {
          for (const auto& launch : desktop->shell_launches()) {
            std::fprintf(stderr, "launched %s [%s]\n", launch.program.c_str(), launch.command_line.c_str());
          }
          std::fflush(nullptr);
          if (before) before();
          std::_Exit(code);
        };
      }
      built.set_value(app);
    });
  });
  app_.emplace(future.get());
  return desktop_->wait_until_running();
}

Program::~Program() {
  if (loop_.joinable()) {
    // Only a loop still running is asked to exit; after wait_for_exit the thread is no longer
    // joinable.
    desktop_->request_exit(0);
    loop_.join();
  }
  // Without an App, start never got past set-up, so there is nothing to wait for.
  if (!app_) return;
  // Dialogs a failed test left open would keep their jobs waiting.
  auto idle = std::async(std::launch::async, [this] {
    const bool asleep = murvane_desktop::testing::wait_until_update_thread_sleeps(desktop_->virtual_clock());
    app_->runtime().wait_idle();
    return asleep;
  });
  while (idle.wait_for(10ms) != std::future_status::ready) {
    if (auto dialog = desktop_->next_dialog(0ms)) dialog->answer(false);
  }
  EXPECT_TRUE(idle.get()) << "an update check did not end";
}

std::optional<int> Program::wait_for_exit() {
  // After the join, code_ holds what run_program returned.
  if (loop_.joinable()) loop_.join();
  return code_;
}

void Program::choose_tray_item(const std::string& id) { EXPECT_TRUE(desktop_->choose_tray_item("main", id)) << id; }

void Program::hide_window() {
  EXPECT_TRUE(desktop_->press_keys("main", "CmdOrCtrl+W"));
  EXPECT_FALSE(desktop_->window("main")->visible);
}

void Program::click_tray() {
  desktop_->tray_event("main", TrayEvent{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
}

std::string Program::tray_tooltip() { return desktop_->tray("main")->tooltip; }

std::string Program::check_item_text() {
  const auto tray = desktop_->tray("main");
  if (!tray) return "(no tray)";
  for (const auto& entry : tray->menu.entries) {
    // Only the menu's top-level entries are searched.
    if (const auto* item = std::get_if<MenuItem>(&entry); item && item->id() == "check_updates") return item->text();
  }
  return "(no check_updates item)";
}

std::optional<headless::ShownDialog> Program::next_dialog() { return desktop_->next_dialog(10s); }

std::vector<std::string> Program::run_check(bool manual) {
  std::vector<std::string> titles;
  // The check runs on a helper thread while this one collects the title of each dialog and
  // declines it every 5 ms, so a check that waits for an answer still ends.
  auto done = std::async(std::launch::async, [this, manual] { updates::check_for_updates(*app_, manual); });
  while (done.wait_for(5ms) != std::future_status::ready) {
    if (auto dialog = desktop_->next_dialog(5ms)) {
      titles.push_back(dialog->request.title);
      dialog->answer(false);
    }
  }
  return titles;
}

// Capture begins here. lines() ends it, and the destructor ends it only when lines() never ran, so
// lines() may be called at most once.
UpdateLog::UpdateLog() { ::testing::internal::CaptureStderr(); }

UpdateLog::~UpdateLog() {
  if (capturing_) (void)::testing::internal::GetCapturedStderr();
}

std::vector<std::string> UpdateLog::lines() {
  std::string text = ::testing::internal::GetCapturedStderr();
  capturing_ = false;
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[updates] ")) found.push_back(line);
  }
  return found;
}

bool eventually(const std::function<bool()>& condition) {
  // Uses real time, not the desktop's virtual clock.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace murvane_desktop::updates_test
