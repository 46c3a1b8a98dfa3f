// Helpers for tests that drive real programs on a private X server: processes, an Xvfb
// display of their own, a scratch folder, and polling with an upper bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace murvane_e2e {

using namespace std::chrono_literals;

// Polls `ready` every 50 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s);

// A child process in a process group of its own (so that its own children end with it).
class Process {
 public:
  Process() = default;
  // Starts `argv` with exactly `environment`, standard input from /dev/null and standard
  // output and error into the two files. `keep_fd` (if not -1) is handed on as fd 9.
  static std::optional<Process> start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& environment,
                                      const std::filesystem::path& out, const std::filesystem::path& err,
                                      int keep_fd = -1);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool running();
  // Waits up to `limit` for the end; the wait status, or nothing when it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Ends the process group: SIGTERM, then SIGKILL after two seconds.
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end (at most `limit`), returning its exit code and standard output.
struct Finished {
  int exit_code = -1;
  std::string out;
};
Finished run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
             std::chrono::milliseconds limit = 30s);

// An Xvfb server on a display number it picks itself.
class XServer {
 public:
  static std::optional<XServer> start(const std::filesystem::path& log_folder);
  const std::string& display() const { return display_; }

 private:
  Process process_;
  std::string display_;
};

// A fresh folder under the system's temporary folder, removed at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A host outside the service that records every request (tests/standin/standin.py foreign).
struct ForeignHost {
  Process process;
  std::string port;
  std::filesystem::path record;
  bool secure = false;
  // Plain: reached as "localhost"; secure: as "foreign.localhost", which the test build
  // trusts the test authority for.
  std::string origin() const { return (secure ? "https://foreign.localhost:" : "http://localhost:") + port; }
  std::vector<nlohmann::json> requests() const;
  size_t requests_for(const std::string& path) const;
};

// One run's private desktop: a scratch folder with the program's XDG folders and a runtime
// folder of mode 0700, core dumps off (the fault paths abort), an Xvfb display, the test
// authority at the place the test build of the program trusts, and, where the build found
// that it can have one, a network of its own (the stand-in's port is then this test's).
class ProgramSession {
 public:
  // Lays everything out; false, with the reason in `error`, when a part cannot be made.
  [[nodiscard]] bool open(const std::filesystem::path& standin, const std::filesystem::path& bundle,
                          std::string* error);
  const std::filesystem::path& root() const { return scratch_.path(); }
  const std::string& display() const { return x_.display(); }
  // PATH, HOME in the scratch folder and a UTF-8 locale.
  std::map<std::string, std::string> base_environment() const;
  // The base with the display: for the test's own X clients.
  std::map<std::string, std::string> x_environment() const;
  // What the program is started with: the display, the XDG folders, no accessibility bus,
  // and no session bus unless a test brings one (GLib would otherwise start one, and the
  // accessibility bus, that outlive the test).
  std::map<std::string, std::string> program_environment() const;

  // Makes `command` (given the address as its last argument), under the name `name`, the
  // desktop's default handler for addresses of `schemes` ("http", "mailto"...).
  void set_default_browser(const std::string& name, const std::string& command,
                           const std::vector<std::string>& schemes) const;
  // The stand-in service's "serve" on `port` with the test server certificate (kept next to
  // the authority), `options` after those; its output goes to logs/standin.out and .err.
  std::optional<Process> start_standin(const std::string& port, const std::vector<std::string>& options) const;
  // Whether the stand-in has said that it is ready (waits up to `limit`).
  bool standin_ready(std::chrono::milliseconds limit = 30s) const;
  // A foreign host recording into `name`.jsonl, its output in logs/`name`.out and .err; once it
  // has said its port (waits up to 30 s), or nothing. Secure: over HTTPS with the test server
  // certificate (a frame of the service's page must be, or it is blocked as mixed content).
  std::optional<ForeignHost> start_foreign_host(const std::string& name, bool secure) const;
  // Starts `program` with `environment`, its output into logs/program.out and .err.
  std::optional<Process> start_program(const std::filesystem::path& program,
                                       const std::map<std::string, std::string>& environment) const;

