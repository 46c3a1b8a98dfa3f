// The real program (a test build pointed at the stand-in service) on a private X server,
// when the process that runs its web content dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace murvane_e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = MURVANE_E2E_PROGRAM;
const fs::path kStandIn = MURVANE_E2E_STANDIN;
const fs::path kBundle = MURVANE_E2E_CA_FILE;  // compiled into the test build
const std::string kPort = std::to_string(MURVANE_E2E_PORT);

const std::string kLoadsAgain =
    "[web] the web content process ended (it crashed or was killed); loading the start page again";
const std::string kGivesUp =
    "[web] the web content process ended (it crashed or was killed) after 3 restarts within 60 s; it is not "
    "started again until Reconnect (Control+R)";

using Request = StandinRequest;

// The processes below `pid` (children, theirs, and so on) whose program is WebKit's web
// content process.
std::vector<pid_t> web_processes(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, ::isdigit)) continue;
    std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t current = todo.back();
    todo.pop_back();
    for (pid_t child : children[current]) {
      todo.push_back(child);
      const std::string command = read_file("/proc/" + std::to_string(child) + "/cmdline");
      const std::string program = command.substr(0, command.find('\0'));
      if (program.ends_with("/WebKitWebProcess") || program == "WebKitWebProcess") found.push_back(child);
    }
  }
  return found;
}

class WebProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << "the test build of the program is missing: " << kProgram;
    std::string error;
    ASSERT_TRUE(session_.open(kStandIn, kBundle, &error)) << error;
    auto standin = session_.start_standin(kPort, {"--record", record().string()});
    ASSERT_TRUE(standin);
    standin_ = std::move(*standin);
    ASSERT_TRUE(session_.standin_ready()) << read_file(root() / "logs" / "standin.err");
    auto program = session_.start_program(kProgram, session_.program_environment());
    ASSERT_TRUE(program);
    program_ = std::move(*program);
  }

  void TearDown() override {
    program_.stop();
    standin_.stop();
    if (HasFailure()) {
      std::cerr << "---- program's standard error ----\n" << read_file(root() / "logs" / "program.err") << "\n";
    }
  }

  fs::path root() const { return session_.root(); }
  fs::path record() const { return root() / "standin.jsonl"; }

  std::vector<Request> requests() const { return read_standin_requests(record()); }

  // The documents of the web application's "/" that have sent a heartbeat, in order.
  std::vector<std::string> documents(const std::string& page = "/") const {
    std::vector<std::string> ids;
    for (const auto& request : requests()) {
      if (request.path != "/alive" || !request.query.count("page") || request.query.at("page") != page) continue;
      const std::string& id = request.query.at("id");
      if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    }
    return ids;
  }

  // The start page's probes of the service (an opaque fetch of "/", not a document request).
  size_t probes() const {
    return static_cast<size_t>(std::ranges::count_if(requests(), [](const Request& r) {
      const auto accept = r.headers.find("accept");
      return r.path == "/" && (accept == r.headers.end() || accept->second.find("text/html") == std::string::npos);
    }));
  }

  size_t error_lines(const std::string& line) const {
    return static_cast<size_t>(std::ranges::count(read_lines(root() / "logs" / "program.err"), line));
  }

  // Waits until the program has a web process and kills every one it has.
  std::vector<pid_t> kill_web_processes() {
    std::vector<pid_t> killed;
    EXPECT_TRUE(eventually([&] { return !(killed = web_processes(program_.pid())).empty(); }))
        << "the program has no web process";
    for (pid_t pid : killed) ::kill(pid, SIGKILL);
    return killed;
  }

  unsigned long main_window() {
    unsigned long id = 0;
    eventually([&] {
      for (const auto& window : find_windows(session_.display(), "Murvane")) {
        if (window.mapped) id = window.id;
      }
      return id != 0 || !program_.running();
    });
    return id;
  }

  ProgramSession session_;
  Process standin_;
  Process program_;
};

TEST_F(WebProcessTest, AKilledWebProcessIsReplacedAndTheServicePageRunsAndAnswersClicksAgain) {
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u) << "no window titled \"Murvane\" was mapped";
  ASSERT_TRUE(eventually([&] { return documents().size() == 1; })) << "the web application did not load";
  ASSERT_EQ(probes(), 1u);

  const std::vector<pid_t> killed = kill_web_processes();
  ASSERT_FALSE(killed.empty());
  // One line, the start page again (its probe), then a new document of the web application.
  EXPECT_TRUE(eventually([&] { return error_lines(kLoadsAgain) == 1; }, 30s)) << "nothing was said";
  EXPECT_TRUE(eventually([&] { return probes() == 2 && documents().size() == 2; }, 30s))
      << "the start page did not probe and forward again: " << probes() << " probes, " << documents().size()
      << " documents";
  for (pid_t pid : web_processes(program_.pid())) EXPECT_EQ(std::ranges::count(killed, pid), 0) << pid;

  // The new document answers a click: its link to the in-app page.
  auto environment = session_.x_environment();
  ASSERT_EQ(run({"xdotool", "mousemove", "--window", std::to_string(window), "100", "130", "click", "1"}, environment)
                .exit_code,
            0);
  EXPECT_TRUE(eventually([&] { return !documents("/inside").empty(); })) << "the click was not answered";
  EXPECT_EQ(error_lines(kLoadsAgain), 1u);
  EXPECT_EQ(error_lines(kGivesUp), 0u);
  EXPECT_TRUE(program_.running());
}

TEST_F(WebProcessTest, AWebProcessThatKeepsDyingIsStartedAgainThreeTimesThenLeftUntilReconnect) {
  const unsigned long window = main_window();
  ASSERT_NE(window, 0u) << "no window titled \"Murvane\" was mapped";
  ASSERT_TRUE(eventually([&] { return documents().size() == 1; })) << "the web application did not load";

  // Each time the new document runs, its process is killed again.
  for (size_t restart = 1; restart <= 3; ++restart) {
    kill_web_processes();
    ASSERT_TRUE(eventually([&] { return error_lines(kLoadsAgain) == restart; }, 30s)) << "restart " << restart;
    ASSERT_TRUE(eventually([&] { return documents().size() == restart + 1; }, 30s))
        << "restart " << restart << ": the web application did not run again";
  }
  kill_web_processes();
  ASSERT_TRUE(eventually([&] { return error_lines(kGivesUp) == 1; }, 30s)) << "the program did not say it gave up";

  // Left ended until the user asks: Reconnect starts the start page once more.
  auto environment = session_.x_environment();
  ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", "ctrl+r"}, environment).exit_code,
            0);
  EXPECT_TRUE(eventually([&] { return documents().size() == 5; }, 30s)) << "Reconnect did not bring it back";
  // Nothing ran between the last end and Reconnect: one probe and one document for the first
  // start, each restart and Reconnect.
  EXPECT_EQ(probes(), 5u);
  EXPECT_EQ(documents().size(), 5u);
  EXPECT_EQ(error_lines(kLoadsAgain), 3u);
  EXPECT_EQ(error_lines(kGivesUp), 1u);
  EXPECT_TRUE(program_.running());
}

}  // namespace
}  // namespace murvane_e2e
