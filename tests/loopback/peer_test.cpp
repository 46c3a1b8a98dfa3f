// Whose a connection accepted on 127.0.0.1 is: real connections from this process, from a
// process of the user nobody, and from peers that are already gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../support/foreign_peer.h"
#include "loopback/peer.h"
#include "loopback/socket.h"

namespace murvane_desktop::loopback {

// When gtest prints a PeerOwner, it finds this overload in the type's namespace and shows the kind
// as its underlying integer, the uid and the quoted reason.
[[maybe_unused]] static void PrintTo(const PeerOwner& o, std::ostream* os) {
  *os << "{kind " << static_cast<int>(o.kind) << ", uid " << o.uid << ", why " << testing::PrintToString(o.why) << "}";
}

namespace {

using namespace std::chrono_literals;

// A blocking listening socket on 127.0.0.1 whose connections the test accepts itself.
struct TestListener {
  // If the listener cannot be opened, a non-fatal failure is recorded and the socket stays empty
  // with port 0, so the test goes on and fails later at connect or accept.
  TestListener() {
    Result<LoopbackListener> opened = open_loopback_listener();
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return;
    }
    socket = std::move(opened->socket);
    port = opened->port;
  }

  // The next connection, once one is waiting (at most 15 s).
  SocketHandle accept() {
    // Waits up to 15000 ms for a pending connection; a blocking accept with nothing queued would
    // hang the test.
    pollfd waiting{socket.fd(), POLLIN, 0};
    // A timeout (0) or an error (-1) gives an empty handle, which callers catch with is_open.
    if (::poll(&waiting, 1, 15000) != 1) return SocketHandle();
    // The peer address is not asked for, because each lookup works from the accepted descriptor
    // alone.
    return SocketHandle(::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  SocketHandle socket;
  std::uint16_t port = 0;
};

SocketHandle connect_to(std::uint16_t port) {
  SocketHandle client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connecting: " << std::strerror(errno);
    return SocketHandle();
  }
  return client;
}

using Lookup = PeerOwner (*)(int);
// Each case pairs a name, which also becomes the test-name suffix, with one lookup function, so
// every TEST_P runs once per way of finding the owner.
struct LookupCase {
  std::string name;
  Lookup lookup;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class PeerLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(PeerLookup, AConnectionOfThisProcessIsItsUsers) {
  TestListener listener;
  // The client must stay open until the lookup; if it were closed, the peer would count as gone
  // instead of as this user.
  SocketHandle client = connect_to(listener.port);
  SocketHandle accepted = listener.accept();
  ASSERT_TRUE(accepted.is_open());
  const PeerOwner owner = GetParam().lookup(accepted.fd());
  EXPECT_EQ(owner.kind, PeerOwner::Kind::user) << owner.why;
  EXPECT_EQ(owner.uid, ::geteuid());
}

TEST_P(PeerLookup, AConnectionOfTheUserNobodyIsNobodys) {
  // Skips the test with the helper's reason whenever a foreign-user peer cannot be set up here.
  if (const std::string why = murvane_test::ForeignPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TestListener listener;
  murvane_test::ForeignPeer peer(listener.port, "");
  ASSERT_TRUE(peer.connected());
  SocketHandle accepted = listener.accept();
  ASSERT_TRUE(accepted.is_open());
  const PeerOwner owner = GetParam().lookup(accepted.fd());
  EXPECT_EQ(owner.kind, PeerOwner::Kind::user) << owner.why;
  EXPECT_EQ(owner.uid, ::getpwnam("nobody")->pw_uid);
  // The accepted end is closed first so the foreign peer can finish, and ended() then reports how
  // it finished.
  accepted.close();
  const auto ended = peer.ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->how, 'e');
}

// A peer that closed its end (in order or with a reset) before the connection was looked at
// is held by no process any more: it is nobody's, whoever made it.
TEST_P(PeerLookup, APeerThatClosedItsEndIsGone) {
  // Each round uses a fresh listener, so a connection left from one round cannot be accepted in
  // the other.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed in order");
    TestListener listener;
    SocketHandle client = connect_to(listener.port);
    if (reset) {
      // SO_LINGER with on set and a zero timeout makes close send a reset and drop the connection
      // at once, instead of an orderly end.
      linger at_once{1, 0};
      ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    }
    // Closing before accept still works, because the kernel already finished the handshake and
    // keeps the connection queued until accept takes it.
    client.close();
    SocketHandle accepted = listener.accept();
    ASSERT_TRUE(accepted.is_open());
    if (!reset) {
      // The other end's close has come in once the accepted end reads its end of stream.
      char byte;
      pollfd readable{accepted.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 15000), 1);
      // MSG_PEEK reads without consuming, and a return of 0 means the orderly end has arrived, so
      // the lookup cannot run before the close reaches this end.
      ASSERT_EQ(::recv(accepted.fd(), &byte, 1, MSG_PEEK), 0);
    }
    const PeerOwner owner = GetParam().lookup(accepted.fd());
    EXPECT_EQ(owner.kind, PeerOwner::Kind::gone) << owner.why;
  }
}

// The name generator gives names such as
// Sources/PeerLookup.APeerThatClosedItsEndIsGone/proc_net_tcp, so a failure shows which source
// gave the wrong answer.
INSTANTIATE_TEST_SUITE_P(Sources, PeerLookup,
                         testing::Values(LookupCase{"socket_diagnostics", find_peer_owner},
                                         LookupCase{"proc_net_tcp", find_peer_owner_in_proc}),
                         [](const testing::TestParamInfo<LookupCase>& param_info) { return param_info.param.name; });

// Only find_peer_owner is checked here: an unconnected socket has no peer and counts as gone,
// while a bad descriptor gives unknown.
TEST(PeerLookup, WhatIsNotAConnectionCannotBeTold) {
  SocketHandle unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Not connected: there is no peer to look for.
  EXPECT_EQ(find_peer_owner(unconnected.fd()).kind, PeerOwner::Kind::gone);
  // -1 is no descriptor, so reading its address fails with EBADF, and the strerror text of that
  // error ends the reason.
  const PeerOwner closed = find_peer_owner(-1);
  EXPECT_EQ(closed.kind, PeerOwner::Kind::unknown);
  EXPECT_EQ(closed.why, "reading the connection's address: Bad file descriptor");
}

struct CheckCase {
  std::string name;
  PeerOwner owner;
  bool admitted;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class PeerCheckDecision : public testing::TestWithParam<CheckCase> {};

TEST_P(PeerCheckDecision, AdmitsOnlyTheUserAndWhatCannotBeTold) {
  const CheckCase& c = GetParam();
  int looked_at = -1;
  // The check expects uid 1000, and its lookup is a fake that records the descriptor it was given
  // and returns the case's owner.
  PeerCheck check(1000, [&](int fd) {
    looked_at = fd;
    return c.owner;
  });
  // Stderr is captured so the test can check that only the unknown case writes a warning.
  testing::internal::CaptureStderr();
  EXPECT_EQ(check.admits(7), c.admitted);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(looked_at, 7);
  if (c.owner.kind == PeerOwner::Kind::unknown) {
    EXPECT_EQ(said, "[auth] cannot tell which user a sign-in connection comes from (" + c.owner.why +
                        "); connections are served from any user\n");
  } else {
    EXPECT_EQ(said, "");
  }
}

// Only uid 1000 is admitted as a user; uid 1001 and root (0) are refused, gone is refused whatever
// its uid, and unknown is admitted with a warning.
INSTANTIATE_TEST_SUITE_P(
    Table, PeerCheckDecision,
    testing::Values(CheckCase{"the_user", {PeerOwner::Kind::user, 1000, {}}, true},
                    CheckCase{"another_user", {PeerOwner::Kind::user, 1001, {}}, false},
                    CheckCase{"root_for_a_user", {PeerOwner::Kind::user, 0, {}}, false},
                    CheckCase{"gone", {PeerOwner::Kind::gone, 0, {}}, false},
                    CheckCase{"unknown", {PeerOwner::Kind::unknown, 0, "no way to ask"}, true}),
    [](const testing::TestParamInfo<CheckCase>& param_info) { return param_info.param.name; });

// Three unknown lookups in a row are all admitted, but the captured stderr holds the warning only
// once, so it is written on the first unknown only.
TEST(PeerCheck, SaysOnceThatItCannotTellAndGoesOnServing) {
  PeerCheck check(1000, [](int) { return PeerOwner{PeerOwner::Kind::unknown, 0, "no way to ask"}; });
  testing::internal::CaptureStderr();
  EXPECT_TRUE(check.admits(3));
  EXPECT_TRUE(check.admits(4));
  EXPECT_TRUE(check.admits(5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[auth] cannot tell which user a sign-in connection comes from (no way to ask); connections are served "
            "from any user\n");
}

}  // namespace
}  // namespace murvane_desktop::loopback
