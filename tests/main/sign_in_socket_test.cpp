// The sign-in's sockets as the program really sets them up: the time-outs in force on the
// accepted connection, and a loopback port that cannot be opened.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/foreign_peer.h"
#include "harness.h"
#include "main/sign_in.h"
#include "loopback/serve.h"
#include "main/states.h"

namespace murvane_desktop {
namespace {

using namespace std::chrono_literals;
using testing::RunningProgram;

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::uint16_t peer_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// The descriptor of this process that is the listener's end of the connection from `client`.
std::optional<int> accepted_end(std::uint16_t listener_port, int client) {
  const std::uint16_t client_port = local_port(client);
  std::optional<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::stoi(entry->d_name);
    if (fd == client) continue;
    if (local_port(fd) == listener_port && peer_port(fd) == client_port) found = fd;
  }
  ::closedir(dir);
  return found;
}

std::chrono::milliseconds time_out(int fd, int option) {
  timeval value{};
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1ms;
  return std::chrono::milliseconds(value.tv_sec * 1000 + value.tv_usec / 1000);
}

struct LinkAddress {
  std::string state;
  std::uint16_t port = 0;
};

LinkAddress parse_link(const std::string& address) {
  static const std::regex form(R"(^https://murvane\.com/auth/link\?provider=google&state=([0-9a-f]{32})&port=(\d+)$)");
  std::smatch match;
  if (!std::regex_match(address, match, form)) return {};
  return LinkAddress{match[1], static_cast<std::uint16_t>(std::stoi(match[2]))};
}

// A connection to the listener on `port` (waiting in its accept queue once this returns), or -1.
int connect_to_listener(std::uint16_t port) {
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    return -1;
  }
  return client;
}