 private:
  ScratchFolder scratch_;
  XServer x_;
  std::filesystem::path standin_;
  std::filesystem::path bundle_;
};

std::string read_file(const std::filesystem::path& path);
// Lines of a text file (none when it does not exist).
std::vector<std::string> read_lines(const std::filesystem::path& path);
// The lines of a text file that are JSON, parsed (the others are passed over).
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

// One request the stand-in service recorded: a line of its record file.
struct StandinRequest {
  double time = 0;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
};
// Every request in the stand-in's record file `record`, in the order they came.
std::vector<StandinRequest> read_standin_requests(const std::filesystem::path& record);

// The listening TCP sockets of process `pid` on 127.0.0.1, by port.
std::vector<int> listening_ports(pid_t pid);

// X windows, seen from a connection of the test's own.
struct XWindow {
  unsigned long id = 0;
  bool mapped = false;
};
// Top-level windows (children of the root window) whose title is exactly `title`.
std::vector<XWindow> find_windows(const std::string& display, const std::string& title);
// The last mapped one of those windows, once there is one (0 when none is mapped within
// `limit`, or `owner` ends first).
unsigned long mapped_window(const std::string& display, const std::string& title, Process& owner,
                            std::chrono::milliseconds limit = 30s);
// Asks a window to close the way a window manager's close button does (WM_DELETE_WINDOW).
bool request_close(const std::string& display, unsigned long window);

// Watches the top-level windows of a display (the root window's children) from the moment
// it is made, so that a test can tell whether a program showed a window at any time before
// it ended, not only whether one is left afterwards.
class WindowWatch {
 public:
  // Null when the display cannot be opened.
  static std::unique_ptr<WindowWatch> start(const std::string& display);
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;
  // Takes in what the server has reported, until every top-level window created since the
  // start has been destroyed again (a program that has ended loses its windows once the
  // server has handled all it had sent); false when some still exist after `limit`.
  bool wait_until_all_gone(std::chrono::milliseconds limit);
  // How many times a top-level window was mapped (shown) since the start, as taken in.
  int mapped() const { return mapped_; }

 private:
  WindowWatch() = default;
  void take_events();
  void* display_ = nullptr;
  std::vector<unsigned long> live_;
  int mapped_ = 0;
};

// Another program that holds Control+Shift+Space on the root window (with Caps Lock and Num
// Lock in any state) for as long as this lives.
class KeyGrab {
 public:
  // Null when the display cannot be opened or the combination is already held.
  static std::unique_ptr<KeyGrab> take(const std::string& display);
  ~KeyGrab();
  KeyGrab(const KeyGrab&) = delete;
  KeyGrab& operator=(const KeyGrab&) = delete;
  // Whether a press of the combination has reached this program (waits up to `limit`).
  bool pressed(std::chrono::milliseconds limit);
  // Gives the combination back; done when this returns.
  void release();

 private:
  KeyGrab() = default;
  void* display_ = nullptr;
  bool pressed_ = false;
};

}  // namespace murvane_e2e

namespace murvane_e2e {

// One look at a window's pixels.
struct FrameSample {
  double time = 0;         // when it was taken: seconds since the epoch, as the stand-in records
  std::size_t pixels = 0;  // in the window
  std::size_t light = 0;   // pixels whose every channel is at least 0xC0 (white, light grey)
  std::size_t lit = 0;     // pixels with some channel of at least 0x50 (anything drawn on a dark ground)
};

// Samples the pixels of the top-level window titled `title`, from the moment it is mapped, as
// often as the X server hands them over (on the calling thread), until `done` holds (asked
// every 50 ms) or `limit` has passed. Empty when the display cannot be opened or the window
// never mapped.
std::vector<FrameSample> sample_window(const std::string& display, const std::string& title,
                                       const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace murvane_e2e
