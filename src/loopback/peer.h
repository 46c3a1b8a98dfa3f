// Whose process is at the other end of a connection accepted on 127.0.0.1. The sign-in's
// state travels in the browser's address, which every user of the machine can read, so the
// listener serves only connections that come from the user's own processes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>

namespace murvane_desktop::loopback {

struct PeerOwner {
  enum class Kind {
    user,     // a live socket of the user `uid`
    gone,     // no process holds the other end any more (closed, reset, or timing out)
    unknown,  // it cannot be told on this system; `why` says why
  };
  Kind kind = Kind::unknown;
  uid_t uid = 0;
  std::string why;
};

// Looks up the owner of the other end of `connection` (an accepted IPv4 TCP connection) by
// its address pair: the socket whose local end is the connection's remote end and whose
// remote end is the connection's local end. Asks the kernel's socket diagnostics (netlink)
// first and reads /proc/net/tcp when those cannot answer. A socket that no process holds
// open any more counts as gone, whatever user made it.
[[nodiscard]] PeerOwner find_peer_owner(int connection);
// The same from /proc/net/tcp alone, which find_peer_owner falls back on.
[[nodiscard]] PeerOwner find_peer_owner_in_proc(int connection);

// Decides, right after the accept, whether the listener serves a connection.
class PeerCheck {
 public:
  using Lookup = std::function<PeerOwner(int connection)>;

  // Serves the processes of `user`; `lookup` tells whose a connection is.
  explicit PeerCheck(uid_t user, Lookup lookup = find_peer_owner);

  // True for a connection of the user, and for one whose owner cannot be told (the first
  // such connection writes one log line; later ones are served without another). False for
  // a connection of another user and for one whose other end is already gone.
  [[nodiscard]] bool admits(int connection);

 private:
  uid_t user_;
  Lookup lookup_;
  std::atomic<bool> said_unknown_{false};
};

// The check of this process: its effective user and find_peer_owner, shared by all of its
// listeners, so that an owner that cannot be told is said once per run.
[[nodiscard]] PeerCheck& own_user_check();

}  // namespace murvane_desktop::loopback
