/*
 * Supports end-to-end tests that run real programs against a private Xvfb display. Children start
 * in process groups of their own, so stopping one also ends its descendants. ProgramSession::open
 * lays out the scratch folders, starts Xvfb and makes the test authority, and it must succeed
 * before start_standin or start_foreign_host, which read the standin_ and bundle_ paths it stores.
 * X helpers open short-lived connections of their own through open_display, which installs one
 * process-wide error handler that ignores errors; KeyGrab::take swaps in a recording handler only
 * around its grabs. Record files written by the standin script are read back as JSON lines.
 */
#include "support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace murvane_e2e {

// ready() is called before the deadline is checked, so it runs at least once even with a zero
// limit. With a 120 ms limit it is asked at about 0, 50, 100 and 150 ms, and the last answer comes
// after the deadline.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<Process> Process::start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& environment,
                                      const std::filesystem::path& out, const std::filesystem::path& err,
                                      int keep_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output and error are appended, so a file given for both, as the Xvfb log is, receives both
  // streams without either overwriting the other.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The copy made on fd 9 does not carry the close-on-exec flag of the original, so it survives
  // into the new program.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 9);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of 0 makes the child the leader of a new group whose id is its pid, which is
  // what kill(-pid_) in stop relies on. The empty mask and the default actions keep the child from
  // inheriting blocked or ignored signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  // env_pointers and arg_pointers point into env_text and args, so those vectors must stay
  // unchanged until posix_spawnp returns.
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> env_pointers;
  for (auto& text : env_text) env_pointers.push_back(text.data());
  env_pointers.push_back(nullptr);
  // Copied because posix_spawnp needs non-const char pointers, which a const vector cannot give.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, arg_pointers.data(),
                                 env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::nullopt;
  Process process;
  process.pid_ = pid;
  return process;
}

// The moved-from object gets pid -1, so its destructor's stop() does nothing.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The process this object already owns is ended first; otherwise it would keep running with no
    // owner.
    stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Process::~Process() { stop(); }

bool Process::running() {
  // Once a status has been taken the pid is never waited on again, because it has already been
  // reaped. A pid of -1 (never started or moved from) reads as not running.
  if (pid_ < 0 || status_) return false;
  int status = 0;
  // With WNOHANG, only a return equal to pid_ means the child has ended; only then is its status
  // stored.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
  eventually([this] { return !running(); }, limit);
  // status_ is returned whether or not the wait timed out, so it is empty only while the child
  // still runs.
  return status_;
}

void Process::stop() {
  if (pid_ < 0) return;
  // The negative pid sends the signal to the whole group, not only to the leader.
  if (running()) kill(-pid_, SIGTERM);
  if (!wait_for(2s)) {
    kill(-pid_, SIGKILL);
    wait_for(5s);
  }
  // Whatever the group left behind (web processes, helpers) ends with it.
  kill(-pid_, SIGKILL);
  // status_ is kept; clearing pid_ makes later stop(), running() and the destructor do nothing.
  pid_ = -1;
}

Finished run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
             std::chrono::milliseconds limit) {
  char name[] = "/tmp/murvane-e2e-out-XXXXXX";
  // mkstemp creates the file under a unique name. The descriptor is closed because the child
  // reopens the file by name.
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  Finished finished;
  auto process = Process::start(argv, environment, name, "/dev/null");
  if (process) {
    // exit_code stays -1 when the child did not start, was killed by a signal, or was still
    // running at the limit.
    if (auto status = process->wait_for(limit); status && WIFEXITED(*status)) {
      finished.exit_code = WEXITSTATUS(*status);
    }
    // stop() still signals the group after the leader has exited, ending any children it left
    // behind.
    process->stop();
  }
  // The file is read after stop(), so nothing in the group can still be writing to it.
  finished.out = read_file(name);
  std::filesystem::remove(name);
  return finished;
}

