/*
 * Provides the file, process and network helpers the updater tests share. TempDir makes a unique
 * folder with mkdtemp and removes it when destroyed; run hands a shell command to std::system with
 * its streams silenced, and the minisign helpers build such commands from shell_quote'd paths and
 * return Base64 of the files they produce. HttpsServer makes a throwaway certificate authority and
 * server certificate with openssl, spawns the Python server script and reads its two ports from
 * the first line the script prints; routes are JSON files written into a folder passed to the
 * script, and request and close logs are read back from that folder. run_measured and
 * run_unprivileged fork a child to run a callback, the first to report its memory growth and
 * result over a pipe, the second to run it as another user and return its exit status.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "updater/minisign.h"

// posix_spawnp is given this so the server inherits the whole environment, including the no_proxy
// values the HttpsServer constructor sets.
extern char** environ;

#ifndef MURVANE_TEST_SERVER_SCRIPT
#error "MURVANE_TEST_SERVER_SCRIPT must name https_server.py"
#endif

namespace murvane_test {
namespace fs = std::filesystem;

// Copies the characters byte for byte, with no change of encoding.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A missing or unreadable file gives an empty string, because the failed copy from the stream is
// not reported; requests and closed_connections rely on that for logs not yet written.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_* in a void function only returns from this function, so the caller goes on after a
  // failed write.
  ASSERT_TRUE(out.good()) << path;
}

void write_text(const fs::path& path, std::string_view text) { write_bytes(path, bytes_of(text)); }

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs this writable copy of the pattern.
  std::string pattern = (fs::temp_directory_path() / "murvane-updater-test-XXXXXX").string();
  // Without a folder no test can go on; aborting ends the whole test binary.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ignored);
}

// Wraps the text in single quotes for a POSIX shell and turns each embedded quote into '\''
// (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void run(const std::string& command) {
  // std::system gives the raw wait status, so only a normal exit with code 0 equals 0; input from
  // /dev/null keeps a tool that asks for input from blocking the test.
  const int rc = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
  MinisignKey key;
  key.public_file = dir / (name + ".pub");
  key.secret_file = dir / (name + ".key");
  // -W makes the secret key without a password and -f lets a second call with the same name
  // replace the pair.
  run("minisign -G -W -f -p " + shell_quote(key.public_file) + " -s " + shell_quote(key.secret_file));
  // The whole .pub file is encoded, its comment line included, not just the key line.
  key.pubkey_base64 = murvane_desktop::updater::encode_base64(bytes_of(read_text(key.public_file)));
  return key;
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy,
                          const std::string& trusted_comment) {
  const fs::path sig = file.string() + ".minisig";
  std::string command = "minisign -S ";
  if (legacy) command += "-l ";
  command += "-s " + shell_quote(key.secret_file) + " -m " + shell_quote(file) + " -x " + shell_quote(sig);
  // An empty comment adds no -t, leaving minisign's own trusted comment.
  if (!trusted_comment.empty()) command += " -t " + shell_quote(trusted_comment);
  run(command);
  return murvane_desktop::updater::encode_base64(bytes_of(read_text(sig)));
}

HttpsServer::HttpsServer(const fs::path& dir) {
  // Requests to the test server never go through a proxy that the environment may name.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  routes_ = dir / "routes";
  fs::create_directories(routes_);
  const fs::path tls = dir / "tls";
  fs::create_directories(tls);
  ca_file_ = tls / "ca.crt";
  const std::string q = shell_quote(tls.string());
  write_text(tls / "ext.cnf",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // Both certificates are valid for two days, so they are made fresh for each server.
  run("cd " + q +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
      " -out ca.crt -days 2 -subj /CN=murvane-updater-test-ca"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
      " -out server.csr -subj /CN=127.0.0.1"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt"
      " -days 2 -extfile ext.cnf");

  // The child's standard output becomes this pipe; its first line must hold the HTTPS port and
  // then the plain HTTP port.
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child closes its copy of the read end, and this process closes the write end right after
  // spawning, so reads see end of file once the child's output closes.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string script = MURVANE_TEST_SERVER_SCRIPT;
  const std::string routes = routes_.string();
  const std::string cert = (tls / "server.crt").string();
  const std::string keyfile = (tls / "server.key").string();
  std::vector<std::string> args = {"python3", script, "--routes", routes, "--cert", cert, "--key", keyfile,
                                   "--lifetime", "300", "--plain"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawnp searches PATH for python3 and reports failure in its return value, not in errno.
  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "python3 could not be started";
    return;
  }
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  // Reads until a newline has arrived, the pipe closes, or 20 seconds pass with no data; anything
  // after the first newline is ignored by the parsing below.
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) > 0) {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  std::istringstream ports(line);
  // A failed extraction stores 0 and stops the second one, so a short or empty line leaves a port
  // at 0, which the next check reports.
  ports >> port_ >> plain_port_;
  if (port_ <= 0 || plain_port_ <= 0) ADD_FAILURE() << "the HTTPS test server did not start";
}

// SIGTERM and then a blocking waitpid, so the server process is reaped before the destructor
// returns.
HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string HttpsServer::url(const std::string& id, const std::string& rest) const {
  // The id is put into the path as it is, so it must contain only URL-safe characters.
  return "https://127.0.0.1:" + std::to_string(port_) + "/r/" + id + rest;
}

std::string HttpsServer::plain_url(const std::string& id, const std::string& rest) const {
  return "http://127.0.0.1:" + std::to_string(plain_port_) + "/r/" + id + rest;
}

// Writing under a temporary name and renaming replaces routes/<id>.json in one step, so a reader
// sees either the old or the new file, never a partly written one.
void HttpsServer::route(const std::string& id, const std::string& json) const {
  const fs::path tmp = routes_ / (id + ".json.tmp");
  write_text(tmp, json);
  fs::rename(tmp, routes_ / (id + ".json"));
}

std::vector<std::string> HttpsServer::requests(const std::string& id) const {
  std::vector<std::string> lines;
  std::istringstream in(read_text(routes_ / (id + ".log")));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

int HttpsServer::closed_connections(const std::string& id) const {
  std::istringstream in(read_text(routes_ / (id + ".closed")));
  int closed = 0;
  // Only lines exactly equal to "closed" count; a missing file gives 0.
  for (std::string line; std::getline(in, line);) closed += line == "closed";
  return closed;
}

namespace {

// A "Vm...:  1234 kB" figure of /proc/self/status, or -1.
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the name directly, so a field whose name only begins with `field` does
    // not match.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // strtol skips the spaces after the colon and stops at " kB", giving the number of KiB.
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Loops over short reads and retries on EINTR; end of file or an error before `size` bytes have
// arrived gives false.
bool read_all(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The child writes three things to the pipe in this order: the growth as a long, the outcome's
// length as a size_t, then the outcome's bytes. The parent reads them back in the same order and
// native layout, which works because both ends are the same binary.
MeasuredRun run_measured(const std::function<std::string()>& body) {
  MeasuredRun run;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (child == 0) {
    ::close(fds[0]);
    // The child starts with the parent's pages; only what it adds to them counts.
    const long start = status_kib("VmRSS");
    std::string outcome;
    try {
      outcome = body();
    } catch (const std::exception& ex) {
      outcome = std::string("exception: ") + ex.what();
    }
    // VmHWM is the peak resident set of the child, so the growth is how far that peak rose above
    // the resident set measured before body ran.
    const long peak = status_kib("VmHWM");
    // If either figure is missing, the growth is -1.
    const long growth = start < 0 || peak < 0 ? -1 : peak - start;
    const std::size_t size = outcome.size();
    bool ok = ::write(fds[1], &growth, sizeof growth) == sizeof growth &&
              ::write(fds[1], &size, sizeof size) == sizeof size;
    // _exit skips atexit handlers and static destructors inherited from the test process; the exit
    // code tells the parent whether every write succeeded.
    ok = ok && ::write(fds[1], outcome.data(), size) == static_cast<ssize_t>(size);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  long growth = -1;
  std::size_t size = 0;
  // peak_growth_kib is set only when the whole outcome has arrived; after a short read it stays
  // -1.
  if (read_all(fds[0], &growth, sizeof growth) && read_all(fds[0], &size, sizeof size)) {
    run.outcome.resize(size);
    if (read_all(fds[0], run.outcome.data(), size)) run.peak_growth_kib = growth;
  }
  ::close(fds[0]);
  int status = 0;
  // Retries waitpid when a signal interrupts it, so the child is always reaped.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that was killed or exited non-zero also discards a growth figure it did send.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the measured child did not end normally";
    run.peak_growth_kib = -1;
  }
  return run;
}

// Binding to port 0 lets the kernel choose a free loopback port; once the socket is closed,
// nothing in this process listens on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace murvane_test

namespace murvane_test {

MuteListener::MuteListener() {
  // SOCK_CLOEXEC closes the listener in programs this process execs, such as the spawned server.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose. listen lets connections complete in the kernel's queue even
  // though accept is never called.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    ADD_FAILURE() << "the mute listener could not be opened";
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // After a failure above, port_ stays 0.
  port_ = ntohs(addr.sin_port);
}

MuteListener::~MuteListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Exit codes from 100 up report set-up failures: 100 no user nobody, 101 fork failed, 102
// switching user failed, 103 root could be regained, 104 body threw, 105 the child did not exit
// normally. A body that returns one of these values cannot be told apart from them.
int run_unprivileged(const fs::path& folder, const std::function<int()>& body) {
  // Only root switches user; any other user runs body as itself and leaves the folder untouched.
  const bool root = ::geteuid() == 0;
  const passwd* nobody = root ? ::getpwnam("nobody") : nullptr;
  if (root && nobody == nullptr) {
    ADD_FAILURE() << "there is no user nobody";
    return 100;
  }
  const uid_t uid = root ? nobody->pw_uid : ::geteuid();
  const gid_t gid = root ? nobody->pw_gid : ::getegid();
  if (root) {
    // The folder and the folders above it must let that user in.
    std::error_code ec;
    // Walks from folder up to, but not including, the filesystem root. The folder itself is given
    // to nobody, and each parent that lacks search permission for others gets only that bit added,
    // so nobody can reach the folder.
    for (fs::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (p == folder) {
        if (::chown(p.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << p;
      } else {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) ::chmod(p.c_str(), st.st_mode | S_IXOTH);
      }
    }
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return 101;
  }
  if (child == 0) {
    // The order matters: supplementary groups and the group ID can only be changed while the
    // process still has root, so setuid comes last.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(102);
    if (root && ::setuid(0) == 0) ::_exit(103);  // the privileges must be gone for good
    int code = 104;
    try {
      code = body();
    } catch (...) {
    }
    // _exit does not flush stdio, so body's buffered output is written here.
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return 105;
  return WEXITSTATUS(status);
}

}  // namespace murvane_test
