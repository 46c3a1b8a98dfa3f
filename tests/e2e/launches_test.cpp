// Launches of the real program that must still find the one running instance: many at once,
// a cache folder open to the user's group without a runtime folder, a long session key, and a
// launch whose stack limit (and so what it may be given) differs from the instance's.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <iostream>
#include <string>
#include <vector>

#include "support.h"

namespace murvane_e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = MURVANE_E2E_PROGRAM;
const fs::path kStandIn = MURVANE_E2E_STANDIN;
const fs::path kBundle = MURVANE_E2E_CA_FILE;

class LaunchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << "the test build of the program is missing: " << kProgram;
    std::string error;
    ASSERT_TRUE(session_.open(kStandIn, kBundle, &error)) << error;
  }

  void TearDown() override {
    for (auto& process : processes_) process.stop();
    if (HasFailure()) {
      for (const auto& entry : fs::directory_iterator(root() / "logs")) {
        if (entry.path().extension() != ".err") continue;
        const std::string text = read_file(entry.path());
        if (!text.empty()) std::cerr << "---- " << entry.path().filename() << " ----\n" << text << "\n";
      }
    }
  }

  fs::path root() const { return session_.root(); }

  // The program's environment in one login session of the user.
  std::map<std::string, std::string> environment(const std::string& session = "7") const {
    auto environment = session_.program_environment();
    environment["XDG_SESSION_ID"] = session;
    return environment;
  }

  // Starts a launch whose output goes to logs/<name>.out and .err; its index in processes_.
  std::size_t start(const std::string& name, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv{kProgram.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto process = Process::start(argv, environment, root() / "logs" / (name + ".out"),
                                  root() / "logs" / (name + ".err"));
    EXPECT_TRUE(process) << name << " did not start";
    processes_.push_back(process ? std::move(*process) : Process());
    return processes_.size() - 1;
  }

  std::vector<unsigned long> mapped_windows() {
    std::vector<unsigned long> ids;
    for (const auto& window : find_windows(session_.display(), "Murvane")) {
      if (window.mapped) ids.push_back(window.id);
    }
    return ids;
  }

  // The first instance's window once it is mapped (0 when it never is).
  unsigned long first_window(std::size_t first) {
    std::vector<unsigned long> ids;
    eventually([&] {
      ids = mapped_windows();
      return !ids.empty() || !processes_[first].running();
    }, 60s);
    return ids.empty() ? 0 : ids.front();
  }

  // A launch that must hand over to the running instance `first`: its window, hidden in the
  // tray, comes back, the launch ends with 0 and says nothing, and no other window appears.
  void expect_hand_over(std::size_t first, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment) {
    const unsigned long window = first_window(first);
    ASSERT_NE(window, 0u) << "the first instance did not show its window";
    ASSERT_TRUE(request_close(session_.display(), window));
    ASSERT_TRUE(eventually([&] { return mapped_windows().empty(); })) << "the window did not hide";
    const std::size_t second = start("second", arguments, environment);
    auto status = processes_[second].wait_for(60s);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_TRUE(eventually([&] { return mapped_windows() == std::vector<unsigned long>{window}; }))
        << "the running instance did not show its window";
    EXPECT_TRUE(processes_[first].running());
    EXPECT_EQ(find_windows(session_.display(), "Murvane").size(), 1u) << "the second launch made a window of its own";
    EXPECT_EQ(read_file(root() / "logs" / "second.err"), "");
  }

  ProgramSession session_;
  std::vector<Process> processes_;
};

