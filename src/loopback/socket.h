// The listening socket of a browser sign-in on 127.0.0.1.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace murvane_desktop::loopback {

// Owns one socket descriptor and closes it when destroyed. Move-only.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(int fd) : fd_(fd) {}
  SocketHandle(SocketHandle&& other) noexcept : fd_(other.release()) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept;
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle() { close(); }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // Closes the descriptor now (no-op when already closed).
  void close();
  // Gives up ownership without closing.
  int release();

 private:
  int fd_ = -1;
};

struct LoopbackListener {
  SocketHandle socket;  // listening, non-blocking, close-on-exec
  std::uint16_t port = 0;
};

// Opens the one-shot listener: an IPv4 stream socket bound to 127.0.0.1 port 0 (the system
// picks a free port), listening with a backlog of 128, in non-blocking mode. On failure the
// socket is closed again and the error says which step failed and why, for example
// "binding to 127.0.0.1:0 failed: Address already in use".
[[nodiscard]] Result<LoopbackListener> open_loopback_listener();

}  // namespace murvane_desktop::loopback