namespace {

// One Xvfb that picks a free display number itself and writes it to fd 9.
bool start_one_x_server(const std::filesystem::path& log, Process* process, std::string* display) {
  int fds[2];
  // Both ends are close-on-exec, so only the fd 9 copy reaches Xvfb.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  std::map<std::string, std::string> environment{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  // -displayfd 9 makes Xvfb write its chosen display number and a newline to fd 9. -noreset keeps
  // the server from resetting when its last client disconnects.
  auto started = Process::start({"Xvfb", "-displayfd", "9", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                 "-noreset"},
                                environment, log, log, fds[1]);
  // With the parent's write end closed, read returns 0 once Xvfb exits or closes fd 9, which ends
  // the loop.
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return false;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The number is read one byte at a time until a newline, end of file or 20 s. For example, "3\n"
  // gives the display ":3".
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fds[0], POLLIN, 0};
    // The 200 ms poll timeout lets the loop recheck the deadline while Xvfb is silent.
    if (poll(&waiting, 1, 200) <= 0) continue;
    char c = 0;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  close(fds[0]);
  // When no number arrives, `started` is destroyed on return and its destructor stops the server
  // that was launched.
  if (number.empty()) return false;
  *process = std::move(*started);
  *display = ":" + number;
  return true;
}

}  // namespace

std::optional<XServer> XServer::start(const std::filesystem::path& log_folder) {
  // Servers started side by side can pick the same free number at once; the one that loses
  // the display's lock file ends without reporting a number, and a new start picks the next.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    XServer server;
    // Each attempt logs to its own file (xvfb-1.log, xvfb-2.log, ...), so a failed start's output
    // is kept.
    const auto log = log_folder / ("xvfb-" + std::to_string(attempt) + ".log");
    if (start_one_x_server(log, &server.process_, &server.display_)) return server;
  }
  return std::nullopt;
}

ScratchFolder::ScratchFolder() {
  std::random_device random;
  // The pid and a random number together keep names apart across test processes and across folders
  // made within one process.
  path_ = std::filesystem::temp_directory_path() /
          ("murvane-e2e-" + std::to_string(getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A missing file yields an empty string.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Empty lines are dropped, so a trailing newline adds no entry.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  for (const auto& line : read_lines(path)) {
    // With exceptions off, a line that is not JSON, such as a half-written last line, parses to a
    // discarded value and is skipped.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<StandinRequest> read_standin_requests(const std::filesystem::path& record) {
  std::vector<StandinRequest> out;
  for (const auto& entry : read_json_lines(record)) {
    StandinRequest request;
    // value() supplies the default for a missing key, but it throws if the entry is not an object
    // or if a present field has another type.
    request.time = entry.value("time", 0.0);
    request.path = entry.value("path", "");
    request.query = entry.value("query", std::map<std::string, std::string>{});
    request.headers = entry.value("headers", std::map<std::string, std::string>{});
    out.push_back(std::move(request));
  }
  return out;
}

// The record file is read anew on each call, so the result includes requests recorded since the
// last call.
std::vector<nlohmann::json> ForeignHost::requests() const { return read_json_lines(record); }

size_t ForeignHost::requests_for(const std::string& path) const {
  return static_cast<size_t>(
      std::ranges::count_if(requests(), [&](const nlohmann::json& r) { return r.value("path", "") == path; }));
}

std::vector<int> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // When the process has gone or its fd folder cannot be read, the iterator is empty, no inodes
  // are found and the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A socket link reads "socket:[12345]" (14 characters), and substr(8, 5) gives the inode
    // "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  // Only the IPv4 table is read. Its header line never has state "0A", so it is passed over.
  for (const auto& line : read_lines("/proc/net/tcp")) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || !local.starts_with("0100007F:") || !inodes.count(inode)) continue;
    // The port is the hex after the colon: "0100007F:1F90" gives 0x1F90, which is 8080.
    ports.push_back(std::stoi(local.substr(9), nullptr, 16));
  }
  return ports;
}

