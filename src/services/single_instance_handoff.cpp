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
  // environment, and never more than three quarters of 8 MiB, whatever the limit. The bound
  // is that cap, not what this process's own limit allows, so that a launch and the running
  // instance agree on it although their stack limits differ.
  constexpr std::size_t kArgumentsAtMost = 6u * 1024 * 1024;
  return kArgumentsAtMost + PATH_MAX + 2;
}

namespace {

// FNV-1a, 64 bits: the same for the same key in every process.
std::uint64_t key_hash(std::string_view key) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::optional<std::string> session_folder_name(std::string_view identifier, std::string_view session) {
  constexpr std::size_t kLongestName = 200;
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (session.empty()) return std::nullopt;
  std::string escaped;
  for (unsigned char c : session) {
    if (std::isalnum(c) || std::strchr("._:+=,@-", c) != nullptr) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xF];
    }
  }
  std::string name(identifier);
  name += '.';
  if (name.size() + escaped.size() <= kLongestName) return name + escaped;
  // A longer key: its beginning, then "~" (which an escaped key never holds) and the hash of
  // the whole key.
  std::string tail = "~";
  const std::uint64_t hash = key_hash(session);
  for (int shift = 60; shift >= 0; shift -= 4) tail += kHex[(hash >> shift) & 0xF];
  if (name.size() + tail.size() > kLongestName) return std::nullopt;
  std::size_t keep = kLongestName - name.size() - tail.size();
  // Not inside an escape.
  if (const auto percent = keep > 0 ? escaped.rfind('%', keep - 1) : std::string::npos;
      percent != std::string::npos && percent + 3 > keep) {
    keep = percent;
  }
  return name + escaped.substr(0, keep) + tail;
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
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return HandOffResult::NoAnswer;
  // A running instance that is busy leaves the connection waiting in the queue: this waits
  // there until it is taken.
  int connected = 0;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return HandOffResult::NoAnswer;
  // Only a process of this user may be handed this launch's arguments.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
      peer.uid != ::geteuid()) {
    return HandOffResult::ForeignPeer;
  }
  const std::string bytes = frame_copy_data(copy);
  // The running instance closed the connection before it had read the message.
  if (!send_all(fd.get(), bytes.data(), bytes.size())) return HandOffResult::NotTaken;
  // Waits, like the system's message send, until the running instance has handled it.
  unsigned char answer = 0;
  ssize_t got = 0;
  do {
    got = ::recv(fd.get(), &answer, 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got == 1 && answer == kAcknowledged) return HandOffResult::Acknowledged;
  // Closed with some of the message still unread: it was not taken.
  if (got < 0 && errno == ECONNRESET) return HandOffResult::NotTaken;
  return HandOffResult::NoAnswer;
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

// The rule for the runtime folder: the effective user's own, and others may not write to it.
// Its group may (a umask of 002 with a group of the user's own): what decides is the
// session's folder inside, judged by its own descriptor.
bool usable_runtime_folder(const struct stat& folder) {
  return S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() && (folder.st_mode & S_IWOTH) == 0;
}

// The rule for the session's folder: the effective user's own, and nobody else may open,
// search or write it; so nobody else can hold its lock or reach what is inside.
bool own_and_private(const struct stat& folder) {
  return S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() && (folder.st_mode & (S_IRWXG | S_IRWXO)) == 0;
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

// Locks `fd` (flock), waiting two seconds at most; false when it could not be had by then.
bool take_briefly(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EINTR && errno != EWOULDBLOCK) || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The user's own private folder `name` in `parent_fd`, made for the owner alone when
// missing; -1 (with errno) when something else stands there.
int open_private_folder(int parent_fd, const std::string& name) {
  if (::mkdirat(parent_fd, name.c_str(), S_IRWXU) != 0 && errno != EEXIST) return -1;
  UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat found {};
  if (fd.get() < 0 || ::fstat(fd.get(), &found) != 0) return -1;
  if (!own_and_private(found)) {
    errno = EPERM;
    return -1;
  }
  return fd.release();
}

// Opens the session's folder `name` in the runtime folder open at `parent_fd`, made anew
// when what stands there is not the user's own private folder.
int open_own_folder(int parent_fd, const std::string& name, std::string& problem) {
  if (int fd = open_private_folder(parent_fd, name); fd >= 0) return fd;
  // Replaced under the runtime folder's lock, so that two launches never replace each other's
  // new folder. Others may be able to hold that lock: the wait is short, and only a folder
  // that needs replacing waits for it.
  const bool locked = take_briefly(parent_fd);
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = open_private_folder(parent_fd, name);
    if (fd < 0 && !free_name(parent_fd, name)) break;
  }
  const int error = errno;
  if (locked) ::flock(parent_fd, LOCK_UN);
  if (fd < 0) problem = "the session's folder cannot be made the user's own: " + std::string(std::strerror(error));
  return fd;
}

// The session's folder, open and locked: the user's launches look at and repair the names
// inside one at a time. The folder is private, so only the user's own processes can hold the
// lock; one that keeps it stops no launch for long (the launch says so and goes on).
int open_locked_folder(int parent_fd, const std::string& name, std::string& problem) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(open_own_folder(parent_fd, name, problem));
    if (fd.get() < 0) return -1;
    if (!take_briefly(fd.get())) {
      log_line("single-instance", "the session's folder stayed locked by another process for 2 s; this launch "
                                  "goes on without waiting for it");
    }
    // Still the folder at that name, not one that was moved away meanwhile.
    struct stat held {};
    struct stat there {};
    if (::fstat(fd.get(), &held) == 0 && ::fstatat(parent_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, there)) {
      return fd.release();
    }
  }
  problem = "the session's folder keeps being replaced";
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
  // Nobody can connect before listen(), so the mode is set before anyone can reach it. The
  // queue is as long as the system allows: launches that come while the instance is busy
  // wait there for their turn.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return fail("bound");
  if (::fchmodat(folder_fd, name.c_str(), S_IRUSR | S_IWUSR, 0) != 0 ||
      ::fstatat(folder_fd, name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    fail("opened");
    ::unlinkat(folder_fd, name.c_str(), 0);
    return;
  }
  claim.endpoint_fd = fd.release();
  claim.endpoint_device = bound.st_dev;
  claim.endpoint_inode = bound.st_ino;
}

