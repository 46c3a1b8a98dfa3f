#include "services/single_instance_handoff.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace murvane_desktop::services {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t get_u32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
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

// ---- the wire ----

std::string frame_copy_data(const CopyDataMessage& message) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(message.tag));
  put_u32(out, message.size);
  out += message.data;
  return out;
}

CopyDataMessage decode_frame_header(const unsigned char* header) {
  CopyDataMessage message;
  message.tag = get_u32(header);
  message.size = get_u32(header + 4);
  return message;
}

std::optional<sockaddr_un> endpoint_address(const std::filesystem::path& endpoint) {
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

bool send_to_running_instance(const std::filesystem::path& endpoint, const SingleInstanceMessage& message) {
  auto address = endpoint_address(endpoint);
  if (!address) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool acknowledged = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    std::string bytes = frame_copy_data(encode_copy_data(message));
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

// ---- the lock and the endpoint ----

namespace {

// Binds and listens on the endpoint (non-blocking, owner only); leaves the claim without one
// when that fails.
void listen_at_endpoint(const std::filesystem::path& endpoint, LaunchClaim& claim) {
  auto address = endpoint_address(endpoint);
  if (!address) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // Whoever holds the lock owns the name: what is there is left from an instance that ended.
  ::unlink(endpoint.c_str());
  struct stat bound {};
  // Nobody can connect before listen(), so the mode is set before anyone can reach it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(endpoint.c_str(), S_IRUSR | S_IWUSR) != 0 || ::lstat(endpoint.c_str(), &bound) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    ::unlink(endpoint.c_str());
    return;
  }
  claim.endpoint_fd = fd;
  claim.endpoint_device = bound.st_dev;
  claim.endpoint_inode = bound.st_ino;
}

}  // namespace

void abandon_launch_claim(LaunchClaim& claim) {
  if (claim.endpoint_fd >= 0) {
    ::close(claim.endpoint_fd);
    claim.endpoint_fd = -1;
    const std::filesystem::path endpoint = claim.folder / single_instance_names(claim.identifier).window_title;
    struct stat now {};
    if (::lstat(endpoint.c_str(), &now) == 0 && now.st_dev == claim.endpoint_device &&
        now.st_ino == claim.endpoint_inode) {
      ::unlink(endpoint.c_str());
    }
  }
  if (claim.lock_fd >= 0) {
    ::close(claim.lock_fd);
    claim.lock_fd = -1;
  }
  claim.kind = LaunchClaim::Kind::OnItsOwn;
}

LaunchClaim claim_or_hand_off(std::string_view identifier, const std::optional<std::filesystem::path>& folder) {
  LaunchClaim claim;
  claim.identifier = std::string(identifier);
  // Without a runtime folder there is no session to share: this launch runs on its own.
  if (!folder || folder->empty()) return claim;
  claim.folder = *folder;
  std::error_code ec;
  if (std::filesystem::create_directories(*folder, ec)) {
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all, ec);
  }
  const SingleInstanceNames names = single_instance_names(identifier);
  const std::filesystem::path lock_path = *folder / names.mutex;

  // 1. The lock.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return claim;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    // 2. Another instance runs: hand over, or go on when nobody listens yet.
    if (error == EWOULDBLOCK && send_to_running_instance(*folder / names.window_title, current_launch_message())) {
      claim.kind = LaunchClaim::Kind::HandedOver;
    }
    return claim;
  }

  // 3. This launch is the running instance: keep the lock, and listen at once so that a
  // launch from now on waits for this instance instead of starting one of its own.
  claim.kind = LaunchClaim::Kind::RunningInstance;
  claim.lock_fd = fd;
  listen_at_endpoint(*folder / names.window_title, claim);
  return claim;
}

}  // namespace murvane_desktop::services
