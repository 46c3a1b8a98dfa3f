#include "services/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/process_end.h"

namespace murvane_desktop::services {
namespace {

// One deadline for a connection's whole message: a peer that sends too slowly, or not at
// all, is dropped then. Connections are served side by side, so none waits for another.
constexpr auto kFrameDeadline = std::chrono::seconds(5);
// The connections read at once. When they are all taken, the one that has been silent
// longest makes room for a new one, once it has sent nothing for kQuietGrace; a launch sends
// its whole message as soon as it is connected.
constexpr std::size_t kMostSending = 64;
constexpr auto kQuietGrace = std::chrono::seconds(1);
// The launches whose message waits for the user-interface thread. Beyond that no connection
// is taken: further launches wait in the endpoint's queue for their turn.
constexpr std::size_t kMostWaiting = 64;

// The claim the launcher made, until the service's set-up takes it.
struct AdoptedClaim {
  std::mutex mutex;
  std::optional<LaunchClaim> claim;
};
AdoptedClaim& adopted_claim() {
  static AdoptedClaim adopted;
  return adopted;
}

// The adopted claim when it was made for `identifier`; one made for another identifier is
// dropped (its lock released) so that this launch tries the right lock itself.
std::optional<LaunchClaim> take_adopted_claim(const std::string& identifier) {
  auto& adopted = adopted_claim();
  std::lock_guard lock(adopted.mutex);
  std::optional<LaunchClaim> claim = std::move(adopted.claim);
  adopted.claim.reset();
  if (claim && claim->identifier != identifier) {
    abandon_launch_claim(*claim);
    return std::nullopt;
  }
  return claim;
}

}  // namespace

// ---- the running instance ----

struct SingleInstance::Inner {
  using Clock = std::chrono::steady_clock;

  // The service is the application's: it holds the application weakly.
  WeakApp app;
  SecondInstanceHandler handler;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_fd = -1;
  std::filesystem::path endpoint;
  dev_t endpoint_device = 0;
  ino_t endpoint_inode = 0;
  std::thread listener;

  // Shared with the closures posted to the user-interface thread, which may outlive this.
  struct Control {
    std::mutex mutex;
    bool stopping = false;
    // Told each time a handler has returned; not written to once stopping is set.
    int handled_fd = -1;
  };
  std::shared_ptr<Control> control = std::make_shared<Control>();

  // One second launch being served.
  struct Connection {
    int fd = -1;
    Clock::time_point deadline;
    Clock::time_point last_heard;  // when it last sent something (or was taken)
    std::array<unsigned char, kFrameHeaderBytes> header{};
    std::size_t header_got = 0;
    CopyDataMessage message;
    // Set once the handler has been posted; true (under the control's mutex) once it returned.
    std::shared_ptr<bool> handled;
  };
  std::list<Connection> connections;

  Inner(const App& a, SecondInstanceHandler h) : app(a), handler(std::move(h)) {}

  // Takes in what the connection has sent; false when it is to be dropped.
  [[nodiscard]] bool take_in(Connection& connection) {
    std::array<char, 64 * 1024> chunk{};
    while (true) {
      std::size_t wanted = chunk.size();
      if (connection.header_got < kFrameHeaderBytes) {
        wanted = kFrameHeaderBytes - connection.header_got;
      } else {
        wanted = std::min(wanted, connection.message.size - connection.message.data.size());
      }
      if (wanted == 0) return true;
      ssize_t got = ::recv(connection.fd, chunk.data(), wanted, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) return false;
      connection.last_heard = Clock::now();
      if (connection.header_got < kFrameHeaderBytes) {
        std::memcpy(connection.header.data() + connection.header_got, chunk.data(), static_cast<std::size_t>(got));
        connection.header_got += static_cast<std::size_t>(got);
        if (connection.header_got < kFrameHeaderBytes) continue;
        const CopyDataMessage header = decode_frame_header(connection.header.data());
        if (header.size > hand_off_payload_limit()) {
          log_line("single-instance", "a hand-off of " + std::to_string(header.size) +
                                          " bytes was refused: a launch carries at most " +
                                          std::to_string(hand_off_payload_limit()) + " bytes");
          return false;
        }
        connection.message.tag = header.tag;
        connection.message.size = header.size;
      } else {
        // Grows with what has come, not with what the header announced.
        connection.message.data.append(chunk.data(), static_cast<std::size_t>(got));
      }
    }
  }

  [[nodiscard]] static bool complete(const Connection& connection) {
    return connection.header_got == kFrameHeaderBytes && connection.message.data.size() == connection.message.size;
  }

