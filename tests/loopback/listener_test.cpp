// The listener against real TCP clients on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/foreign_peer.h"
#include "core/clock.h"
#include "loopback/peer.h"
#include "loopback/reply_page.h"
#include "loopback/serve.h"
#include "loopback/socket.h"

namespace murvane_desktop::loopback {

[[maybe_unused]] static void PrintTo(const SignInReply& r, std::ostream* os) {
  *os << "{token " << testing::PrintToString(r.token) << ", state " << testing::PrintToString(r.state) << "}";
}
namespace {

using namespace std::chrono_literals;

constexpr std::string_view test_state_token = "0123456789ab4def8123456789abcdef";

// Time that moves only when the listener sleeps. `on_sleep` runs after each step, on the
// listener's thread, with the time elapsed since the clock was made.
class VirtualClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(Duration duration) override {
    Duration elapsed;
    {
      std::lock_guard lock(mutex_);
      now_ += duration;
      elapsed = now_ - TimePoint{};
      ++sleeps_;
    }
    if (on_sleep) on_sleep(elapsed);
  }
  [[nodiscard]] Duration elapsed() const { return now() - TimePoint{}; }
  [[nodiscard]] int sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  std::function<void(Duration)> on_sleep;

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  int sleeps_ = 0;
};

// What the completion was called with.
struct Outcome {
  int calls = 0;
  std::string state_token;
  std::optional<SignInReply> reply;
  bool listener_open_during_call = false;
};

// Runs serve_loopback on its own thread, as the sign-in does.
class Listener {
 public:
  // `prepare` runs with the port and the listening descriptor before the thread starts.
  // `peers`: the check of who is served (by default the process's own).
  explicit Listener(Clock& clock = system_clock(), ConnectionTimeouts timeouts = {},
                    const std::function<void(std::uint16_t, int)>& prepare = {}, bool stoppable = false,
                    PeerCheck* peers = nullptr) {
    Result<LoopbackListener> opened = open_loopback_listener();
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return;
    }
    port_ = opened->port;
    const int fd = opened->socket.fd();
    if (stoppable) stop_ = std::make_shared<ListenerStop>(fd);
    if (prepare) prepare(port_, fd);
    PeerCheck* check = peers ? peers : &own_user_check();
    thread_ = std::thread([this, &clock, check, timeouts, fd, stop = stop_,
                           socket = std::move(opened->socket)]() mutable {
      serve_loopback(
          std::move(socket), std::string(test_state_token), clock,
          [this, fd](std::string token, std::optional<SignInReply> reply) {
            std::lock_guard lock(mutex_);
            ++outcome_.calls;
            outcome_.state_token = std::move(token);
            outcome_.reply = std::move(reply);
            outcome_.listener_open_during_call = ::fcntl(fd, F_GETFD) != -1;
          },
          timeouts, stop, *check);
    });
  }
  ~Listener() {
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Ends the listener early (only when made stoppable).
  ListenerStop& stop() { return *stop_; }

  // How often the completion has been called so far.
  int calls() {
    std::lock_guard lock(mutex_);
    return outcome_.calls;
  }

  // Waits for the listener thread to end and returns what it reported.
  Outcome finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return outcome_;
  }

 private:
  std::uint16_t port_ = 0;
  std::shared_ptr<ListenerStop> stop_;
  std::thread thread_;
  std::mutex mutex_;
  Outcome outcome_;
};

