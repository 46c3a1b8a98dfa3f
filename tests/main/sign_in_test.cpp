#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "harness.h"
#include "loopback/serve.h"
#include "main/main_window.h"
#include "main/states.h"
#include "updates/state.h"

namespace murvane_desktop {
namespace {

using namespace std::chrono_literals;
using testing::RunningProgram;

struct LinkAddress {
  std::string state;
  std::uint16_t port = 0;
};

LinkAddress parse_link(const std::string& address) {
  static const std::regex form(R"(^https://murvane\.com/auth/link\?provider=google&state=([0-9a-f]{32})&port=(\d+)$)");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(address, match, form)) << address;
  if (match.empty()) return {};
  return LinkAddress{match[1], static_cast<std::uint16_t>(std::stoi(match[2]))};
}

// Sends one request to the listener the way a browser would and reads the whole answer.
// The listener polls on the virtual clock, so the clock moves on while the answer is awaited.
std::string send_request(headless::VirtualClock& clock, std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  for (int round = 0; round < 500; ++round) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10) == 0) {
      clock.advance(80ms);
      continue;
    }
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Whether the listener on `port` has closed its listening socket: a connection is refused.
// It closes it once it has finished (and logged), so this is the end of all it does. Only
// for a listener that has served its one connection: a waiting one would take this one.
bool listener_closed(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

std::string callback(const std::string& token, const std::string& state) {
  return "GET /callback?token=" + token + "&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Waits (in real time) until `done` holds, for work that other threads finish.
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The sign-in's own log lines among everything written to standard error (the update thread
// may log too once the clock has moved on).
std::string auth_lines(const std::string& captured) {
  std::string lines;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size() - 1;
    std::string_view line(captured.data() + start, end - start + 1);
    if (line.starts_with("[auth]")) lines += line;
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> pending(const App& app) { return app.state<PendingSignIn>().lock()->state; }

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(program.start()); }
  void TearDown() override {
    // Let every listener reach its deadline so no thread outlives the program.
    program.desktop().virtual_clock().advance(200s);
  }

  LinkAddress start_sign_in() {
    const size_t before = program.desktop().opened_in_browser().size();
    EXPECT_FALSE(program.desktop().page_navigates("main", "https://murvane.com/sign-in/google"));
    auto opened = program.desktop().opened_in_browser();
    EXPECT_EQ(opened.size(), before + 1);
    return opened.empty() ? LinkAddress{} : parse_link(opened.back());
  }

  std::string main_address() { return program.desktop().window("main")->address; }

  RunningProgram program;
};

TEST_F(SignInTest, TheNewestOfTwoSignInsCompletesAndTheFirstListenerIsEnded) {
  LinkAddress first = start_sign_in();
  LinkAddress second = start_sign_in();
  EXPECT_NE(first.port, second.port);
  EXPECT_NE(first.state, second.state);
  EXPECT_EQ(pending(program.app()), second.state);

  // The second sign-in ended the first one's listener: a browser coming back to it is refused.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(listener_closed(first.port));
  EXPECT_EQ(send_request(program.desktop().virtual_clock(), first.port, callback("one", first.state)), "");
  EXPECT_EQ(pending(program.app()), second.state);
  EXPECT_EQ(main_address(), "http://murvane.localhost/index.html");

  send_request(program.desktop().virtual_clock(), second.port, callback("t%20w%2Fo", second.state));
  EXPECT_TRUE(eventually([&] { return main_address() == "https://murvane.com/auth/enter?token=t%20w%2Fo"; }))
      << main_address();
  EXPECT_FALSE(pending(program.app()));
  EXPECT_EQ(auth_lines(::testing::internal::GetCapturedStderr()), "");
}

TEST_F(SignInTest, FiftySignInsInARowLeaveOneListener) {
  std::vector<LinkAddress> started;
  for (int i = 0; i < 50; ++i) started.push_back(start_sign_in());
  // Every earlier listener is closed (a port the system handed out again to the newest one
  // excepted); the newest still waits and completes.
  const LinkAddress& last = started.back();
  for (size_t i = 0; i + 1 < started.size(); ++i) {
    if (started[i].port != last.port) {
      EXPECT_TRUE(listener_closed(started[i].port)) << "sign-in " << i;
    }
  }
  EXPECT_EQ(pending(program.app()), last.state);
  EXPECT_NE(send_request(program.desktop().virtual_clock(), last.port, callback("fifty", last.state))
                .find("You're signed in"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return main_address() == "https://murvane.com/auth/enter?token=fifty"; }));
}