namespace {

// Windows come and go while they are looked at; a request about one that has just gone is
// no reason to end the test program (Xlib's default).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Display* open_display(const std::string& name) {
  // The static's initializer runs once per process, before the first connection. The handler
  // applies to every connection the process opens.
  static const bool handler_set = (XSetErrorHandler(ignore_x_errors), true);
  (void)handler_set;
  return XOpenDisplay(name.c_str());
}

std::string window_title(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is counted in 32-bit units, so at most 4096 bytes of the title are read.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    // A property of another type returns no text and falls through to WM_NAME; the returned buffer
    // is freed either way.
    if (type == utf8) title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (type == utf8) return title;
  }
  char* name = nullptr;
  // Reads WM_NAME for windows that do not set _NET_WM_NAME. A window with neither gives an empty
  // title.
  if (XFetchName(display, window, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

std::vector<XWindow> find_windows(const std::string& display_name, const std::string& title) {
  std::vector<XWindow> found;
  Display* display = open_display(display_name);
  if (!display) return found;
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // XQueryTree lists the children in stacking order, bottommost first.
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      if (window_title(display, children[i]) != title) continue;
      XWindowAttributes attributes;
      // A window that has gone before its attributes can be read counts as not mapped.
      const bool mapped = XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable;
      found.push_back(XWindow{children[i], mapped});
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

unsigned long mapped_window(const std::string& display, const std::string& title, Process& owner,
                            std::chrono::milliseconds limit) {
  unsigned long id = 0;
  // Each poll keeps the last mapped match, which is the topmost in stacking order. Once an id is
  // found it stays set, so the next check returns.
  eventually(
      [&] {
        for (const auto& window : find_windows(display, title)) {
          if (window.mapped) id = window.id;
        }
        return id != 0 || !owner.running();
      },
      limit);
  return id;
}

bool request_close(const std::string& display_name, unsigned long window) {
  Display* display = open_display(display_name);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  // A ClientMessage of type WM_PROTOCOLS carrying WM_DELETE_WINDOW and a timestamp is the ICCCM
  // form of a close request.
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the event goes to the client that created the window.
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  // The sync sends the event before the connection closes. The return value only says that the
  // event could be sent, not that the window closed.
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0;
}

std::unique_ptr<WindowWatch> WindowWatch::start(const std::string& display_name) {
  Display* display = open_display(display_name);
  if (!display) return nullptr;
  std::unique_ptr<WindowWatch> watch(new WindowWatch);
  watch->display_ = display;
  // SubstructureNotify on the root reports create, destroy and map events for the root's children.
  // Windows that already existed are never added to live_, so their destruction is a harmless
  // erase.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);  // watching from here on
  return watch;
}

WindowWatch::~WindowWatch() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Drains the queue. live_ holds top-level windows created and not yet destroyed; mapped_ counts
// every MapNotify, so a window shown twice counts twice.
void WindowWatch::take_events() {
  auto* display = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(display);
  XSync(display, False);  // everything the server has done so far is now reported
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
      live_.push_back(event.xcreatewindow.window);
    } else if (event.type == DestroyNotify && event.xdestroywindow.event == root) {
      std::erase(live_, event.xdestroywindow.window);
    } else if (event.type == MapNotify && event.xmap.event == root) {
      ++mapped_;
    }
  }
}

bool WindowWatch::wait_until_all_gone(std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        take_events();
        // True at once when no top-level window was created since the watch started.
        return live_.empty();
      },
      limit);
}

namespace {

// Shared by every KeyGrab::take and reset to zero before each set of grabs. It is only meaningful
// between the two syncs there.
int grab_error = 0;
int record_grab_error(Display*, XErrorEvent* event) {
  grab_error = event->error_code;
  return 0;
}

}  // namespace