// Polls `ready` in real time for up to 15 s.
bool wait_until(const std::function<bool()>& ready) {
  for (int i = 0; i < 1500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

sockaddr_in address_of(const char* ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

// A connected client socket, or -1 with errno set.
int connect_to(std::uint16_t port, const char* ip = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval bound{15, 0};  // keeps a broken listener from hanging the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const sockaddr_in address = address_of(ip, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string receive_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Checks the response's header block byte for byte and returns the page after it.
std::string page_of(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end of headers in: " << response;
    return {};
  }
  std::string page = response.substr(end + 4);
  EXPECT_EQ(response.substr(0, end + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  return page;
}

bool port_refuses_connections(std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ECONNREFUSED;
}

struct RequestCase {
  std::string name;
  std::string request_line;
  std::optional<SignInReply> reply;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << testing::PrintToString(c.name); }

class ServeRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(ServeRequest, AnswersWithThePageAndReportsTheReply) {
  const RequestCase& c = GetParam();
  Listener listener;
  const int client = connect_to(listener.port());
  ASSERT_GE(client, 0) << std::strerror(errno);
  send_text(client, c.request_line + "\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n");
  const std::string response = receive_all(client);
  ::close(client);

  const Outcome outcome = listener.finish();
  const ReplyPage variant = c.reply ? ReplyPage::success : ReplyPage::failure;
  EXPECT_EQ(page_of(response), reply_page_html(variant));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.state_token, test_state_token);
  EXPECT_EQ(outcome.reply, c.reply);
  EXPECT_TRUE(outcome.listener_open_during_call);
  EXPECT_TRUE(port_refuses_connections(listener.port()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServeRequest,
    testing::Values(
        RequestCase{"callback", "GET /callback?token=T&state=S HTTP/1.1", SignInReply{"T", "S"}},
        RequestCase{"lower_case_method", "get /callback?token=T&state=S HTTP/1.1", std::nullopt},
        RequestCase{"post", "POST /callback?token=T&state=S HTTP/1.1", std::nullopt},
        RequestCase{"trailing_slash", "GET /callback/?token=T&state=S HTTP/1.1", std::nullopt},
        RequestCase{"capital_path", "GET /Callback?token=T&state=S HTTP/1.1", std::nullopt},
        RequestCase{"no_question_mark", "GET /callback HTTP/1.1", std::nullopt},
        RequestCase{"empty_token", "GET /callback?token=&state=S HTTP/1.1", std::nullopt},
        RequestCase{"missing_state", "GET /callback?token=T HTTP/1.1", std::nullopt},
        RequestCase{"capital_key", "GET /callback?Token=T&state=S HTTP/1.1", std::nullopt},
        RequestCase{"repeated_key", "GET /callback?token=old&state=S&token=new HTTP/1.1",
                    SignInReply{"new", "S"}},
        RequestCase{"pieces_without_equals", "GET /callback?flag&token=T&&state=S&x HTTP/1.1",
                    SignInReply{"T", "S"}},
        RequestCase{"no_version", "GET /callback?token=T&state=S", SignInReply{"T", "S"}},
        RequestCase{"extra_white_space", "  GET \t /callback?token=T&state=S   HTTP/1.1  ",
                    SignInReply{"T", "S"}},
        RequestCase{"decoded_values", "GET /callback?token=a%2Bb+c%2F%C3%A9&state=%zz HTTP/1.1",
                    SignInReply{"a+b c/\xC3\xA9", "%zz"}},
        RequestCase{"not_utf8", "GET /callback?token=\xFF&state=S HTTP/1.1", std::nullopt},
        RequestCase{"empty_line", "", std::nullopt}),
    [](const testing::TestParamInfo<RequestCase>& param_info) { return param_info.param.name; });

TEST(ServeLoopback, SilentConnectionGetsTheFailurePageAfterTheReadTimeOut) {
  // A shorter read time-out than the shipped 5 s; the behaviour is the same.
  Listener listener(system_clock(), ConnectionTimeouts{1000ms, 1000ms});
  const int client = connect_to(listener.port());
  ASSERT_GE(client, 0) << std::strerror(errno);
  const std::string response = receive_all(client);
  ::close(client);

  const Outcome outcome = listener.finish();
  EXPECT_EQ(page_of(response), reply_page_html(ReplyPage::failure));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, std::nullopt);
}

TEST(ServeLoopback, ConnectionThatEndsItsSendingAtOnceGetsTheFailurePage) {
  Listener listener;
  const int client = connect_to(listener.port());
  ASSERT_GE(client, 0) << std::strerror(errno);
  ::shutdown(client, SHUT_WR);
  const std::string response = receive_all(client);
  ::close(client);

  const Outcome outcome = listener.finish();
  EXPECT_EQ(page_of(response), reply_page_html(ReplyPage::failure));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, std::nullopt);
}

// A connection whose other end has already gone when the listener takes it (closed with a
// reset, or in order) is held by no process: whose it was cannot be told, so it is dropped
// unanswered like another user's, and the listener waits on for the browser.
TEST(ServeLoopback, AConnectionGoneBeforeItIsTakenIsDroppedAndTheListenerGoesOn) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed in order");
    // Closed before the listener starts, so that its first accept takes a connection that is gone.
    Listener listener(system_clock(), {}, [reset](std::uint16_t port, int listening) {
      const int client = connect_to(port);
      ASSERT_GE(client, 0) << std::strerror(errno);
      if (reset) {
        // Writing the page would meet a connection that is gone.
        linger at_once{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
      }
      ::close(client);
      pollfd waiting{listening, POLLIN, 0};
      ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
    });
    const int client = connect_to(listener.port());
    ASSERT_GE(client, 0) << std::strerror(errno);
    send_text(client, "GET /callback?token=T&state=S HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page_of(receive_all(client)), reply_page_html(ReplyPage::success));
    ::close(client);

    const Outcome outcome = listener.finish();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.reply, (SignInReply{"T", "S"}));
    EXPECT_TRUE(port_refuses_connections(listener.port()));
  }
}

TEST(ServeLoopback, WithoutConnectionEndsJustAfterTheDeadline) {
  VirtualClock clock;
  Listener listener(clock);
  const Outcome outcome = listener.finish();

  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.state_token, test_state_token);
  EXPECT_EQ(outcome.reply, std::nullopt);
  EXPECT_TRUE(outcome.listener_open_during_call);
  // Polled every 80 ms; 190 s exactly was not yet the end.
  EXPECT_EQ(clock.elapsed(), 190s + 80ms);
  EXPECT_EQ(clock.sleeps(), 2376);
  EXPECT_TRUE(port_refuses_connections(listener.port()));
}

TEST(ServeLoopback, ConnectionWaitingAtExactlyTheDeadlineIsServedInFull) {
  VirtualClock clock;
  int client = -1;
  Listener listener(clock, {}, [&](std::uint16_t port, int listening) {
    clock.on_sleep = [&client, port, listening](Clock::Duration elapsed) {
      if (elapsed != 190s) return;
      client = connect_to(port);
      ASSERT_GE(client, 0) << std::strerror(errno);
      send_text(client, "GET /callback?token=T&state=S HTTP/1.1\r\n\r\n");
      // The connection must be waiting in the accept queue before the next attempt.
      pollfd waiting{listening, POLLIN, 0};
      ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
    };
  });

  const Outcome outcome = listener.finish();
  ASSERT_GE(client, 0);
  const std::string response = receive_all(client);
  ::close(client);
  EXPECT_EQ(page_of(response), reply_page_html(ReplyPage::success));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, (SignInReply{"T", "S"}));
  EXPECT_EQ(clock.elapsed(), 190s);
}

// Waits until the connection waiting on `listening` has been taken by the listener.
bool taken_from_the_queue(int listening) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    pollfd waiting{listening, POLLIN, 0};
    if (::poll(&waiting, 1, 0) == 0) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The last poll before the deadline accepts a connection whose request comes in only after
// the deadline has passed, in two pieces: the listener reads it in full and serves it.
TEST(ServeLoopback, ConnectionAcceptedAtTheLastPollIsReadPastTheDeadline) {
  VirtualClock clock;
  std::promise<int> connected;
  int listening = -1;
  Listener listener(clock, {}, [&](std::uint16_t port, int fd) {
    listening = fd;
    clock.on_sleep = [&connected, port, fd](Clock::Duration elapsed) {
      if (elapsed != 190s) return;
      const int client = connect_to(port);
      // The connection must be waiting in the accept queue before the next attempt.
      pollfd waiting{fd, POLLIN, 0};
      if (client >= 0 && ::poll(&waiting, 1, 5000) != 1) ADD_FAILURE() << "the connection did not reach the queue";
      connected.set_value(client);
    };
  });
  auto client_ready = connected.get_future();
  ASSERT_EQ(client_ready.wait_for(60s), std::future_status::ready) << "the listener never reached 190 s";
  const int client = client_ready.get();
  ASSERT_GE(client, 0) << std::strerror(errno);
  ASSERT_TRUE(taken_from_the_queue(listening)) << "the listener did not accept within 10 s";
  // The listener has accepted at 190 s; its clock goes on past the deadline while it reads.
  clock.sleep_for(4s);
  send_text(client, "GET /callback?token=T&sta");
  std::this_thread::sleep_for(200ms);  // the second piece comes in a read of its own
  send_text(client, "te=S HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string response = receive_all(client);
  ::close(client);

  const Outcome outcome = listener.finish();
  EXPECT_EQ(page_of(response), reply_page_html(ReplyPage::success));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, (SignInReply{"T", "S"}));
  EXPECT_EQ(clock.elapsed(), 194s);
}

// A peer that sends one byte every 100 ms, each well within the read time-out, for far longer
// than the read time-out: the listener stops reading once the read time-out has passed since
// it accepted the connection, whatever is left of its deadline. Without that bound such a
// peer would hold the listener for as long as it kept sending.
struct TrickleCase {
  std::string name;
  std::string at_once;   // sent as soon as the connection is made
  std::string trickled;  // then byte by byte
  std::optional<SignInReply> reply;
};
void PrintTo(const TrickleCase& c, std::ostream* os) { *os << testing::PrintToString(c.name); }

class TricklingPeer : public testing::TestWithParam<TrickleCase> {};

TEST_P(TricklingPeer, IsCutOffOnceTheReadTimeOutHasPassedSinceTheAccept) {
  const TrickleCase& c = GetParam();
  constexpr auto read_time_out = 1000ms;
  constexpr auto between_bytes = 100ms;
  // Sending all of it takes at least three times the read time-out.
  ASSERT_GE(c.trickled.size() * between_bytes, 3 * read_time_out);
  int client = -1;
  std::chrono::steady_clock::time_point connected;
  // Connected before the listener starts, so that it is accepted at once (no later than now).
  Listener listener(system_clock(), ConnectionTimeouts{read_time_out, 5s}, [&](std::uint16_t port, int) {
    client = connect_to(port);
    connected = std::chrono::steady_clock::now();
  });
  ASSERT_GE(client, 0) << std::strerror(errno);
  send_text(client, c.at_once);

  std::size_t sent = 0;
  pollfd answer{client, POLLIN, 0};
  while (sent < c.trickled.size() && ::poll(&answer, 1, static_cast<int>(between_bytes.count())) == 0) {
    // The listener may already have closed; then the byte is not sent.
    if (::send(client, c.trickled.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    ++sent;
  }
  const auto answered = std::chrono::steady_clock::now();
  const std::string response = receive_all(client);
  ::close(client);

  const Outcome outcome = listener.finish();
  EXPECT_LT(sent, c.trickled.size()) << "the listener read the whole trickle";
  // It was accepted after the connection was made, and it is read for the whole time-out.
  EXPECT_GE(answered - connected, read_time_out);
  EXPECT_EQ(page_of(response), reply_page_html(c.reply ? ReplyPage::success : ReplyPage::failure));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TricklingPeer,
    testing::Values(
        // The request line never completes: no reply.
        TrickleCase{"in_the_request_line", "", "GET /callback?token=T&state=S HTTP/1.1\r\n", std::nullopt},
        // A whole callback line came in time; only the header lines are cut short.
        TrickleCase{"in_the_header_lines", "GET /callback?token=T&state=S HTTP/1.1\r\n",
                    "X-Slowly: 0123456789abcdef\r\n\r\n", SignInReply{"T", "S"}}),
    [](const testing::TestParamInfo<TrickleCase>& param_info) { return param_info.param.name; });

TEST(ServeLoopback, AnEndedListenerRefusesConnectionsAtOnceAndFinishesWithoutReply) {
  VirtualClock clock;
  Listener listener(clock, {}, {}, true);
  listener.stop().end();
  // Refused from the moment end() returns, not only once the listener has woken up.
  EXPECT_TRUE(port_refuses_connections(listener.port()));
  const Outcome outcome = listener.finish();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, std::nullopt);
  EXPECT_TRUE(outcome.listener_open_during_call);
  EXPECT_LT(clock.elapsed(), sign_in_deadline);
  listener.stop().end();  // once more, after the end: nothing
  EXPECT_TRUE(listener.stop().ended());
}

TEST(ServeLoopback, AConnectionBeingServedWhenTheListenerIsEndedIsStillAnswered) {
  int client = -1;
  int listening = -1;
  // The connection waits before the listener starts, so its first accept takes it.
  Listener listener(system_clock(), {}, [&](std::uint16_t port, int fd) {
    listening = fd;
    client = connect_to(port);
    send_text(client, "GET /callback?token=abc&state=");
  }, true);
  ASSERT_GE(client, 0);
  // Accepted: the listening socket's queue is empty (a listening socket reports its queue
  // length as unacknowledged segments).
  ASSERT_TRUE(wait_until([&] {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked == 0;
  }));
  listener.stop().end();
  send_text(client, std::string(test_state_token) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(page_of(receive_all(client)), reply_page_html(ReplyPage::success));
  ::close(client);
  const Outcome outcome = listener.finish();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, (SignInReply{"abc", std::string(test_state_token)}));
}

// Another user of the machine can read the state and the port from the browser's address
// and answer first. Its connection is closed unread and unanswered; the listener goes on
// waiting, and the browser's callback that comes after it is served.
TEST(ServeLoopback, AnotherUsersCallbackIsRefusedAndTheRealOneIsThenServed) {
  if (const std::string why = murvane_test::ForeignPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Listener listener;
  murvane_test::ForeignPeer foreign(listener.port(), "GET /callback?token=not-yours&state=" +
                                                         std::string(test_state_token) +
                                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(foreign.connected());
  const auto refused = foreign.ended();
  ASSERT_TRUE(refused) << "the other user's connection was never closed";
  EXPECT_NE(refused->how, 't');
  EXPECT_EQ(refused->received, "") << "the other user got an answer";
  EXPECT_EQ(listener.calls(), 0) << "the other user's connection ended the listener";

  const int client = connect_to(listener.port());
  ASSERT_GE(client, 0) << std::strerror(errno);
  send_text(client, "GET /callback?token=yours&state=" + std::string(test_state_token) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(page_of(receive_all(client)), reply_page_html(ReplyPage::success));
  ::close(client);
  const Outcome outcome = listener.finish();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, (SignInReply{"yours", std::string(test_state_token)}));
}

// Connections of another user that stay open without a word, ahead of the browser's in the
// queue, neither end the listener nor hold it: they are closed as they are taken. (The read
// time-out is longer than the client's own wait, so a listener that read one of them first
// would leave the browser's callback unanswered.)
TEST(ServeLoopback, AnotherUsersSilentConnectionsNeitherEndNorHoldTheListener) {
  if (const std::string why = murvane_test::ForeignPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Listener listener(system_clock(), ConnectionTimeouts{60s, 5s});
  std::vector<std::unique_ptr<murvane_test::ForeignPeer>> foreign;
  for (int i = 0; i < 5; ++i) {
    foreign.push_back(std::make_unique<murvane_test::ForeignPeer>(listener.port(), ""));
    ASSERT_TRUE(foreign.back()->connected());
  }
  const int client = connect_to(listener.port());
  ASSERT_GE(client, 0) << std::strerror(errno);
  send_text(client, "GET /callback?token=yours&state=S HTTP/1.1\r\n\r\n");
  EXPECT_EQ(page_of(receive_all(client)), reply_page_html(ReplyPage::success));
  ::close(client);
  for (auto& peer : foreign) {
    const auto ended = peer->ended();
    ASSERT_TRUE(ended) << "another user's connection was never closed";
    EXPECT_EQ(ended->how, 'e');
    EXPECT_EQ(ended->received, "");
  }
  const Outcome outcome = listener.finish();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, (SignInReply{"yours", "S"}));
}

// Where whose a connection is cannot be told, the listener serves the first one as it always
// did, and the check says so.
TEST(ServeLoopback, AConnectionWhoseOwnerCannotBeToldIsServed) {
  PeerCheck cannot_tell(::geteuid(), [](int) { return PeerOwner{PeerOwner::Kind::unknown, 0, "no way to ask"}; });
  testing::internal::CaptureStderr();
  Listener listener(system_clock(), {}, {}, false, &cannot_tell);
  const int client = connect_to(listener.port());
  ASSERT_GE(client, 0) << std::strerror(errno);
  send_text(client, "GET /elsewhere HTTP/1.1\r\n\r\n");
  EXPECT_EQ(page_of(receive_all(client)), reply_page_html(ReplyPage::failure));
  ::close(client);
  const Outcome outcome = listener.finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[auth] cannot tell which user a sign-in connection comes from (no way to ask); connections are served "
            "from any user\n");
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, std::nullopt);
}

TEST(ServeLoopback, FailedAcceptEndsAtOnceWithoutReply) {
  VirtualClock clock;
  // A socket that is not listening: accepting on it fails with something other than
  // "no connection waiting".
  SocketHandle not_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(not_listening.is_open());
  int calls = 0;
  std::optional<SignInReply> reply{SignInReply{"x", "y"}};
  serve_loopback(std::move(not_listening), "token", clock,
                 [&](std::string, std::optional<SignInReply> r) {
                   ++calls;
                   reply = std::move(r);
                 });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reply, std::nullopt);
  EXPECT_EQ(clock.sleeps(), 0);
}

TEST(OpenLoopbackListener, IsBoundTo127001OnlyNonBlockingAndCloseOnExec) {
  Result<LoopbackListener> opened = open_loopback_listener();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_NE(opened->port, 0);

  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(opened->socket.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(local.sin_family, AF_INET);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(local.sin_port), opened->port);

  EXPECT_NE(::fcntl(opened->socket.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(opened->socket.fd(), F_GETFD) & FD_CLOEXEC, 0);

  // Another loopback address reaches the same machine but not this listener.
  const int other = connect_to(opened->port, "127.0.0.2");
  if (other >= 0) ::close(other);
  EXPECT_LT(other, 0);
  const int same = connect_to(opened->port);
  EXPECT_GE(same, 0) << std::strerror(errno);
  if (same >= 0) ::close(same);
}

TEST(OpenLoopbackListener, ReportsWhichStepFailed) {
  // With no descriptor left, creating the socket fails.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Result<LoopbackListener> opened = open_loopback_listener();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "creating the socket failed: Too many open files");
}

}  // namespace
}  // namespace murvane_desktop::loopback
