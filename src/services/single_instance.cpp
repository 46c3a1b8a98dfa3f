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
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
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
constexpr unsigned char kAcknowledged = 1;


// ---- sockets ----

std::optional<sockaddr_un> socket_address(const std::filesystem::path& endpoint) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = endpoint.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t get_u32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The frame on the socket: the data tag and the payload's length (both 32-bit,
// little-endian), then the payload.
std::string frame(const CopyDataMessage& message) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(message.tag));
  put_u32(out, message.size);
  out += message.data;
  return out;
}


}  // namespace

// ---- names and message ----

SingleInstanceNames single_instance_names(std::string_view identifier) {
  std::string base(identifier);
  return SingleInstanceNames{base + "-sim", base + "-sic", base + "-siw"};
}


std::string encode_single_instance_message(const SingleInstanceMessage& message) {
  std::string out = message.working_directory;
  out += '|';
  for (size_t i = 0; i < message.arguments.size(); ++i) {
    if (i > 0) out += '|';
    out += message.arguments[i];
  }
  out += '\0';
  return out;
}

SingleInstanceMessage decode_single_instance_message(std::string_view bytes) {
  std::string_view text = bytes.substr(0, bytes.find('\0'));
  std::string decoded = utf8_lossy(text);
  SingleInstanceMessage message;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t bar = decoded.find('|', start);
    std::string piece = decoded.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (first) {
      message.working_directory = std::move(piece);
      first = false;
    } else {
      message.arguments.push_back(std::move(piece));
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return message;
}

CopyDataMessage encode_copy_data(const SingleInstanceMessage& message) {
  CopyDataMessage out;
  out.tag = kSingleInstanceDataTag;
  out.data = encode_single_instance_message(message);
  out.size = static_cast<std::uint32_t>(out.data.size());
  return out;
}

std::optional<SingleInstanceMessage> decode_copy_data(const CopyDataMessage& message) {
  if (message.tag != kSingleInstanceDataTag) return std::nullopt;
  return decode_single_instance_message(message.data);
}

SingleInstanceMessage current_launch_message() {
  SingleInstanceMessage message;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).native();
  if (!ec && is_valid_utf8(cwd)) message.working_directory = std::move(cwd);
  // An argument that is not valid UTF-8 is passed on with U+FFFD in place of each bad
  // sequence; the running instance does not interpret the arguments.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  while (std::getline(cmdline, argument, '\0')) message.arguments.push_back(utf8_lossy(argument));
  return message;
}

bool send_to_running_instance(const std::filesystem::path& endpoint, const SingleInstanceMessage& message) {
  auto address = socket_address(endpoint);
  if (!address) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool acknowledged = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    std::string bytes = frame(encode_copy_data(message));
    if (send_all(fd, bytes.data(), bytes.size())) {
      // Waits, like the system's message send, until the running instance has handled it.
      unsigned char answer = 0;
      ssize_t got = 0;
      do {
        got = ::recv(fd, &answer, 1, 0);
      } while (got < 0 && errno == EINTR);
      acknowledged = got == 1 && answer == kAcknowledged;
    }
  }
  ::close(fd);
  return acknowledged;
}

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

    std::array<unsigned char, 8> header{};
    if (!read_exact(connection, reinterpret_cast<char*>(header.data()), header.size())) return;
    CopyDataMessage message;
    message.tag = get_u32(header.data());
    message.size = get_u32(header.data() + 4);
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

  // Binds and listens on the endpoint; false leaves this launch without one.
  bool open_endpoint() {
    auto address = socket_address(endpoint);
    if (!address) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Whoever holds the lock owns the name: what is there is left from an instance that ended.
    ::unlink(endpoint.c_str());
    struct stat bound {};
    // Nobody can connect before listen(), so the mode is set before anyone can reach it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(endpoint.c_str(), S_IRUSR | S_IWUSR) != 0 || ::lstat(endpoint.c_str(), &bound) != 0 ||
        ::listen(fd, 16) != 0) {
      ::close(fd);
      ::unlink(endpoint.c_str());
      return false;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      ::close(fd);
      ::unlink(endpoint.c_str());
      return false;
    }
    listen_fd = fd;
    wake_fd = wake;
    endpoint_device = bound.st_dev;
    endpoint_inode = bound.st_ino;
    try {
      listener = std::thread([this] { listen_loop(); });
    } catch (const std::system_error& e) {
      fatal(std::string("failed to spawn thread: ") + e.what());
    }
    return true;
  }
};

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::is_running_instance() const { return inner_ && inner_->lock_fd >= 0; }

void SingleInstance::release() {
  if (inner_) inner_->stop();
}

std::shared_ptr<SingleInstance> hand_off_to_running_instance(const App& app, SecondInstanceHandler handler) {
  auto instance = std::make_shared<SingleInstance>();
  // Without a runtime folder there is no session to share: this launch runs on its own.
  auto folder = app.runtime_dir();
  if (!folder) return instance;
  std::error_code ec;
  if (std::filesystem::create_directories(*folder, ec)) {
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all, ec);
  }
  const SingleInstanceNames names = single_instance_names(app.identifier());
  const std::filesystem::path lock_path = *folder / names.mutex;
  const std::filesystem::path endpoint = *folder / names.window_title;

  // 1. The lock.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return instance;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    // 2. Another instance runs: hand over and end, or go on when nobody listens yet.
    if (error == EWOULDBLOCK && send_to_running_instance(endpoint, current_launch_message())) {
      end_process(0);
    }
    return instance;
  }

  // 3. This launch is the running instance: keep the lock and listen.
  instance->inner_ = std::make_unique<SingleInstance::Inner>(app, std::move(handler));
  instance->inner_->lock_fd = fd;
  instance->inner_->endpoint = endpoint;
  (void)instance->inner_->open_endpoint();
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
