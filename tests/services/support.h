// Shared pieces of the service tests: a small application on the simulated desktop with only
// the services under test, and child processes that play a second launch.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/harness.h"
#include "platform/app.h"
#include "platform/headless/desktop.h"

namespace murvane_desktop::testing {

inline constexpr const char* kTestIdentifier = "com.example.placement-test";

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

// An application with the given services on the simulated desktop, its event loop on a
// thread of its own; the loop ends (with the exit notices) when this goes away.
class ServiceApp {
 public:
  explicit ServiceApp(headless::Desktop::Options options = {}) : options_(std::move(options)) {
    if (options_.config_home.empty()) options_.config_home = dir_.path() / "config";
    if (options_.data_home.empty()) options_.data_home = dir_.path() / "data";
    if (options_.runtime_dir.empty()) options_.runtime_dir = dir_.path() / "run";
    desktop_ = std::make_shared<headless::Desktop>(options_);
  }
  ~ServiceApp() { stop(); }

  // The application's configuration folder (the identifier joined).
  [[nodiscard]] std::filesystem::path config_dir() const { return options_.config_home / kTestIdentifier; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // Builds the application with `services` and starts its loop; false when building failed.
  bool start(std::vector<Service> services) {
    Builder builder(desktop_);
    for (auto& service : services) builder.register_service(std::move(service));
    FrameworkContext context;
    context.identifier = kTestIdentifier;
    auto built = build_app(std::move(builder), std::move(context));
    if (!built) return false;
    app_.emplace(*built);
    loop_ = std::thread([this] { code_ = run_event_loop(*app_); });
    return desktop_->wait_until_running();
  }

  // Ends the loop normally: the services get their exit notice.
  void stop() {
    if (!loop_.joinable()) return;
    desktop_->request_exit(0);
    loop_.join();
  }

  // A window as the program would create it (at 100, 100 on the simulated desktop).
  Result<Window> open_window(const std::string& label, bool visible = true, LogicalSize size = {800, 600}) {
    WindowAttributes attributes;
    attributes.label = label;
    attributes.address = "index.html";
    attributes.inner_size = size;
    attributes.visible = visible;
    return app_->build_webview_window(std::move(attributes));
  }

  headless::Desktop& desktop() { return *desktop_; }
  const App& app() { return *app_; }

 private:
  TempDir dir_;
  headless::Desktop::Options options_;
  std::shared_ptr<headless::Desktop> desktop_;
  std::optional<App> app_;
  std::thread loop_;
  std::optional<int> code_;
};

// A child process: its exit code once it has ended (none when it did not end normally or
// not within the bound, after which it is killed).
struct ChildResult {
  std::optional<int> exit_code;
};

inline ChildResult run_child(const std::vector<std::string>& arguments, const std::filesystem::path& working_directory,
                             std::chrono::seconds bound = std::chrono::seconds(60)) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status)) return {};
  return ChildResult{WEXITSTATUS(status)};
}

}  // namespace murvane_desktop::testing
