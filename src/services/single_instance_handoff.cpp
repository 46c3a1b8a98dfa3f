#include "services/single_instance_handoff.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/unique_fd.h"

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

std::size_t hand_off_payload_limit() {
  // Linux gives a program at most a quarter of its stack limit for its arguments and
  // environment, and never more than 6 MiB; POSIX promises at least 4 KiB, Linux 128 KiB.
  constexpr long kKernelCap = 6L * 1024 * 1024;
  constexpr long kLeast = 128L * 1024;
  long arguments = ::sysconf(_SC_ARG_MAX);
  if (arguments < kLeast) arguments = kLeast;
  if (arguments > kKernelCap) arguments = kKernelCap;
  return static_cast<std::size_t>(arguments) + PATH_MAX + 2;
}

std::optional<std::string> session_folder_name(std::string_view identifier, std::string_view session) {
  constexpr std::size_t kLongestName = 200;
  if (session.empty()) return std::nullopt;
  std::string name(identifier);
  name += '.';
  for (unsigned char c : session) {
    if (std::isalnum(c) || std::strchr("._:+=,@-", c) != nullptr) {
      name += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0xF];
    }
  }
  if (name.size() > kLongestName) return std::nullopt;
  return name;
}

namespace {

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The folder's own path, read back from its descriptor; empty when it cannot be read.
std::string folder_path(int folder_fd) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink(descriptor_path(folder_fd), ec);
  return ec ? std::string() : path.native();
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool fill_address(sockaddr_un& address, const std::string& text) {
  if (text.empty() || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Opens the folder that holds `endpoint` (none when it cannot be opened).
int open_parent(const std::filesystem::path& endpoint) {
  std::filesystem::path parent = endpoint.parent_path();
  if (parent.empty()) parent = ".";
  return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::optional<sockaddr_un> endpoint_address(int folder_fd, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  struct stat folder {};
  if (name.empty() || ::fstat(folder_fd, &folder) != 0) return std::nullopt;
  // The folder's path when it fits and still leads to this folder.
  const std::string path = folder_path(folder_fd);
  struct stat there {};
  if (!path.empty() && ::stat(path.c_str(), &there) == 0 && same_file(folder, there) &&
      fill_address(address, path + "/" + name)) {
    return address;
  }
  // Otherwise the path through the descriptor, which leads to this very folder.
  const std::string through = descriptor_path(folder_fd);
  if (::stat(through.c_str(), &there) == 0 && same_file(folder, there) && fill_address(address, through + "/" + name)) {
    return address;
  }
  return std::nullopt;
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

HandOffResult hand_off_at(int folder_fd, const std::string& name, const SingleInstanceMessage& message) {
  const CopyDataMessage copy = encode_copy_data(message);
  if (copy.data.size() > hand_off_payload_limit()) return HandOffResult::TooLong;
  auto address = endpoint_address(folder_fd, name);
  if (!address) return HandOffResult::Unreachable;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOffResult::NoAnswer;
  HandOffResult result = HandOffResult::NoAnswer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    // Only a process of this user may be handed this launch's arguments.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.uid != ::geteuid()) {
      result = HandOffResult::ForeignPeer;
    } else {
      std::string bytes = frame_copy_data(copy);
      if (send_all(fd, bytes.data(), bytes.size())) {
        // Waits, like the system's message send, until the running instance has handled it.
        unsigned char answer = 0;
        ssize_t got = 0;
        do {
          got = ::recv(fd, &answer, 1, 0);
        } while (got < 0 && errno == EINTR);
        if (got == 1 && answer == kAcknowledged) result = HandOffResult::Acknowledged;
      }
    }
  }
  ::close(fd);
  return result;
}

bool send_to_running_instance(const std::filesystem::path& endpoint, const SingleInstanceMessage& message) {
  int folder_fd = open_parent(endpoint);
  if (folder_fd < 0) return false;
  const HandOffResult result = hand_off_at(folder_fd, endpoint.filename().native(), message);
  ::close(folder_fd);
  return result == HandOffResult::Acknowledged;
}

// ---- the lock and the endpoint ----

namespace {

// The rule for a folder the lock may live in: the effective user's own, and writable by
// nobody else.
bool own_and_private(const struct stat& folder) {
  return S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string describe(const struct stat& entry) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(entry.st_mode & 07777));
  return "owner " + std::to_string(entry.st_uid) + ", mode " + mode;
}

// Frees `name` in the folder open at `folder_fd`, whatever stands there. A folder that
// cannot be emptied (another user's) is moved aside under a hidden name.
bool free_name(int folder_fd, const std::string& name) {
  if (::unlinkat(folder_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  static std::atomic<unsigned> moved{0};
  const std::string aside = "." + name + ".replaced-" + std::to_string(::getpid()) + "-" + std::to_string(moved++);
  if (::renameat(folder_fd, name.c_str(), folder_fd, aside.c_str()) != 0) return errno == ENOENT;
  std::error_code ec;
  std::filesystem::remove_all(descriptor_path(folder_fd) + "/" + aside, ec);
  return true;
}

// Opens the user's own folder `name` in `parent_fd`, made for the owner alone when missing
// and made anew when what stands there is something else.
int open_own_folder(int parent_fd, const std::string& name, std::string& problem) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(parent_fd, name.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      problem = "the session's folder cannot be made: " + std::string(std::strerror(errno));
      return -1;
    }
    UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat found {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &found) == 0 && own_and_private(found)) return fd.release();
    if (!free_name(parent_fd, name)) break;
  }
  problem = "the session's folder cannot be made the user's own: " + std::string(std::strerror(errno));
  return -1;
}

// Opens the user's own lock file `name` in `folder_fd`, made anew when what stands there is
// something else (a folder, a link, another user's file).
int open_own_lock(int folder_fd, const std::string& name, std::string& problem) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           S_IRUSR | S_IWUSR));
    struct stat found {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &found) == 0 && S_ISREG(found.st_mode) && found.st_uid == ::geteuid()) {
      return fd.release();
    }
    fd.reset();
    if (!free_name(folder_fd, name)) break;
  }
  problem = "the lock file cannot be made the user's own: " + std::string(std::strerror(errno));
  return -1;
}