std::unique_ptr<KeyGrab> KeyGrab::take(const std::string& display_name) {
  Display* display = open_display(display_name);
  if (!display) return nullptr;
  std::unique_ptr<KeyGrab> grab(new KeyGrab);
  grab->display_ = display;
  const KeyCode space = XKeysymToKeycode(display, XK_space);
  const unsigned int modifiers = ControlMask | ShiftMask;
  // Errors from earlier requests on this connection are reported now, under the ignoring handler,
  // so they are not recorded as grab errors.
  XSync(display, False);
  grab_error = 0;
  auto previous = XSetErrorHandler(record_grab_error);
  // A passive grab matches exact modifiers, so each of the four combinations of LockMask and
  // Mod2Mask needs a grab of its own.
  for (unsigned int locks : {0u, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask),
                             static_cast<unsigned int>(LockMask | Mod2Mask)}) {
    XGrabKey(display, space, modifiers | locks, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  }
  // The sync brings any error, such as BadAccess for a key that another client already holds, to
  // the recording handler before the previous handler is restored.
  XSync(display, False);
  XSetErrorHandler(previous);
  // Destroying the grab closes its connection, which also drops any grabs that did succeed.
  if (grab_error != 0) return nullptr;
  return grab;
}

void KeyGrab::release() {
  auto* display = static_cast<Display*>(display_);
  // AnyKey with AnyModifier releases every grab this connection holds on the root.
  XUngrabKey(display, AnyKey, AnyModifier, DefaultRootWindow(display));
  XSync(display, False);
}

KeyGrab::~KeyGrab() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool KeyGrab::pressed(std::chrono::milliseconds limit) {
  auto* display = static_cast<Display*>(display_);
  eventually(
      [&] {
        // pressed_ stays true once set, so later calls return at once. Key releases and other
        // events are drained and ignored.
        while (XPending(display) > 0) {
          XEvent event;
          XNextEvent(display, &event);
          if (event.type == KeyPress) pressed_ = true;
        }
        return pressed_;
      },
      limit);
  return pressed_;
}