// Says why single instance cannot be kept, once, and gives the claim back.
LaunchClaim& on_its_own(LaunchClaim& claim, std::string problem) {
  claim.kind = LaunchClaim::Kind::OnItsOwn;
  claim.problem = std::move(problem);
  log_line("single-instance", "single instance cannot be kept, this launch runs on its own: " + claim.problem);
  return claim;
}

// How often a launch whose message was not taken tries again, and the pause before each try.
constexpr int kHandOffTries = 8;
constexpr auto kRetryPause = std::chrono::milliseconds(25);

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
  // user's own and others cannot write to it.
  std::error_code ec;
  if (std::filesystem::create_directories(*runtime, ec)) {
    std::filesystem::permissions(*runtime, std::filesystem::perms::owner_all, ec);
  }
  UniqueFd runtime_fd(::open(runtime->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat found {};
  if (runtime_fd.get() < 0 || ::fstat(runtime_fd.get(), &found) != 0) {
    return on_its_own(claim, "the runtime folder " + runtime->string() + " cannot be opened: " + std::strerror(errno));
  }
  if (!usable_runtime_folder(found)) {
    return on_its_own(claim, "the runtime folder " + runtime->string() + " is not this user's own private folder (" +
                                 describe(found) + ")");
  }
  const SingleInstanceNames names = single_instance_names(identifier);
  std::optional<SingleInstanceMessage> message;

  for (int tries = 1;; ++tries) {
    std::string problem;
    UniqueFd folder_fd(open_locked_folder(runtime_fd.get(), *session_name, problem));
    if (folder_fd.get() < 0) return on_its_own(claim, problem);
    claim.folder = *runtime / *session_name;

    // 1. The lock.
    UniqueFd lock_fd(open_own_lock(folder_fd.get(), names.mutex, problem));
    if (lock_fd.get() < 0) return on_its_own(claim, problem);
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // 3. This launch is the running instance: keep the lock, and listen at once (still
      // holding the folder's lock) so that a launch from now on waits for this instance
      // instead of starting one of its own.
      claim.kind = LaunchClaim::Kind::RunningInstance;
      claim.lock_fd = lock_fd.release();
      listen_at_endpoint(folder_fd.get(), names.window_title, claim);
      if (!claim.problem.empty()) {
        log_line("single-instance", "single instance cannot be kept, later launches run on their own: " + claim.problem);
      }
      return claim;
    }
    const int error = errno;
    lock_fd.reset();
    ::flock(folder_fd.get(), LOCK_UN);  // the names are settled: the next launch may look
    if (error != EWOULDBLOCK) return on_its_own(claim, std::string("the lock cannot be taken: ") + std::strerror(error));

    // 2. Another instance runs: hand over, or go on when nobody listens there.
    if (!message) message = current_launch_message();
    switch (hand_off_at(folder_fd.get(), names.window_title, *message)) {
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
      case HandOffResult::NotTaken:
        // Dropped unread: the running instance may have ended meanwhile (then this launch
        // takes the lock), or was making room; try again in a moment.
        if (tries < kHandOffTries) {
          std::this_thread::sleep_for(kRetryPause * tries);
          continue;
        }
        return on_its_own(claim, "the running instance did not take this launch's message of " +
                                     std::to_string(encode_single_instance_message(*message).size()) + " bytes (at most " +
                                     std::to_string(hand_off_payload_limit()) + " are taken)");
    }
    return claim;
  }
}

}  // namespace murvane_desktop::services
