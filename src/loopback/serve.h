// The body of a sign-in listener thread: wait for the browser's one connection, answer it
// with the reply page, and report the outcome once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "loopback/peer.h"
#include "loopback/request.h"
#include "loopback/socket.h"

namespace murvane_desktop::loopback {

// The listener gives up once more than this has passed since it started (exactly this much
// does not end it).
inline constexpr std::chrono::seconds sign_in_deadline{190};
// How long the listener sleeps when no connection is waiting.
inline constexpr std::chrono::milliseconds accept_poll_interval{80};

// Time-outs of each read and each write on the accepted connection (real time, set on the
// socket). The whole request must also have come in within the read time-out after the
// connection was accepted, whatever the listener's deadline says. Both must be positive.
struct ConnectionTimeouts {
  std::chrono::milliseconds read{5000};
  std::chrono::milliseconds write{5000};
};

// Called exactly once when the listener is done, with this listener's own state token (as
// given to serve_loopback) and the reply of a valid callback request, or none after the
// deadline, after a failed accept, or for any other request. The listening socket is still
// open during the call and is closed right after it returns.
using LoopbackFinish =
    std::move_only_function<void(std::string state_token, std::optional<SignInReply> reply)>;

// Lets another thread end a listener before its deadline. Once ended, the listening socket
// takes no further connection (a browser that comes back to its port is refused at once)
// and the listener finishes without a reply; a connection it already serves is answered.
// Ending a listener that has finished, or ending it twice, does nothing.
class ListenerStop {
 public:
  // For the listener on `listening_fd`, made before its socket goes to the listener thread.
  explicit ListenerStop(int listening_fd) : fd_(listening_fd) {}
  void end();
  [[nodiscard]] bool ended() const;
  // The listener's side: closes its socket, which end() no longer touches then.
  void close(SocketHandle& listening);

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  bool ended_ = false;
};

// Serves one browser sign-in on `listening` (the non-blocking socket from
// open_loopback_listener) on the calling thread, which it keeps until it is done:
// polls accept every 80 ms of `clock` until more than 190 s of `clock` have passed; serves
// the first accepted connection that `peers` admits (reads the request with the given
// time-outs; answers with the success page for a valid callback and the failure page
// otherwise, shuts the connection down and closes it); then calls `finish` and closes
// `listening`. A connection that `peers` does not admit (another user's, or one whose other
// end is already gone) is closed at once, unread and unanswered, and the listener goes on
// waiting as before. Reports no failure: every failure ends as "no reply". The only log line
// is the peer check's, when it cannot tell whose a connection is. With `stop` (made for
// `listening`), ending it ends the wait early.
void serve_loopback(SocketHandle listening, std::string state_token, Clock& clock, LoopbackFinish finish,
                    ConnectionTimeouts timeouts = {}, std::shared_ptr<ListenerStop> stop = nullptr,
                    PeerCheck& peers = own_user_check());

}  // namespace murvane_desktop::loopback