// Binds and listens on the endpoint (non-blocking, owner only); leaves the claim without one
// when that fails.
void listen_at_endpoint(int folder_fd, const std::string& name, LaunchClaim& claim) {
  auto fail = [&](const char* what) {
    claim.problem = std::string("the endpoint cannot be ") + what + ": " + std::strerror(errno);
  };
  auto address = endpoint_address(folder_fd, name);
  if (!address) {
    errno = ENAMETOOLONG;
    return fail("reached");
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("opened");
  // Whoever holds the lock owns the name: what is there is left from an instance that ended,
  // or does not belong there.
  if (!free_name(folder_fd, name)) return fail("freed");
  struct stat bound {};
  // Nobody can connect before listen(), so the mode is set before anyone can reach it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return fail("bound");
  if (::fchmodat(folder_fd, name.c_str(), S_IRUSR | S_IWUSR, 0) != 0 ||
      ::fstatat(folder_fd, name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0 || ::listen(fd.get(), 16) != 0) {
    fail("opened");
    ::unlinkat(folder_fd, name.c_str(), 0);
    return;
  }
  claim.endpoint_fd = fd.release();
  claim.endpoint_device = bound.st_dev;
  claim.endpoint_inode = bound.st_ino;
}

// Locks `fd` (flock), waiting two seconds at most; goes on without the lock after that.
void take_briefly(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EINTR || errno == EWOULDBLOCK) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Says why single instance cannot be kept, once, and gives the claim back.
LaunchClaim& on_its_own(LaunchClaim& claim, std::string problem) {
  claim.kind = LaunchClaim::Kind::OnItsOwn;
  claim.problem = std::move(problem);
  log_line("single-instance", "single instance cannot be kept, this launch runs on its own: " + claim.problem);
  return claim;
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

LaunchClaim claim_or_hand_off(std::string_view identifier, const std::optional<std::filesystem::path>& runtime,
                              std::string_view session) {
  LaunchClaim claim;
  claim.identifier = std::string(identifier);
  if (!runtime || runtime->empty() || !runtime->is_absolute()) {
    return on_its_own(claim, "the runtime folder is not known");
  }
  auto session_name = session_folder_name(identifier, session);
  if (!session_name) return on_its_own(claim, "the session is not known");

  // The runtime folder: made for the owner alone when missing, used only when it is the
  // user's own and private.
  std::error_code ec;
  if (std::filesystem::create_directories(*runtime, ec)) {
    std::filesystem::permissions(*runtime, std::filesystem::perms::owner_all, ec);
  }
  UniqueFd runtime_fd(::open(runtime->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat found {};
  if (runtime_fd.get() < 0 || ::fstat(runtime_fd.get(), &found) != 0) {
    return on_its_own(claim, "the runtime folder " + runtime->string() + " cannot be opened: " + std::strerror(errno));
  }
  if (!own_and_private(found)) {
    return on_its_own(claim, "the runtime folder " + runtime->string() + " is not this user's own private folder (" +
                                 describe(found) + ")");
  }
  // The user's launches look at and repair the names one at a time. The folder is the user's,
  // so only the user's own processes can hold this; one that keeps it does not stop a launch.
  take_briefly(runtime_fd.get());

  std::string problem;
  UniqueFd folder_fd(open_own_folder(runtime_fd.get(), *session_name, problem));
  if (folder_fd.get() < 0) return on_its_own(claim, problem);
  claim.folder = *runtime / *session_name;
  const SingleInstanceNames names = single_instance_names(identifier);

  // 1. The lock.
  UniqueFd lock_fd(open_own_lock(folder_fd.get(), names.mutex, problem));
  if (lock_fd.get() < 0) return on_its_own(claim, problem);
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    lock_fd.reset();
    runtime_fd.reset();  // the names are settled: the next launch may look
    if (error != EWOULDBLOCK) return on_its_own(claim, std::string("the lock cannot be taken: ") + std::strerror(error));
    // 2. Another instance runs: hand over, or go on when nobody listens yet.
    switch (hand_off_at(folder_fd.get(), names.window_title, current_launch_message())) {
      case HandOffResult::Acknowledged:
        claim.kind = LaunchClaim::Kind::HandedOver;
        return claim;
      case HandOffResult::NoAnswer:
        return claim;
      case HandOffResult::ForeignPeer:
        return on_its_own(claim, "the running instance's endpoint belongs to another user");
      case HandOffResult::TooLong:
        return on_its_own(claim, "this launch's arguments are longer than a launch can carry (at most " +
                                     std::to_string(hand_off_payload_limit()) + " bytes)");
      case HandOffResult::Unreachable:
        return on_its_own(claim, "the running instance's endpoint cannot be reached");
    }
    return claim;
  }

  // 3. This launch is the running instance: keep the lock, and listen at once so that a
  // launch from now on waits for this instance instead of starting one of its own.
  claim.kind = LaunchClaim::Kind::RunningInstance;
  claim.lock_fd = lock_fd.release();
  listen_at_endpoint(folder_fd.get(), names.window_title, claim);
  if (!claim.problem.empty()) {
    log_line("single-instance", "single instance cannot be kept, later launches run on their own: " + claim.problem);
  }
  return claim;
}

}  // namespace murvane_desktop::services