// Waits (in real time, at most 10 s) until the listener has accepted `client` and set the
// connection's time-outs: from then on it reads the request.
bool accepted_and_reading(std::uint16_t port, int client) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit) {
    if (auto end = accepted_end(port, client)) {
      if (time_out(*end, SO_RCVTIMEO) != 0ms && time_out(*end, SO_SNDTIMEO) != 0ms) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Everything the listener sends until it closes the connection (at most `limit` of waiting
// for each piece).
std::string answer_of(int client, int limit_ms = 15000) {
  std::string answer;
  char buffer[4096];
  for (pollfd ready{client, POLLIN, 0}; ::poll(&ready, 1, limit_ms) == 1;) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

class SignInSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(program.start()); }
  // Starts a browser sign-in and gives the link the browser was handed.
  LinkAddress start_sign_in() {
    program.on_ui([](const App& app) { start_browser_sign_in(app); });
    const auto opened = program.desktop().opened_in_browser();
    EXPECT_EQ(opened.size(), 1u);
    if (opened.size() != 1) return {};
    const LinkAddress link = parse_link(opened[0]);
    EXPECT_NE(link.port, 0) << opened[0];
    return link;
  }

  // No test here leaves a listener running. A test that moves the clock past the update
  // thread's first check lets that check end before the program does (RunningProgram).
  RunningProgram program;
};

TEST_F(SignInSocketTest, TheAcceptedConnectionReadsAndWritesWithFiveSecondTimeOuts) {
  const std::uint16_t port = start_sign_in().port;
  ASSERT_NE(port, 0);

  const int client = connect_to_listener(port);
  ASSERT_GE(client, 0) << std::strerror(errno);

  // The listener accepts on its next poll (of the virtual clock), then sets both time-outs and
  // waits for the request, which this client holds back.
  std::chrono::milliseconds read{0};
  std::chrono::milliseconds write{0};
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit) {
    if (auto end = accepted_end(port, client)) {
      read = time_out(*end, SO_RCVTIMEO);
      write = time_out(*end, SO_SNDTIMEO);
      if (read != 0ms && write != 0ms) break;
    }
    program.desktop().virtual_clock().advance(80ms);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(read, 5000ms);
  EXPECT_EQ(write, 5000ms);

  // Ending the request at once gets the failure page.
  (void)::shutdown(client, SHUT_WR);
  const std::string answer = answer_of(client, 5000);
  ::close(client);
  EXPECT_NE(answer.find("That didn't complete"), std::string::npos) << answer;
  // The listener has finished once it took its token back.
  const auto finished = std::chrono::steady_clock::now() + 10s;
  while (program.app().state<PendingSignIn>().lock()->state && std::chrono::steady_clock::now() < finished) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(program.app().state<PendingSignIn>().lock()->state);
}

// The browser's callback comes in on a connection that the listener accepted at its last poll
// before the deadline, and only after the deadline has passed on the listener's clock: the
// request is read in full, answered with the success page and handed to the window.
TEST_F(SignInSocketTest, AConnectionAcceptedAtTheLastPollBeforeTheDeadlineIsServedInFull) {
  headless::VirtualClock& clock = program.desktop().virtual_clock();
  const LinkAddress link = start_sign_in();
  ASSERT_NE(link.port, 0);

  // After its first poll the listener sleeps; the next wake-up but one is 190 s after it
  // started, which is not yet past the deadline.
  ASSERT_TRUE(clock.wait_for_sleeper(loopback::accept_poll_interval));
  clock.advance(loopback::sign_in_deadline - loopback::accept_poll_interval);
  ASSERT_TRUE(clock.wait_for_sleeper(loopback::accept_poll_interval));
  const int client = connect_to_listener(link.port);
  ASSERT_GE(client, 0) << std::strerror(errno);
  clock.advance(loopback::accept_poll_interval);
  ASSERT_TRUE(accepted_and_reading(link.port, client)) << "the listener did not accept at 190 s";

  // The deadline passes while the browser's request is on its way; it comes in two pieces,
  // the second a moment later, in a read of its own.
  clock.advance(4s);
  const std::string first = "GET /callback?token=signed-in&st";
  const std::string rest = "ate=" + link.state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(client, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::send(client, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  const std::string answer = answer_of(client);
  ::close(client);
  EXPECT_NE(answer.find("You're signed in"), std::string::npos) << answer;

  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (program.desktop().window("main")->address != "https://murvane.com/auth/enter?token=signed-in" &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(program.desktop().window("main")->address, "https://murvane.com/auth/enter?token=signed-in");
  EXPECT_FALSE(program.app().state<PendingSignIn>().lock()->state);
}

// A peer that sends a byte every half second, each well within the 5 s read time-out, never
// finishing its request: the listener stops reading 5 s after it accepted the connection
// and answers with the failure page.
TEST_F(SignInSocketTest, ATricklingPeerIsCutOffFiveSecondsAfterTheAccept) {
  const std::uint16_t port = start_sign_in().port;
  ASSERT_NE(port, 0);

  ASSERT_TRUE(program.desktop().virtual_clock().wait_for_sleeper(loopback::accept_poll_interval));
  const int client = connect_to_listener(port);
  ASSERT_GE(client, 0) << std::strerror(errno);
  const auto connected = std::chrono::steady_clock::now();
  program.desktop().virtual_clock().advance(loopback::accept_poll_interval);

  // Twenty seconds of bytes if nobody stopped it.
  const std::string trickled = "GET /callback?token=T&state=S HTTP/1.1\r\n";
  std::size_t sent = 0;
  pollfd answer{client, POLLIN, 0};
  while (sent < trickled.size() && ::poll(&answer, 1, 500) == 0) {
    if (::send(client, trickled.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    ++sent;
  }
  const auto answered = std::chrono::steady_clock::now();
  const std::string page = answer_of(client);
  ::close(client);
  EXPECT_LT(sent, trickled.size()) << "the listener read the whole trickle";
  EXPECT_GE(answered - connected, 5s);
  EXPECT_NE(page.find("That didn't complete"), std::string::npos) << page;
  const auto finished = std::chrono::steady_clock::now() + 10s;
  while (program.app().state<PendingSignIn>().lock()->state && std::chrono::steady_clock::now() < finished) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(program.app().state<PendingSignIn>().lock()->state);
}

// Another user of the machine reads the state and the port from the browser's address and
// answers first, with a token of its own. Its connection is closed unanswered, the sign-in
// stays pending and its listener waiting; the browser's callback after it is handed over.
TEST_F(SignInSocketTest, AnotherUsersAnswerIsRefusedAndTheBrowsersIsThenHandedOver) {
  if (const std::string why = murvane_test::ForeignPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  headless::VirtualClock& clock = program.desktop().virtual_clock();
  const LinkAddress link = start_sign_in();
  ASSERT_NE(link.port, 0);
  ASSERT_TRUE(clock.wait_for_sleeper(loopback::accept_poll_interval));

  murvane_test::ForeignPeer foreign(link.port, "GET /callback?token=not-yours&state=" + link.state +
                                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(foreign.connected());
  clock.advance(loopback::accept_poll_interval);
  const auto refused = foreign.ended();
  ASSERT_TRUE(refused) << "the other user's connection was never closed";
  EXPECT_NE(refused->how, 't');
  EXPECT_EQ(refused->received, "") << "the other user got an answer";
  // The listener waits on for the browser, and the sign-in is still the pending one.
  ASSERT_TRUE(clock.wait_for_sleeper(loopback::accept_poll_interval)) << "the listener ended";
  EXPECT_EQ(program.app().state<PendingSignIn>().lock()->state, link.state);

  const int client = connect_to_listener(link.port);
  ASSERT_GE(client, 0) << std::strerror(errno);
  const std::string request = "GET /callback?token=yours&state=" + link.state + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  clock.advance(loopback::accept_poll_interval);
  const std::string answer = answer_of(client);
  ::close(client);
  EXPECT_NE(answer.find("You're signed in"), std::string::npos) << answer;

  const std::string entered = "https://murvane.com/auth/enter?token=yours";
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (program.desktop().window("main")->address != entered && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(2ms);
  }
  const auto window = program.desktop().window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->address, entered);
  for (const std::string& address : window->navigations) {
    EXPECT_EQ(address.find("not-yours"), std::string::npos) << address;
  }
  EXPECT_FALSE(program.app().state<PendingSignIn>().lock()->state);
}

// Takes every descriptor the process may still open, and gives them back when it ends.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') highest = std::max(highest, std::stoi(entry->d_name));
      }
      ::closedir(dir);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(2)) >= 0;) taken_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST_F(SignInSocketTest, APortThatCannotBeOpenedIsLoggedAndStartsNothing) {
#ifdef MURVANE_SANITIZED
  // The sanitizers' runtime opens descriptors of its own for its checks (a pipe to test
  // whether memory can be read), so with none left it reports faults that are not there.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  program.app().state<PendingSignIn>().lock()->state = "an earlier sign-in";
  ::testing::internal::CaptureStderr();
  {
    NoFreeDescriptors none;
    program.on_ui([](const App& app) { start_browser_sign_in(app); });
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[auth] could not open a loopback port: creating the socket failed: Too many open files\n");
  EXPECT_EQ(program.app().state<PendingSignIn>().lock()->state, "an earlier sign-in");
  EXPECT_TRUE(program.desktop().opened_in_browser().empty());
}

}  // namespace
}  // namespace murvane_desktop