  static void answer_and_close(Connection& connection) {
    const char answer = static_cast<char>(kAcknowledged);
    (void)::send(connection.fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(connection.fd);
    connection.fd = -1;
  }

  // A whole message: the handler on the user-interface thread, or, for another data tag, the
  // answer at once. False when the connection is to be dropped.
  [[nodiscard]] bool deliver(Connection& connection) {
    auto decoded = decode_copy_data(connection.message);
    connection.message = {};
    if (!decoded) {
      answer_and_close(connection);  // another tag: acknowledged, ignored
      return true;
    }
    connection.handled = post_handler(std::move(*decoded));
    return connection.handled != nullptr;
  }

  // Posts the handler to the user-interface thread; the flag turns true once it has
  // returned. None when it cannot run there (the event loop has ended).
  std::shared_ptr<bool> post_handler(SingleInstanceMessage message) {
    auto running = app.lock();
    if (!running) return nullptr;
    auto handled = std::make_shared<bool>(false);
    bool posted = running->run_on_main_thread(
        [app = app, handler = handler, message = std::move(message), handled, shared_control = control] {
          auto alive = app.lock();
          if (handler && alive) handler(*alive, message.arguments, std::filesystem::path(message.working_directory));
          std::lock_guard lock(shared_control->mutex);
          *handled = true;
          if (!shared_control->stopping) {
            const std::uint64_t one = 1;
            (void)!::write(shared_control->handled_fd, &one, sizeof one);
          }
        });
    return posted ? handled : nullptr;
  }

  // Whether one more connection can be taken now; when not only because the connections read
  // have not been silent long enough, `wake` is moved up to the moment one will have been.
  [[nodiscard]] bool room_for_another(Clock::time_point now, std::optional<Clock::time_point>& wake) const {
    std::size_t sending = 0;
    std::size_t waiting = 0;
    const Connection* quietest = nullptr;
    for (const auto& connection : connections) {
      if (connection.handled) {
        ++waiting;
      } else {
        ++sending;
        if (!quietest || connection.last_heard < quietest->last_heard) quietest = &connection;
      }
    }
    if (waiting >= kMostWaiting) return false;  // a handler's return makes room
    if (sending < kMostSending) return true;
    const auto room_at = quietest->last_heard + kQuietGrace;
    if (now >= room_at) return true;
    if (!wake || room_at < *wake) wake = room_at;
    return false;
  }

  // Drops the connection still sending that has been silent longest.
  void drop_quietest() {
    auto quietest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (!it->handled && (quietest == connections.end() || it->last_heard < quietest->last_heard)) quietest = it;
    }
    if (quietest == connections.end()) return;
    ::close(quietest->fd);
    connections.erase(quietest);
  }

