/*
 * Implements the descriptor-owning SocketHandle and opens the sign-in listener. The socket is
 * created close-on-exec, bound to loopback port 0, set listening, has its system-chosen port read
 * back with getsockname, and is then switched to non-blocking. A step that fails returns an error
 * built from errno, and the local SocketHandle closes the socket as it goes out of scope.
 */
#include "loopback/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace murvane_desktop::loopback {
namespace {

constexpr int listen_backlog = 128;

// errno is read first, before any string is built, because those allocations could overwrite it.
std::unexpected<Error> os_failure(std::string_view step) {
  const int code = errno;
  return fail(std::string(step) + " failed: " + std::system_category().message(code));
}

}  // namespace

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
  if (this != &other) {
    // Closing first keeps the old descriptor from leaking; the self-check stops a self-move from
    // closing the descriptor it is about to keep.
    close();
    fd_ = other.release();
  }
  return *this;
}

void SocketHandle::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int SocketHandle::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<LoopbackListener> open_loopback_listener() {
  // Close-on-exec, so that a browser or installer started by this process does not inherit
  // the listener and keep its port open.
  SocketHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return os_failure("creating the socket");

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return os_failure("binding to 127.0.0.1:0");
  }
  if (::listen(socket.fd(), listen_backlog) != 0) return os_failure("listening");

  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Port 0 let the system choose, so the real port is known only from getsockname; it comes back
  // in network byte order, hence the ntohs below.
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return os_failure("reading the local address");
  }

  const int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return os_failure("switching to non-blocking mode");
  }

  return LoopbackListener{std::move(socket), ntohs(local.sin_port)};
}

}  // namespace murvane_desktop::loopback
