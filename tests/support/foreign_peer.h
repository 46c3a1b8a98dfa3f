// A connection to 127.0.0.1 from a process of another user: a forked child that becomes the
// user nobody (the tests run as root) before it makes its socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace murvane_test {

// The child connects once to 127.0.0.1:port, sends its request, then reads until the other
// end closes the connection; it never closes first (at most 30 s). It tells its parent over
// a pipe: "c" once connected (or "f" when connecting failed), then, when reading ended, "e"
// for an orderly close, "r" for a reset, "t" for its own limit, followed by every byte it
// received.
class ForeignPeer {
 public:
  // Why no foreign peer can be made here, or empty when one can.
  static std::string unavailable() {
    if (::geteuid() != 0) return "needs root, to act as another user";
    if (::getpwnam("nobody") == nullptr) return "there is no user nobody";
    return {};
  }

  ForeignPeer(std::uint16_t port, const std::string& request) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe in the child of a threaded process from here on. None of
      // the parent's descriptors stays open here (its listener, its own connections), so
      // that closing them there means what it says.
      const auto out = static_cast<unsigned>(pipe_ends[1]);
      if (out > 3) ::close_range(3, out - 1, 0);
      ::close_range(out + 1, ~0U, 0);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::setuid(0) == 0) ::_exit(2);
      run_child(pipe_ends[1], port, request.data(), request.size());
    }
    ::close(pipe_ends[1]);
    if (pid_ < 0) {
      ::close(pipe_ends[0]);
      return;
    }
    from_child_ = pipe_ends[0];
  }
  ForeignPeer(const ForeignPeer&) = delete;
  ForeignPeer& operator=(const ForeignPeer&) = delete;
  ~ForeignPeer() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    if (from_child_ >= 0) ::close(from_child_);
  }

  // Waits (at most `limit`) until the child has connected; false when it could not.
  bool connected(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    while (report_.empty() && read_some(limit)) {
    }
    return !report_.empty() && report_[0] == 'c';
  }

  struct Ended {
    char how = '?';  // 'e' closed in order, 'r' reset, 't' the child's own limit
    std::string received;
  };
  // Waits (at most `limit`) until the child has stopped reading and ended.
  std::optional<Ended> ended(std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    while (read_some(limit)) {
    }
    if (!eof_) return std::nullopt;
    reap();
    if (report_.size() < 2 || report_[0] != 'c') return std::nullopt;
    return Ended{report_[1], report_.substr(2)};
  }

 private:
  [[noreturn]] static void run_child(int out, std::uint16_t port, const char* request, std::size_t length) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      (void)!::write(out, "f", 1);
      ::_exit(1);
    }
    (void)!::write(out, "c", 1);
    for (std::size_t sent = 0; sent < length;) {
      const ssize_t n = ::send(fd, request + sent, length - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    std::size_t kept = 0;
    char how = 't';
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 30000) != 1) break;
      const ssize_t n = ::recv(fd, buffer + kept, sizeof buffer - kept, 0);
      if (n == 0) {
        how = 'e';
        break;
      }
      if (n < 0) {
        how = 'r';
        break;
      }
      kept += static_cast<std::size_t>(n);
      if (kept == sizeof buffer) break;
    }
    (void)!::write(out, &how, 1);
    (void)!::write(out, buffer, kept);
    ::_exit(0);
  }

  // Reads what the child has written so far; false once the pipe ended or `limit` passed.
  bool read_some(std::chrono::milliseconds limit) {
    if (from_child_ < 0 || eof_) return false;
    pollfd ready{from_child_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    report_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  void reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }

  pid_t pid_ = -1;
  int from_child_ = -1;
  bool eof_ = false;
  bool ended_ = false;
  std::string report_;
};

}  // namespace murvane_test