TEST_F(LaunchesTest, EightyLaunchesAtOnceGiveOneInstanceAndTheOthersHandOver) {
  constexpr int kLaunches = 80;
  const auto env = environment();
  for (int i = 0; i < kLaunches; ++i) start("launch-" + std::to_string(i), {"--launch-" + std::to_string(i)}, env);
  // All but one hand over and end; one is the instance and stays.
  auto still_running = [&] {
    int running = 0;
    for (auto& process : processes_) running += process.running() ? 1 : 0;
    return running;
  };
  ASSERT_TRUE(eventually([&] { return still_running() <= 1; }, 150s))
      << still_running() << " launches are still running";
  ASSERT_EQ(still_running(), 1) << "no launch stayed as the instance";
  for (int i = 0; i < kLaunches; ++i) {
    if (processes_[i].running()) continue;
    auto status = processes_[i].wait_for(0ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "launch " << i << ": status " << *status;
    EXPECT_EQ(read_file(root() / "logs" / ("launch-" + std::to_string(i) + ".err")), "") << "launch " << i;
  }
  EXPECT_TRUE(eventually([&] { return mapped_windows().size() == 1; }, 60s)) << "the instance showed no window";
  EXPECT_EQ(find_windows(session_.display(), "Murvane").size(), 1u) << "more than one window was made";
}

TEST_F(LaunchesTest, ACacheFolderOpenToTheGroupKeepsOneInstanceWithoutARuntimeFolder) {
  // umask 002 with a group of the user's own: the cache folder is 0775.
  fs::permissions(root() / "cache", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                        fs::perms::others_exec);
  auto env = environment();
  env.erase("XDG_RUNTIME_DIR");
  const std::size_t first = start("first", {}, env);
  expect_hand_over(first, {"--some-argument"}, env);
  EXPECT_EQ(read_file(root() / "logs" / "first.err").find("single instance cannot be kept"), std::string::npos)
      << read_file(root() / "logs" / "first.err");
  const fs::path folder = root() / "cache" / "com.brevonta.murvane.session-7";
  EXPECT_TRUE(fs::is_socket(folder / "com.brevonta.murvane-siw"));
  struct stat found {};
  ASSERT_EQ(::stat(folder.c_str(), &found), 0);
  EXPECT_EQ(found.st_mode & 0777, 0700u);
}

TEST_F(LaunchesTest, ALongSessionKeyKeepsOneInstance) {
  const auto env = environment(std::string(180, 'k'));
  const std::size_t first = start("first", {}, env);
  expect_hand_over(first, {"--some-argument"}, env);
  EXPECT_EQ(read_file(root() / "logs" / "first.err").find("single instance cannot be kept"), std::string::npos)
      << read_file(root() / "logs" / "first.err");
}

// Sets this process's stack limit (and so its children's) for as long as it lives.
class StackLimit {
 public:
  explicit StackLimit(rlim_t bytes) {
    getrlimit(RLIMIT_STACK, &saved_);
    rlimit changed = saved_;
    changed.rlim_cur = bytes;
    if (changed.rlim_max != RLIM_INFINITY && changed.rlim_max < bytes) changed.rlim_max = bytes;
    set_ = setrlimit(RLIMIT_STACK, &changed) == 0;
  }
  ~StackLimit() { setrlimit(RLIMIT_STACK, &saved_); }
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

TEST_F(LaunchesTest, ALaunchWithALargerStackLimitHandsOverItsLongArgumentsToAnInstanceWithASmallerOne) {
  constexpr rlim_t kMiB = 1024 * 1024;
  const auto env = environment();
  std::size_t first = 0;
  {
    // 8 MiB lets a program be given 2 MiB of arguments.
    StackLimit small(8 * kMiB);
    ASSERT_TRUE(small.set());
    first = start("first", {}, env);
  }
  ASSERT_NE(first_window(first), 0u);
  // 32 MiB lets it be given 8 MiB (at most 6 MiB, and 128 KiB for one argument): 3 MiB.
  StackLimit large(32 * kMiB);
  ASSERT_TRUE(large.set());
  std::vector<std::string> arguments;
  for (int i = 0; i < 24; ++i) arguments.push_back(std::string(128 * 1024 - 1, static_cast<char>('a' + i)));
  expect_hand_over(first, arguments, env);
}

}  // namespace
}  // namespace murvane_e2e