TEST_F(SignInTest, ASignInWhoseBrowserFailsStillEndsTheListenerBefore) {
  LinkAddress first = start_sign_in();
  // The new listener has started and replaced the first when the browser fails.
  program.desktop().failures().open_in_browser = true;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(program.desktop().page_navigates("main", "https://murvane.com/sign-in/google"));
  EXPECT_EQ(auth_lines(::testing::internal::GetCapturedStderr()),
            "[auth] could not open the browser: no browser could be started\n");
  EXPECT_TRUE(listener_closed(first.port));
  EXPECT_FALSE(pending(program.app()));
}

TEST_F(SignInTest, AWrongStateIsIgnoredAndClearsThePendingToken) {
  LinkAddress sign_in = start_sign_in();
  ::testing::internal::CaptureStderr();
  send_request(program.desktop().virtual_clock(), sign_in.port, callback("token", std::string(32, '0')));
  EXPECT_TRUE(eventually([&] { return !pending(program.app()); }));
  EXPECT_TRUE(eventually([&] { return listener_closed(sign_in.port); }));
  EXPECT_EQ(auth_lines(::testing::internal::GetCapturedStderr()), "[auth] ignoring a sign-in reply that was not asked for\n");
  EXPECT_EQ(main_address(), "http://murvane.localhost/index.html");
}

TEST_F(SignInTest, AListenerThatEndsWithoutReplyClearsItsTokenSilently) {
  start_sign_in();
  ASSERT_TRUE(pending(program.app()));
  ::testing::internal::CaptureStderr();
  auto& clock = program.desktop().virtual_clock();
  // The listener polls; at exactly its deadline it still does, just after it it ends.
  ASSERT_TRUE(clock.wait_for_sleeper(loopback::accept_poll_interval));
  clock.advance(loopback::sign_in_deadline);
  ASSERT_TRUE(clock.wait_for_sleeper(loopback::accept_poll_interval));
  EXPECT_TRUE(pending(program.app()));
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return !pending(program.app()); }));
  EXPECT_EQ(auth_lines(::testing::internal::GetCapturedStderr()), "");
}

TEST_F(SignInTest, ABrowserThatCannotOpenClearsThePendingSignInAtOnce) {
  program.desktop().failures().open_in_browser = true;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(program.desktop().page_navigates("main", "https://accounts.google.com/o/oauth2"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[auth] could not open the browser: no browser could be started\n");
  EXPECT_FALSE(pending(program.app()));
  // The listener still runs until its deadline: it polls, and at exactly 190 s it still does.
  auto& clock = program.desktop().virtual_clock();
  ASSERT_TRUE(clock.wait_for_sleeper(loopback::accept_poll_interval));
  clock.advance(loopback::sign_in_deadline);
  EXPECT_TRUE(clock.wait_for_sleeper(loopback::accept_poll_interval));
}

TEST_F(SignInTest, NoMainWindowAtHandOverNavigatesNothingButTakesTheDeferredPrompt) {
  LinkAddress sign_in = start_sign_in();
  program.app().state<Quitting>().flag = true;
  ASSERT_TRUE(program.desktop().request_close("main"));
  program.app().state<updates::Updates>().lock()->prompt_deferred = true;
  send_request(program.desktop().virtual_clock(), sign_in.port, callback("token", sign_in.state));
  EXPECT_TRUE(eventually([&] { return !program.app().state<updates::Updates>().lock()->prompt_deferred; }));
  EXPECT_EQ(program.desktop().window("main")->address, "http://murvane.localhost/index.html");
}

}  // namespace
}  // namespace murvane_desktop
