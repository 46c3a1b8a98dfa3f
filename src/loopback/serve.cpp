#include "loopback/serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "loopback/reply_page.h"

namespace murvane_desktop::loopback {
namespace {

void set_time_out(int fd, int option, std::chrono::milliseconds time_out) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time_out).count();
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1'000'000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);  // a failure is ignored
}

std::optional<std::size_t> receive(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;  // a time-out or a broken connection
  }
}

// Reads of the accepted connection, in real time as the socket's own time-outs: each read
// waits at most the read time-out, and all of them together end once the read time-out has
// passed since the connection was accepted, so that a peer that sends a byte now and then
// cannot hold the listener for longer. The listener's deadline plays no part here: a
// connection accepted just before it is still read in full.
class RequestReads {
 public:
  RequestReads(int fd, std::chrono::steady_clock::time_point accepted, std::chrono::milliseconds read_time_out)
      : fd_(fd), end_(accepted + read_time_out) {}

  std::optional<std::size_t> operator()(std::span<char> buffer) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return std::nullopt;  // the request took too long
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                                left.count(), std::numeric_limits<int>::max())));
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) return std::nullopt;  // nothing came in time
      // Readable, closed or broken: the receive tells which.
      return receive(fd_, buffer);
    }
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point end_;
};

// Writes all of `data`; stops quietly at the first failed send or a send that takes nothing.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a browser that already went away must not stop the process with SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<SignInReply> serve_connection(int fd, ConnectionTimeouts timeouts,
                                            std::chrono::steady_clock::time_point accepted) {
  // The accepted connection is blocking; these bound each read and write.
  set_time_out(fd, SO_RCVTIMEO, timeouts.read);
  set_time_out(fd, SO_SNDTIMEO, timeouts.write);

  std::optional<SignInReply> reply = read_callback_request(RequestReads(fd, accepted, timeouts.read));

  const std::string page = reply_page_html(reply ? ReplyPage::success : ReplyPage::failure);
  send_all(fd, http_response(page));
  (void)::shutdown(fd, SHUT_WR);  // a failure is ignored
  return reply;
}

}  // namespace

void ListenerStop::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  // Shut down rather than closed: the descriptor stays the listener's until it closes it,
  // so that no other socket can be given its number in between.
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

bool ListenerStop::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void ListenerStop::close(SocketHandle& listening) {
  std::lock_guard lock(mutex_);
  fd_ = -1;
  listening.close();
}

void serve_loopback(SocketHandle listening, std::string state_token, Clock& clock, LoopbackFinish finish,
                    ConnectionTimeouts timeouts, std::shared_ptr<ListenerStop> stop, PeerCheck& peers) {
  if (!finish) fatal("serve_loopback was given no completion");

  const Clock::TimePoint start = clock.now();
  std::optional<SignInReply> reply;
  for (;;) {
    if (stop && stop->ended()) break;
    if (clock.now() - start > sign_in_deadline) break;
    const int fd = ::accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const auto accepted = std::chrono::steady_clock::now();
      SocketHandle connection(fd);
      // Looked at before anything is read, so that a connection of another user neither
      // takes the listener's one reply nor holds it up; the next one waiting is taken at once.
      if (!peers.admits(connection.fd())) continue;
      reply = serve_connection(connection.fd(), timeouts, accepted);
      break;  // the connection is closed here
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    clock.sleep_for(accept_poll_interval);
  }

  finish(std::move(state_token), std::move(reply));
  if (stop) {
    stop->close(listening);
  } else {
    listening.close();
  }
}

}  // namespace murvane_desktop::loopback
