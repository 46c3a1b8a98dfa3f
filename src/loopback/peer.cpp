#include "loopback/peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "core/log.h"
#include "loopback/socket.h"

namespace murvane_desktop::loopback {
namespace {

// One end of a TCP connection as the kernel lists it: its own address and the one it is
// connected to. Addresses and ports are in network byte order, as in sockaddr_in.
struct SocketEnds {
  in_addr_t local_address = 0;
  in_port_t local_port = 0;
  in_addr_t remote_address = 0;
  in_port_t remote_port = 0;

  [[nodiscard]] SocketEnds reversed() const { return {remote_address, remote_port, local_address, local_port}; }
};

// What a listing of the system's TCP sockets says about one socket.
struct Listing {
  enum class Kind { found, absent, unavailable };
  Kind kind = Kind::unavailable;
  uid_t uid = 0;
  unsigned long inode = 0;  // 0: no process holds the socket open
  std::string why;          // for unavailable
};

std::string error_text(int code) { return std::system_category().message(code); }

// How long the kernel may take to answer one diagnostics request; it answers at once, this
// only keeps a broken system from holding the listener.
constexpr timeval diagnostics_time_out{1, 0};

// Asks the socket diagnostics for the TCP socket `ends` names exactly.
Listing ask_socket_diagnostics(const SocketEnds& ends) {
  SocketHandle diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.is_open()) return {Listing::Kind::unavailable, 0, 0, "socket diagnostics: " + error_text(errno)};
  (void)::setsockopt(diag.fd(), SOL_SOCKET, SO_RCVTIMEO, &diagnostics_time_out, sizeof diagnostics_time_out);

  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  static_assert(sizeof(Request) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
  constexpr unsigned sequence = 1;
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = ends.local_port;
  request.body.id.idiag_dport = ends.remote_port;
  request.body.id.idiag_src[0] = ends.local_address;
  request.body.id.idiag_dst[0] = ends.remote_address;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.fd(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) {
    return {Listing::Kind::unavailable, 0, 0, "socket diagnostics: " + error_text(sent < 0 ? errno : EMSGSIZE)};
  }

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t received = ::recv(diag.fd(), buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) {
      return {Listing::Kind::unavailable, 0, 0,
              "socket diagnostics: " + (received < 0 ? error_text(errno) : std::string("no answer"))};
    }
    auto left = static_cast<std::size_t>(received);
    for (std::size_t at = 0; left - at >= sizeof(nlmsghdr);) {
      nlmsghdr header;
      std::memcpy(&header, buffer + at, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > left - at) break;
      const char* payload = buffer + at + NLMSG_HDRLEN;
      const std::size_t payload_length = header.nlmsg_len - NLMSG_HDRLEN;
      at += NLMSG_ALIGN(header.nlmsg_len);
      if (header.nlmsg_seq != sequence) continue;
      if (header.nlmsg_type == NLMSG_ERROR && payload_length >= sizeof(nlmsgerr)) {
        nlmsgerr error;
        std::memcpy(&error, payload, sizeof error);
        if (error.error == 0) continue;  // an acknowledgement
        if (error.error == -ENOENT) return {Listing::Kind::absent, 0, 0, {}};
        return {Listing::Kind::unavailable, 0, 0, "socket diagnostics: " + error_text(-error.error)};
      }
      if (header.nlmsg_type == NLMSG_DONE) return {Listing::Kind::absent, 0, 0, {}};
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payload_length >= sizeof(inet_diag_msg)) {
        inet_diag_msg found;
        std::memcpy(&found, payload, sizeof found);
        // The kernel falls back to a listening socket on the port when no connection has
        // these ends: only the exact pair counts.
        if (found.id.idiag_sport != ends.local_port || found.id.idiag_dport != ends.remote_port ||
            found.id.idiag_src[0] != ends.local_address || found.id.idiag_dst[0] != ends.remote_address) {
          return {Listing::Kind::absent, 0, 0, {}};
        }
        return {Listing::Kind::found, static_cast<uid_t>(found.idiag_uid), found.idiag_inode, {}};
      }
    }
  }
}