namespace {

// A network of this process's own with its loopback up: the stand-in's fixed port on
// 127.0.0.1 is then this test's alone, and tests that each start one run side by side.
bool own_network(std::string* error) {
  // The new namespace applies to this thread and to children it spawns later. Its only interface,
  // loopback, starts down.
  if (unshare(CLONE_NEWNET) != 0) {
    *error = std::string("no network of its own: ") + std::strerror(errno);
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first, so setting them back changes only UP and RUNNING.
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  if (!up) *error = "the loopback of its own network did not come up";
  return up;
}

// The test authority at the place the test build trusts: made once for a test run (ctest's
// fixture makes it afresh first), here only when it is missing or older than a day (its
// certificates last two), under a lock, so that sessions side by side never remake it.
bool ensure_authority(const std::filesystem::path& standin, const std::filesystem::path& bundle,
                      const std::map<std::string, std::string>& environment) {
  std::filesystem::create_directories(bundle.parent_path());
  const int lock = ::open((bundle.parent_path() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The exclusive flock blocks until another session releases it. It is held across the age check
  // and the remake, and closing the descriptor releases it.
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) close(lock);
    return false;
  }
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(bundle, ec);
  // A missing bundle sets ec and counts as stale. A bundle written 30 hours ago is past 24 hours
  // and is remade.
  const bool fresh = !ec && std::filesystem::file_time_type::clock::now() - written < std::chrono::hours(24);
  const bool made =
      fresh || run({"python3", standin.string(), "authority", bundle.parent_path().string()}, environment).exit_code == 0;
  close(lock);
  return made;
}

}  // namespace

bool ProgramSession::open(const std::filesystem::path& standin, const std::filesystem::path& bundle,
                          std::string* error) {
  const rlimit no_core{0, 0};
  // Resource limits pass to children, so the programs started later also write no core.
  setrlimit(RLIMIT_CORE, &no_core);
#if MURVANE_E2E_OWN_NETWORK
  // Done before any child starts, so Xvfb and every later process share this network.
  if (!own_network(error)) return false;
#endif
  for (const char* name : {"data", "config", "cache", "home", "logs"}) std::filesystem::create_directories(root() / name);
  std::filesystem::create_directories(root() / "runtime");
  // The XDG base directory rules require the runtime folder to be private to its owner, hence mode
  // 0700.
  chmod((root() / "runtime").c_str(), 0700);
  // Xvfb logs into logs, which the loop above has already created.
  auto x = XServer::start(root() / "logs");
  if (!x) {
    *error = "Xvfb did not start";
    return false;
  }
  x_ = std::move(*x);
  standin_ = standin;
  bundle_ = bundle;
  // On failure Xvfb keeps running in x_ until the session is destroyed.
  if (!ensure_authority(standin, bundle, base_environment())) {
    *error = "the test authority could not be made";
    return false;
  }
  return true;
}

std::map<std::string, std::string> ProgramSession::base_environment() const {
  return {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
          {"HOME", (root() / "home").string()},
          {"LANG", "C.UTF-8"}};
}

std::map<std::string, std::string> ProgramSession::x_environment() const {
  auto environment = base_environment();
  environment["DISPLAY"] = display();
  return environment;
}

std::map<std::string, std::string> ProgramSession::program_environment() const {
  auto environment = x_environment();
  environment["GDK_BACKEND"] = "x11";
  environment["NO_AT_BRIDGE"] = "1";
  environment["XDG_DATA_HOME"] = (root() / "data").string();
  environment["XDG_CONFIG_HOME"] = (root() / "config").string();
  environment["XDG_CACHE_HOME"] = (root() / "cache").string();
  environment["XDG_RUNTIME_DIR"] = (root() / "runtime").string();
  // Nothing here creates "no-bus-here", so a connection to this address fails.
  environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root() / "no-bus-here").string();
  return environment;
}

void ProgramSession::set_default_browser(const std::string& name, const std::string& command,
                                         const std::vector<std::string>& schemes) const {
  const std::string entry = "murvane-e2e-browser.desktop";
  std::filesystem::create_directories(root() / "data" / "applications");
  std::ofstream desktop(root() / "data" / "applications" / entry);
  // %u is the desktop entry field code for one URL.
  desktop << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << command << " %u\nMimeType=";
  for (const auto& scheme : schemes) desktop << "x-scheme-handler/" << scheme << ";";
  desktop << "\nNoDisplay=true\n";
  // Both files are rewritten on each call. For example, schemes {"http","mailto"} give two list
  // lines, each naming the entry.
  std::ofstream list(root() / "config" / "mimeapps.list");
  list << "[Default Applications]\n";
  for (const auto& scheme : schemes) list << "x-scheme-handler/" << scheme << "=" << entry << "\n";
}