  // Takes the waiting connections while there is room; the rest stay in the queue.
  void accept_connections() {
    while (true) {
      std::optional<Clock::time_point> unused;
      if (!room_for_another(Clock::now(), unused)) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Out of descriptors or memory: try again a little later instead of spinning.
          pollfd wake{wake_fd, POLLIN, 0};
          (void)::poll(&wake, 1, 100);
        }
        return;
      }
      // Only launches of the same user may hand over.
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
          peer.uid != ::geteuid()) {
        ::close(fd);
        continue;
      }
      std::size_t sending = 0;
      for (const auto& connection : connections) sending += connection.handled ? 0 : 1;
      if (sending >= kMostSending) drop_quietest();
      Connection& connection = connections.emplace_back();
      connection.fd = fd;
      connection.last_heard = Clock::now();
      connection.deadline = connection.last_heard + kFrameDeadline;
      // A launch has usually sent its whole message by now.
      if (!take_in(connection) || (complete(connection) && !deliver(connection))) {
        ::close(connection.fd);
        connection.fd = -1;
      }
      if (connection.fd < 0) connections.pop_back();
    }
  }

  // Answers the launches whose handler has returned.
  void answer_handled() {
    std::uint64_t count = 0;
    (void)!::read(control->handled_fd, &count, sizeof count);
    std::lock_guard lock(control->mutex);
    for (auto& connection : connections) {
      if (connection.handled && *connection.handled) answer_and_close(connection);
    }
  }

  void listen_loop() {
    while (true) {
      // The stop, the handlers' returns, the listening socket while there is room for another
      // connection, then each connection still sending, with the nearest deadline (or the
      // moment there will be room) as the time-out.
      std::optional<Clock::time_point> wake;
      const bool taking = room_for_another(Clock::now(), wake);
      std::vector<pollfd> fds{pollfd{wake_fd, POLLIN, 0}, pollfd{control->handled_fd, POLLIN, 0},
                              pollfd{taking ? listen_fd : -1, POLLIN, 0}};
      std::vector<Connection*> sending;
      for (auto& connection : connections) {
        if (connection.handled) continue;
        fds.push_back(pollfd{connection.fd, POLLIN, 0});
        sending.push_back(&connection);
        if (!wake || connection.deadline < *wake) wake = connection.deadline;
      }
      int timeout = -1;
      if (wake) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
      }
      int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (ready > 0 && fds[1].revents != 0) answer_handled();
      const auto now = Clock::now();
      for (std::size_t i = 0; i < sending.size(); ++i) {
        Connection& connection = *sending[i];
        bool keep = true;
        if (ready > 0 && fds[i + 3].revents != 0) {
          keep = take_in(connection) && (!complete(connection) || deliver(connection));
        }
        if (keep && !connection.handled && connection.fd >= 0 && now >= connection.deadline) keep = false;
        if (!keep && connection.fd >= 0) {
          ::close(connection.fd);
          connection.fd = -1;
        }
      }
      connections.remove_if([](const Connection& c) { return c.fd < 0; });
      accept_connections();
    }
  }

  void stop() {
    if (listener.joinable()) {
      {
        std::lock_guard lock(control->mutex);
        control->stopping = true;
      }
      const std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
      listener.join();
    }
    // Launches still waiting go on by themselves.
    for (auto& connection : connections) ::close(connection.fd);
    connections.clear();
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
      // The endpoint goes before the lock, so a launch that takes the lock next never has its
      // new endpoint removed by this one.
      struct stat now {};
      if (::lstat(endpoint.c_str(), &now) == 0 && now.st_dev == endpoint_device && now.st_ino == endpoint_inode) {
        ::unlink(endpoint.c_str());
      }
    }
    for (int* fd : {&wake_fd, &control->handled_fd}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
    if (lock_fd >= 0) {
      ::flock(lock_fd, LOCK_UN);
      ::close(lock_fd);
      lock_fd = -1;
    }
  }

  // Serves the endpoint that the claim opened; without it this launch has none.
  void start_listening(const LaunchClaim& claim) {
    if (claim.endpoint_fd < 0) return;
    listen_fd = claim.endpoint_fd;
    endpoint_device = claim.endpoint_device;
    endpoint_inode = claim.endpoint_inode;
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    control->handled_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0 || control->handled_fd < 0) {
      // Nobody would answer there: the endpoint goes, and waiting launches go on by themselves.
      LaunchClaim endpoint_only = claim;
      endpoint_only.lock_fd = -1;
      abandon_launch_claim(endpoint_only);
      listen_fd = -1;
      return;
    }
    try {
      listener = std::thread([this] { listen_loop(); });
    } catch (const std::system_error& e) {
      fatal(std::string("failed to spawn thread: ") + e.what());
    }
  }
};

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::is_running_instance() const { return inner_ && inner_->lock_fd >= 0; }

void SingleInstance::release() {
  if (inner_) inner_->stop();
}

void adopt_launch_claim(LaunchClaim claim) {
  auto& adopted = adopted_claim();
  std::lock_guard lock(adopted.mutex);
  if (adopted.claim) abandon_launch_claim(*adopted.claim);
  adopted.claim = std::move(claim);
}

std::shared_ptr<SingleInstance> hand_off_to_running_instance(const App& app, SecondInstanceHandler handler) {
  auto instance = std::make_shared<SingleInstance>();
  std::optional<LaunchClaim> claim = take_adopted_claim(app.identifier());
  if (!claim) {
    auto folder = app.runtime_dir();
    auto session = app.session_key();
    claim = claim_or_hand_off(app.identifier(), folder ? std::optional(*folder) : std::nullopt,
                              session ? *session : std::string());
  }
  switch (claim->kind) {
    case LaunchClaim::Kind::HandedOver:
      end_process(0);
    case LaunchClaim::Kind::OnItsOwn:
      return instance;
    case LaunchClaim::Kind::RunningInstance:
      break;
  }

  // This launch is the running instance: keep the lock and serve the endpoint.
  instance->inner_ = std::make_unique<SingleInstance::Inner>(app, std::move(handler));
  instance->inner_->lock_fd = claim->lock_fd;
  instance->inner_->endpoint = claim->folder / single_instance_names(app.identifier()).window_title;
  instance->inner_->start_listening(*claim);
  return instance;
}

Service single_instance_service(SecondInstanceHandler on_second_instance) {
  auto held = std::make_shared<std::shared_ptr<SingleInstance>>();
  Service service;
  service.name = "single-instance";
  service.setup = [held, on_second_instance](const App& app) -> Status {
    *held = hand_off_to_running_instance(app, on_second_instance);
    return {};
  };
  service.on_exit = [held](const App& /*app*/) {
    if (*held) (*held)->release();
  };
  return service;
}

}  // namespace murvane_desktop::services
