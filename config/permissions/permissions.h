// The permissions granted to web content: the resolved set that every page-to-host call is
// checked against, how a grant resolves through the catalogue, and the check itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/permissions/catalogue.h"
#include "config/permissions/glob.h"
#include "core/result.h"

namespace murvane_desktop::config {

// The label of the program's one window, and the only one web content is granted anything in.
inline constexpr std::string_view kMainWindowLabel = "main";

// A command's full name: its namespace, "|", and the command ("core:window|title").
inline constexpr char kCommandSeparator = '|';
[[nodiscard]] std::string full_command_name(std::string_view ns, std::string_view command);

// Where a page came from: the embedded assets (local), or a remote address.
struct PageOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string address;  // Remote only: the page's address

  [[nodiscard]] static PageOrigin local() { return PageOrigin{}; }
  [[nodiscard]] static PageOrigin remote(std::string address) {
    return PageOrigin{Kind::Remote, std::move(address)};
  }
};

// The pages an entry applies to.
struct LocalContext {
  friend bool operator==(const LocalContext&, const LocalContext&) = default;
};
struct RemoteContext {
  GlobPattern url;  // matched against the whole page address
  friend bool operator==(const RemoteContext&, const RemoteContext&) = default;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

using ScopeId = std::uint64_t;

// Scope entries a command (or a whole namespace) runs with.
struct ResolvedScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// One grant of a command: the windows or web views, and the pages, it holds for.
struct ResolvedEntry {
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  ExecutionContext context;
  std::optional<ScopeId> scope;  // into WebContentPermissions::command_scopes
};

using ResolvedCommands = std::map<std::string, std::vector<ResolvedEntry>, std::less<>>;

struct WebContentPermissions {
  ResolvedCommands allowed_commands;  // full command name to its entries
  ResolvedCommands denied_commands;
  std::map<ScopeId, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope, std::less<>> global_scopes;  // by namespace
};

// A grant as written: permissions and sets by qualified reference ("core:default"), for the
// windows and web views whose labels match the patterns, and for local pages or for remote
// pages whose address matches one of remote_urls.
struct Capability {
  std::vector<std::string> permissions;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_urls;  // when not local
};

// The program's one grant: the umbrella default set, in the window "main", for local pages.
[[nodiscard]] Capability web_content_capability();

// Resolves grants through the catalogue: a set reference stands for its members (read in the
// set's namespace), a permission for itself; every command a reached permission admits gets
// one entry per grant, every command it forbids is denied. Fails on a reference to a
// namespace, set or permission that does not exist, on a set that contains itself, and on a
// label or address pattern that does not compile.
[[nodiscard]] Result<WebContentPermissions> resolve_capabilities(
    const PermissionCatalogue& catalogue, const std::vector<Capability>& capabilities);

// Resolves web_content_capability(): 92 commands of the built-in namespaces, each with one
// entry for the window "main" and local pages, nothing denied, no scope. A failure is a
// broken invariant and ends the process.
[[nodiscard]] WebContentPermissions build_web_content_permissions(
    const PermissionCatalogue& catalogue);

// The check made for every call a page makes to the host: the entries that let this page run
// this command; empty means the call is refused. A command in the denied map is always
// refused. An entry applies when its context matches the page's origin and one of its window
// patterns matches the window's label or one of its web-view patterns the web view's label.
[[nodiscard]] std::vector<const ResolvedEntry*> check_command_permission(
    const WebContentPermissions& permissions, std::string_view command,
    std::string_view window_label, std::string_view webview_label, const PageOrigin& origin);

}  // namespace murvane_desktop::config