std::optional<Process> ProgramSession::start_standin(const std::string& port,
                                                     const std::vector<std::string>& options) const {
  // server.pem and server.key live next to the bundle, where ensure_authority made them, so open
  // must have succeeded first.
  const std::filesystem::path folder = bundle_.parent_path();
  std::vector<std::string> argv{"python3", standin_.string(), "serve", "--port", port, "--cert",
                                (folder / "server.pem").string(), "--key", (folder / "server.key").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  // The script gets no DISPLAY because base_environment does not set one.
  return Process::start(argv, base_environment(), root() / "logs" / "standin.out", root() / "logs" / "standin.err");
}

bool ProgramSession::standin_ready(std::chrono::milliseconds limit) const {
  return eventually([&] { return read_file(root() / "logs" / "standin.out").find("ready") != std::string::npos; },
                    limit);
}

std::optional<ForeignHost> ProgramSession::start_foreign_host(const std::string& name, bool secure) const {
  ForeignHost host;
  host.secure = secure;
  host.record = root() / (name + ".jsonl");
  const std::filesystem::path out = root() / "logs" / (name + ".out");
  std::vector<std::string> argv{"python3", standin_.string(), "foreign", "--record", host.record.string()};
  if (secure) {
    const std::filesystem::path folder = bundle_.parent_path();
    argv.insert(argv.end(), {"--cert", (folder / "server.pem").string(), "--key", (folder / "server.key").string()});
  }
  auto process = Process::start(argv, base_environment(), out, root() / "logs" / (name + ".err"));
  if (!process) return std::nullopt;
  host.process = std::move(*process);
  // The port is taken only once a newline follows "ready ", so the whole number has been written.
  // For "ready 43517\n", stoi reads 43517. On timeout, host is destroyed and its process stopped.
  if (!eventually([&] {
        const std::string text = read_file(out);
        const auto at = text.find("ready ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        host.port = std::to_string(std::stoi(text.substr(at + 6)));
        return true;
      })) {
    return std::nullopt;
  }
  return host;
}

std::optional<Process> ProgramSession::start_program(const std::filesystem::path& program,
                                                     const std::map<std::string, std::string>& environment) const {
  // The program gets no arguments beyond its own path.
  return Process::start({program.string()}, environment, root() / "logs" / "program.out",
                        root() / "logs" / "program.err");
}

}  // namespace murvane_e2e

namespace murvane_e2e {

namespace {

double epoch_seconds() {
  // Wall-clock seconds with a fraction, the same scale as the time field in the standin records.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The mapped top-level window titled `title`, or 0.
Window mapped_window(Display* display, const std::string& title) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  // Stops at the first match, which is the bottommost in stacking order.
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
        window_title(display, children[i]) == title) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// Scales the bits under mask to 0–255. For mask 0xF800 the shift is 11 and top is 31, so 31 gives
// 255 and 16 gives 131. A zero mask returns 0, which also keeps the shift loop from running
// forever.
unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long top = mask >> shift;
  return static_cast<unsigned>(value * 255u / top);
}

// Reads a window's pixels through shared memory (MIT-SHM), so that a sample costs no copy
// through the connection; falls back to XGetImage where the server offers no such memory.
class WindowPixels {
 public:
  // No image or shared memory exists until the first take().
  WindowPixels(Display* display, Window window) : display_(display), window_(window) {}
  WindowPixels(const WindowPixels&) = delete;
  WindowPixels& operator=(const WindowPixels&) = delete;
  ~WindowPixels() { release(); }

  // The window's pixels now, or null when it is not viewable. Valid until the next call.
  XImage* take() {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window_, &attributes) || attributes.map_state != IsViewable) return nullptr;
    // After a resize the old image and segment are dropped, so a new pair of the new size is made.
    if (image_ && (image_->width != attributes.width || image_->height != attributes.height)) release();
    if (!image_ && XShmQueryExtension(display_)) {
      image_ = XShmCreateImage(display_, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr,
                               &segment_, static_cast<unsigned>(attributes.width),
                               static_cast<unsigned>(attributes.height));
      if (image_) {
        // The segment is sized from the image's own row length, which can include padding beyond
        // width times bytes per pixel.
        segment_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                                IPC_CREAT | 0600);
        segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
        segment_.readOnly = False;
        shmctl(segment_.shmid, IPC_RMID, nullptr);  // gone once both sides have let go
        // A failed shmget leaves shmat returning -1 as well. Either failure releases everything,
        // and this call falls back to XGetImage.
        if (segment_.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(display_, &segment_)) {
          release();
        } else {
          // The sync makes sure the server has attached the segment before the first XShmGetImage
          // uses it.
          XSync(display_, False);
          attached_ = true;
        }
      }
    }
    if (attached_) return XShmGetImage(display_, window_, image_, 0, 0, AllPlanes) ? image_ : nullptr;
    // The fallback allocates a new image on every call, so the one returned before becomes
    // invalid.
    if (copy_) XDestroyImage(copy_);
    copy_ = XGetImage(display_, window_, 0, 0, static_cast<unsigned>(attributes.width),
                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    return copy_;
  }

 private:
  void release() {
    if (attached_) {
      // The server detaches, and the sync waits for it, before this side detaches, so the server
      // is not left reading freed memory.
      XShmDetach(display_, &segment_);
      XSync(display_, False);
      attached_ = false;
    }
    if (image_) {
      if (image_->data && image_->data != reinterpret_cast<char*>(-1)) shmdt(image_->data);
      // data is cleared so that XDestroyImage does not hand shared memory to free().
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (copy_) {
      XDestroyImage(copy_);
      copy_ = nullptr;
    }
  }

  Display* display_;
  Window window_;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  XImage* copy_ = nullptr;
};

std::optional<FrameSample> sample(WindowPixels& pixels) {
  XImage* image = pixels.take();
  if (!image) return std::nullopt;
  FrameSample frame;
  frame.time = epoch_seconds();
  frame.pixels = static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height);
  // The fast path reads whole 32-bit words when the layout is 0xRRGGBB. Any other visual goes
  // through XGetPixel and channel per pixel.
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                      image->blue_mask == 0xff;
  for (int y = 0; y < image->height; ++y) {
    // Rows are found by bytes_per_line because rows can be padded.
    const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::ptrdiff_t>(y) *
                                                                              image->bytes_per_line);
    for (int x = 0; x < image->width; ++x) {
      unsigned r = 0;
      unsigned g = 0;
      unsigned b = 0;
      if (direct) {
        r = (row[x] >> 16) & 0xffu;
        g = (row[x] >> 8) & 0xffu;
        b = row[x] & 0xffu;
      } else {
        const unsigned long pixel = XGetPixel(image, x, y);
        r = channel(pixel, image->red_mask);
        g = channel(pixel, image->green_mask);
        b = channel(pixel, image->blue_mask);
      }
      // A pixel can count as both light and lit. (0xC0,0xC0,0xC0) counts in both; (0x40,0x60,0x00)
      // counts only as lit.
      if (r >= 0xC0 && g >= 0xC0 && b >= 0xC0) ++frame.light;
      if (r >= 0x50 || g >= 0x50 || b >= 0x50) ++frame.lit;
    }
  }
  return frame;
}

}  // namespace

