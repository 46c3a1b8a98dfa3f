// Runs the whole program on the simulated desktop, its event loop on a thread of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "main/app_main.h"
#include "platform/app.h"
#include "platform/headless/desktop.h"
#include "updater/updater.h"
#include "updates/checks.h"

namespace murvane_desktop::testing {

// The update thread (started by set-up, never joined) is in the middle of a check once a
// test has moved the clock past its wait. A test ends only when it sleeps again, so that no
// check is under way while the test program ends. True when it sleeps or never began to.
inline bool wait_until_update_thread_sleeps(headless::VirtualClock& clock) {
  if (clock.sleeps_begun(updates::kFirstCheckDelay) == 0) return true;
  return clock.wait_for_sleeper({updates::kFirstCheckDelay, updates::kCheckInterval}, std::chrono::seconds(60));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murvane-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class RunningProgram {
 public:
  explicit RunningProgram(headless::Desktop::Options options = {}) {
    if (options.config_home.empty()) options.config_home = dir_.path() / "config";
    if (options.data_home.empty()) options.data_home = dir_.path() / "data";
    if (options.runtime_dir.empty()) options.runtime_dir = dir_.path() / "run";
    desktop_ = std::make_shared<headless::Desktop>(options);
  }

  // Starts the program and waits until set-up has run.
  bool start() {
    std::promise<App> built;
    auto future = built.get_future();
    loop_ = std::thread([this, &built] {
      code_ = run_program(desktop_, [&built](const App& app) {
        // Update checks that the tests do not ask for go to a closed port on this machine,
        // never to the service.
        app.state<updater::Updater>().settings.endpoints = {"https://127.0.0.1:9/download/latest.json"};
        built.set_value(app);
      });
    });
    app_.emplace(future.get());
    return desktop_->wait_until_running();
  }

  ~RunningProgram() {
    if (loop_.joinable()) {
      desktop_->request_exit(0);
      loop_.join();
    }
    if (!app_) return;
    EXPECT_TRUE(wait_until_update_thread_sleeps(desktop_->virtual_clock())) << "an update check did not end";
    app_->runtime().wait_idle();
  }

  // Waits for the loop to end and gives its exit code.
  std::optional<int> wait_for_exit() {
    if (loop_.joinable()) loop_.join();
    return code_;
  }

  headless::Desktop& desktop() { return *desktop_; }
  const App& app() { return *app_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs `fn` with the application on the user-interface thread, as a callback would.
  template <class F>
  void on_ui(F&& fn) {
    desktop_->sync([&] { fn(*app_); });
  }

 private:
  TempDir dir_;
  std::shared_ptr<headless::Desktop> desktop_;
  std::optional<App> app_;
  std::thread loop_;
  std::optional<int> code_;
};

}  // namespace murvane_desktop::testing
