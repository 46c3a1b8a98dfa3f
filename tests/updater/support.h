// Helpers shared by the updater tests: temporary folders, files, commands, minisign keys and
// the local HTTPS server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace murvane_test {

std::vector<std::uint8_t> bytes_of(std::string_view text);
std::string read_text(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void write_text(const std::filesystem::path& path, std::string_view text);

// A fresh folder that is removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command with no input; fails the test when it does not exit with 0.
void run(const std::string& command);
std::string shell_quote(const std::string& text);

// A key pair made by `minisign -G -W`.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string pubkey_base64;  // Base64 of the .pub file, as the updater settings hold it
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);
// Signs with `minisign -S` (prehashed, or legacy with -l); returns Base64 of the .minisig file.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                          const std::string& trusted_comment = "");

// The local HTTPS server (https_server.py) with a certificate authority made for it.
class HttpsServer {
 public:
  explicit HttpsServer(const std::filesystem::path& dir);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // "https://127.0.0.1:<port>/r/<id>" + rest
  std::string url(const std::string& id, const std::string& rest = "/") const;
  // The same routes over plain HTTP: "http://127.0.0.1:<plain port>/r/<id>" + rest
  std::string plain_url(const std::string& id, const std::string& rest = "/") const;
  // Writes routes/<id>.json.
  void route(const std::string& id, const std::string& json) const;
  // The requests the route received, one JSON text a line.
  std::vector<std::string> requests(const std::string& id) const;
  // How many connections that the server held open for the route the client has ended.
  int closed_connections(const std::string& id) const;
  const std::filesystem::path& routes() const { return routes_; }

 private:
  std::filesystem::path routes_;
  std::filesystem::path ca_file_;
  pid_t pid_ = -1;
  int port_ = 0;
  int plain_port_ = 0;
};

// What a forked child made of `body`: its result, and how far its peak resident set grew
// above the resident set it started with (-1 when the child did not report).
struct MeasuredRun {
  long peak_growth_kib = -1;
  std::string outcome;
};
MeasuredRun run_measured(const std::function<std::string()>& body);

// A TCP port on 127.0.0.1 where nothing listens (bound, then closed).
int closed_port();

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the kernel and
// then hear nothing, so a TLS handshake with it never ends.
class MuteListener {
 public:
  MuteListener();
  ~MuteListener();
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs `body` in a forked child as the unprivileged user "nobody" when this process runs as
// root (as itself otherwise) and gives the child's exit status: body's result, or 100 and
// more when the child could not get there. `folder` is handed to that user first.
int run_unprivileged(const std::filesystem::path& folder, const std::function<int()>& body);

}  // namespace murvane_test