std::vector<FrameSample> sample_window(const std::string& display_name, const std::string& title,
                                       const std::function<bool()>& done, std::chrono::milliseconds limit) {
  std::vector<FrameSample> frames;
  Display* display = open_display(display_name);
  if (!display) return frames;
  const auto start = std::chrono::steady_clock::now();
  auto asked = start;
  Window window = 0;
  std::unique_ptr<WindowPixels> pixels;
  while (std::chrono::steady_clock::now() - start < limit) {
    if (window == 0) {
      // The window is searched for on each pass until it is found, then never again. If it is
      // later unmapped, sample returns nothing and no frame is added.
      window = mapped_window(display, title);
      if (window != 0) pixels = std::make_unique<WindowPixels>(display, window);
    } else if (auto frame = sample(*pixels)) {
      frames.push_back(*frame);
    }
    const auto now = std::chrono::steady_clock::now();
    // done is asked on time, not per frame, so fast sampling does not call it on every pass. The
    // first time it is asked is about 50 ms after the start.
    if (now - asked >= 50ms) {
      asked = now;
      if (done()) break;
    }
    // The loop sleeps only while searching for the window; sampling runs back to back, paced by
    // the server's replies.
    if (window == 0) std::this_thread::sleep_for(1ms);
  }
  // The pixel reader is destroyed first because its release still uses the display.
  pixels.reset();
  XCloseDisplay(display);
  return frames;
}

}  // namespace murvane_e2e