// Looks the socket up in /proc/net/tcp, where each line gives a socket's local and remote
// address (hexadecimal: the address as the kernel stores it, the port as a number), its
// state, queues, timers, owner and inode.
Listing read_proc_net_tcp(const SocketEnds& ends) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return {Listing::Kind::unavailable, 0, 0, "/proc/net/tcp: " + error_text(errno ? errno : ENOENT)};
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, uid = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %u %*d %lu", &local_address,
                    &local_port, &remote_address, &remote_port, &uid, &inode) != 6) {
      continue;
    }
    if (local_address == ends.local_address && local_port == ntohs(ends.local_port) &&
        remote_address == ends.remote_address && remote_port == ntohs(ends.remote_port)) {
      return {Listing::Kind::found, static_cast<uid_t>(uid), inode, {}};
    }
  }
  return {Listing::Kind::absent, 0, 0, {}};
}

// Whose the other end of the connection with `ends` (the accepted end) is, from one way of
// listing sockets. A listing that knows neither end cannot tell.
PeerOwner owner_from(Listing (*list)(const SocketEnds&), const SocketEnds& ends) {
  const Listing peer = list(ends.reversed());
  switch (peer.kind) {
    case Listing::Kind::found:
      if (peer.inode == 0) return {PeerOwner::Kind::gone, 0, {}};
      return {PeerOwner::Kind::user, peer.uid, {}};
    case Listing::Kind::unavailable:
      return {PeerOwner::Kind::unknown, 0, peer.why};
    case Listing::Kind::absent:
      break;
  }
  const Listing own = list(ends);
  if (own.kind == Listing::Kind::found) return {PeerOwner::Kind::gone, 0, {}};
  if (own.kind == Listing::Kind::unavailable) return {PeerOwner::Kind::unknown, 0, own.why};
  return {PeerOwner::Kind::unknown, 0, "the system lists neither end of the connection"};
}

// The two ends of `connection`, or why they cannot be had (a peer that reset the
// connection before it was looked at is gone).
std::variant<SocketEnds, PeerOwner> ends_of(int connection) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return PeerOwner{PeerOwner::Kind::unknown, 0, "reading the connection's address: " + error_text(errno)};
  }
  sockaddr_in remote{};
  length = sizeof remote;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &length) != 0) {
    if (errno == ENOTCONN) return PeerOwner{PeerOwner::Kind::gone, 0, {}};
    return PeerOwner{PeerOwner::Kind::unknown, 0, "reading the connection's peer address: " + error_text(errno)};
  }
  if (local.sin_family != AF_INET || remote.sin_family != AF_INET) {
    return PeerOwner{PeerOwner::Kind::unknown, 0, "the connection is not IPv4"};
  }
  return SocketEnds{local.sin_addr.s_addr, local.sin_port, remote.sin_addr.s_addr, remote.sin_port};
}

}  // namespace

PeerOwner find_peer_owner(int connection) {
  auto ends = ends_of(connection);
  if (auto* known = std::get_if<PeerOwner>(&ends)) return std::move(*known);
  PeerOwner owner = owner_from(ask_socket_diagnostics, std::get<SocketEnds>(ends));
  if (owner.kind != PeerOwner::Kind::unknown) return owner;
  PeerOwner from_table = owner_from(read_proc_net_tcp, std::get<SocketEnds>(ends));
  if (from_table.kind == PeerOwner::Kind::unknown) from_table.why = owner.why + "; " + from_table.why;
  return from_table;
}

PeerOwner find_peer_owner_in_proc(int connection) {
  auto ends = ends_of(connection);
  if (auto* known = std::get_if<PeerOwner>(&ends)) return std::move(*known);
  return owner_from(read_proc_net_tcp, std::get<SocketEnds>(ends));
}

PeerCheck::PeerCheck(uid_t user, Lookup lookup) : user_(user), lookup_(std::move(lookup)) {
  if (!lookup_) fatal("a peer check was given no lookup");
}

bool PeerCheck::admits(int connection) {
  const PeerOwner owner = lookup_(connection);
  switch (owner.kind) {
    case PeerOwner::Kind::user:
      return owner.uid == user_;
    case PeerOwner::Kind::gone:
      return false;
    case PeerOwner::Kind::unknown:
      if (!said_unknown_.exchange(true)) {
        log_line("auth", "cannot tell which user a sign-in connection comes from (" + owner.why +
                             "); connections are served from any user");
      }
      return true;
  }
  return false;
}

PeerCheck& own_user_check() {
  static PeerCheck check(::geteuid());
  return check;
}

}  // namespace murvane_desktop::loopback
