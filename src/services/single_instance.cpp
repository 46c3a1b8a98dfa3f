#include "services/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/process_end.h"

namespace murvane_desktop::services {
namespace {

constexpr std::uint32_t kMaxPayloadBytes = 16 * 1024 * 1024;
// How long the running instance waits for each part of a message before it drops the
// connection, so a peer that stops sending cannot hold up later launches.
constexpr int kReadTimeoutMs = 5000;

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
    std::condition_variable changed;
    bool stopping = false;
  };
  std::shared_ptr<Control> control = std::make_shared<Control>();

  Inner(const App& a, SecondInstanceHandler h) : app(a), handler(std::move(h)) {}

  // Waits until `fd` has data, the instance stops, or the time-out passes.
  [[nodiscard]] bool wait_readable(int fd, int timeout_ms) const {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    while (true) {
      int ready = ::poll(fds.data(), fds.size(), timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      if (fds[1].revents != 0) return false;
      return fds[0].revents != 0;
    }
  }

  [[nodiscard]] bool read_exact(int fd, char* data, size_t size) const {
    while (size > 0) {
      if (!wait_readable(fd, kReadTimeoutMs)) return false;
      ssize_t got = ::recv(fd, data, size, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      data += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  void listen_loop() {
    while (true) {
      std::array<pollfd, 2> fds{pollfd{listen_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
      int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: try again a little later instead of spinning.
        pollfd wake{wake_fd, POLLIN, 0};
        if (::poll(&wake, 1, 100) > 0) return;
        continue;
      }
      serve(connection);
      ::close(connection);
    }
  }

  // One second launch: its message, the handler on the user-interface thread, the answer.
  void serve(int connection) {
    // Only launches of the same user may hand over.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return;
    if (peer.uid != ::geteuid()) return;

    std::array<unsigned char, kFrameHeaderBytes> header{};
    if (!read_exact(connection, reinterpret_cast<char*>(header.data()), header.size())) return;
    CopyDataMessage message = decode_frame_header(header.data());
    if (message.size > kMaxPayloadBytes) return;
    message.data.resize(message.size);
    if (!read_exact(connection, message.data.data(), message.data.size())) return;

    auto decoded = decode_copy_data(message);
    if (decoded && !run_handler(std::move(*decoded))) return;  // another tag: acknowledged, ignored
    const char answer = static_cast<char>(kAcknowledged);
    (void)send_all(connection, &answer, 1);
  }

  // Posts the handler to the user-interface thread and waits until it has returned. False
  // when it cannot run there (the event loop has ended) or the instance stops meanwhile.
  bool run_handler(SingleInstanceMessage message) {
    auto running = app.lock();
    if (!running) return false;
    auto done = std::make_shared<bool>(false);
    auto shared_control = control;
    bool posted = running->run_on_main_thread(
        [app = app, handler = handler, message = std::move(message), done, shared_control] {
          auto alive = app.lock();
          if (handler && alive) handler(*alive, message.arguments, std::filesystem::path(message.working_directory));
          std::lock_guard lock(shared_control->mutex);
          *done = true;
          shared_control->changed.notify_all();
        });
    if (!posted) return false;
    std::unique_lock lock(control->mutex);
    control->changed.wait(lock, [&] { return *done || control->stopping; });
    return *done;
  }

  void stop() {
    if (listener.joinable()) {
      {
        std::lock_guard lock(control->mutex);
        control->stopping = true;
        control->changed.notify_all();
      }
      const std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
      listener.join();
    }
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
    if (wake_fd >= 0) {
      ::close(wake_fd);
      wake_fd = -1;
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
    if (wake_fd < 0) {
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
    claim = claim_or_hand_off(app.identifier(), folder ? std::optional(*folder) : std::nullopt);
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
