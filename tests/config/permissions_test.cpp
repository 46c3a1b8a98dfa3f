/*
 * Tests the permission catalogue, the set of commands granted to web content, and the resolution
 * and glob matching behind them. catalogue() and granted() each build their object once and cache
 * it in a function-local static, so every test reads the same objects; granted() is resolved from
 * catalogue(). The first group pins the catalogue's shape against a table of per-namespace counts.
 * The second checks check_command_permission against the resolved grants. The third uses a small
 * hand-made catalogue to drive resolve_capabilities through errors, denials, scopes and non-local
 * contexts, and the last checks GlobPattern matching and rejection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/permissions/permissions.h"

namespace murvane_desktop::config {
namespace {

// Built on the first call and kept for the whole run; every later call returns the same object.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue instance = build_permission_catalogue();
  return instance;
}

// Resolved once from the cached catalogue; the tests below treat it as what web content is
// granted.
const WebContentPermissions& granted() {
  static const WebContentPermissions instance = build_web_content_permissions(catalogue());
  return instance;
}

// A permission counts as denying when it names any command to deny.
bool is_denying(const CommandPermission& p) { return !p.commands_denied.empty(); }

// The distinct commands a manifest's permissions name.
std::set<std::string> commands_of(const PermissionManifest& manifest) {
  // A set, so a command named by both an allow and a deny permission counts once: a namespace with
  // 8 permissions over 4 commands yields 4.
  std::set<std::string> commands;
  for (const auto& [id, p] : manifest.permissions) {
    commands.insert(p.commands_allowed.begin(), p.commands_allowed.end());
    commands.insert(p.commands_denied.begin(), p.commands_denied.end());
  }
  return commands;
}

// Text before the first separator. With no separator, find returns npos and substr returns the
// whole name.
std::string namespace_of(const std::string& full_name) {
  return full_name.substr(0, full_name.find(kCommandSeparator));
}

// ---- The catalogue ----

struct NamespaceRow {
  const char* ns;
  // Distinct commands, as counted by commands_of.
  std::size_t commands;
  // Entries in the manifest's permission map.
  std::size_t permissions;
  // Entries listed in the default set; for core these name other namespaces' sets rather than
  // permissions.
  std::size_t default_members;
  std::size_t default_admits;  // distinct commands the default set's permissions allow
};

// Rows are listed in the catalogue's key order, which the first test relies on. Most rows have two
// permissions per command, one allow and one deny. dialog has 10 for 3 because message has three
// of each (6 + 4). opener has 7 for 3 because of the scope-only URL permission, so its 3 default
// members admit only 2 commands.
const NamespaceRow kNamespaceRows[] = {
    {"core", 0, 0, 9, 0},
    {"core:app", 15, 30, 8, 8},
    {"core:event", 4, 8, 4, 4},
    {"core:image", 5, 10, 5, 5},
    {"core:menu", 22, 44, 22, 22},
    {"core:path", 8, 16, 8, 8},
    {"core:resources", 1, 2, 1, 1},
    {"core:tray", 12, 24, 12, 12},
    {"core:webview", 18, 36, 4, 4},
    {"core:window", 78, 156, 28, 28},
    {"dialog", 3, 10, 3, 3},
    {"global-shortcut", 5, 10, 0, 0},
    {"opener", 3, 7, 3, 2},
    {"updater", 4, 8, 4, 4},
    {"window-state", 3, 6, 3, 3},
};

TEST(PermissionCatalogue, HoldsTheFifteenNamespacesWithTheirCounts) {
  const PermissionCatalogue& c = catalogue();
  std::vector<std::string> expected_keys;
  for (const NamespaceRow& row : kNamespaceRows) expected_keys.emplace_back(row.ns);
  std::vector<std::string> keys;
  for (const auto& [ns, manifest] : c) keys.push_back(ns);
  EXPECT_EQ(keys, expected_keys);  // also the byte order of the keys

  // Running totals over all rows, checked against fixed figures after the loop; 181 is the sum of
  // the commands column.
  std::size_t commands = 0, permissions = 0, members = 0, named_sets = 0;
  for (const NamespaceRow& row : kNamespaceRows) {
    SCOPED_TRACE(row.ns);
    const auto it = c.find(row.ns);
    ASSERT_NE(it, c.end());
    const PermissionManifest& m = it->second;
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.named_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    EXPECT_EQ(commands_of(m).size(), row.commands);
    EXPECT_EQ(m.permissions.size(), row.permissions);
    EXPECT_EQ(m.default_set->members.size(), row.default_members);
    // Collects the commands the default set's members allow. Members missing from this manifest's
    // permission map, such as core's references to other sets, are skipped, which leaves core at
    // 0.
    std::set<std::string> admitted;
    for (const std::string& member : m.default_set->members) {
      if (const auto p = m.permissions.find(member); p != m.permissions.end()) {
        admitted.insert(p->second.commands_allowed.begin(), p->second.commands_allowed.end());
      }
    }
    EXPECT_EQ(admitted.size(), row.default_admits);
    commands += commands_of(m).size();
    permissions += m.permissions.size();
    members += m.default_set->members.size();
    named_sets += m.named_sets.size();
  }
  EXPECT_EQ(commands, 181u);
  EXPECT_EQ(permissions, 367u);
  EXPECT_EQ(members, 114u);
  EXPECT_EQ(named_sets, 0u);
}

TEST(PermissionCatalogue, UmbrellaDefaultSetGathersTheNineBuiltInDefaultSetsInOrder) {
  // core holds no permissions of its own; its default set only lists other namespaces' default
  // sets.
  const PermissionManifest& core = catalogue().at("core");
  EXPECT_TRUE(core.permissions.empty());
  const std::vector<std::string> expected{
      "core:path:default", "core:event:default",     "core:window:default",
      "core:webview:default", "core:app:default",    "core:image:default",
      "core:resources:default", "core:menu:default", "core:tray:default"};
  EXPECT_EQ(core.default_set->members, expected);
  for (const std::string& member : core.default_set->members) {
    // Drops the last colon-separated part, so core:path:default refers to namespace core:path.
    const std::string ns = member.substr(0, member.rfind(':'));
    ASSERT_TRUE(catalogue().contains(ns)) << member;
    EXPECT_TRUE(catalogue().at(ns).default_set.has_value()) << member;
  }
}

TEST(PermissionCatalogue, GlobalShortcutDefaultSetIsPresentAndEmpty) {
  const PermissionManifest& m = catalogue().at("global-shortcut");
  ASSERT_TRUE(m.default_set.has_value());
  EXPECT_TRUE(m.default_set->members.empty());
}

TEST(PermissionCatalogue, OnlyTheUrlOpeningScopePermissionCarriesAScope) {
  // This permission names no command and carries only an allow scope: four URL patterns, each an
  // object with a single url key.
  const CommandPermission& p = catalogue().at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(p.commands_allowed.empty());
  EXPECT_TRUE(p.commands_denied.empty());
  EXPECT_FALSE(p.scope_denied.has_value());
  ASSERT_TRUE(p.scope_allowed.has_value());
  const std::vector<std::string> patterns{"mailto:*", "tel:*", "http://*", "https://*"};
  ASSERT_EQ(p.scope_allowed->size(), patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const nlohmann::json& entry = (*p.scope_allowed)[i];
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry.size(), 1u);
    EXPECT_EQ(entry.value("url", ""), patterns[i]);
  }
  const auto& members = catalogue().at("opener").default_set->members;
  EXPECT_NE(std::find(members.begin(), members.end(), "allow-default-urls"), members.end());

  // Counts permissions with either scope across the whole catalogue, proving this one is the only
  // one.
  std::size_t scoped = 0;
  for (const auto& [ns, m] : catalogue()) {
    for (const auto& [id, perm] : m.permissions) {
      if (perm.scope_allowed || perm.scope_denied) ++scoped;
    }
  }
  EXPECT_EQ(scoped, 1u);
}

TEST(PermissionCatalogue, MessageQuestionAndConfirmationPermissionsAdmitTheSameCommand) {
  const PermissionManifest& dialog = catalogue().at("dialog");
  // The question and confirmation permissions map onto the message command too, which gives
  // message its three allow and three deny permissions.
  for (const char* id : {"allow-message", "allow-ask", "allow-confirm"}) {
    SCOPED_TRACE(id);
    const CommandPermission& p = dialog.permissions.at(id);
    EXPECT_EQ(p.commands_allowed, std::vector<std::string>{"message"});
    EXPECT_TRUE(p.commands_denied.empty());
  }
  for (const char* id : {"deny-message", "deny-ask", "deny-confirm"}) {
    SCOPED_TRACE(id);
    const CommandPermission& p = dialog.permissions.at(id);
    EXPECT_EQ(p.commands_denied, std::vector<std::string>{"message"});
    EXPECT_TRUE(p.commands_allowed.empty());
  }
  // The default set lists allow permissions only, in this order.
  const std::vector<std::string> expected{"allow-message", "allow-open", "allow-save"};
  EXPECT_EQ(dialog.default_set->members, expected);
}

TEST(PermissionCatalogue, EveryPermissionIsWellFormed) {
  for (const auto& [ns, m] : catalogue()) {
    SCOPED_TRACE(ns);
    std::map<std::string, int> allows, denies;  // how many permissions admit / forbid each
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(p.identifier, id);
      // None of the optional description, platforms or version fields is set.
      EXPECT_FALSE(p.description || p.platforms || p.version);
      // Every permission names exactly one command, allowed or denied, except the scope-only URL
      // permission, which names none.
      const std::size_t named = p.commands_allowed.size() + p.commands_denied.size();
      if (id == "allow-default-urls") {
        EXPECT_EQ(named, 0u);
      } else {
        EXPECT_EQ(named, 1u);
        EXPECT_FALSE(p.scope_allowed || p.scope_denied);
      }
      for (const std::string& command : p.commands_allowed) ++allows[command];
      for (const std::string& command : p.commands_denied) ++denies[command];
    }
    // Every command has one allowing and one denying permission; the message dialog has
    // three of each (message, question, confirmation).
    for (const std::string& command : commands_of(m)) {
      const int expected = (ns == "dialog" && command == "message") ? 3 : 1;
      EXPECT_EQ(allows[command], expected) << command;
      EXPECT_EQ(denies[command], expected) << command;
    }
    // core's default-set members name other namespaces' sets, not entries of its own permission
    // map, so the lookup below would fail for them.
    if (ns == "core") continue;
    for (const std::string& member : m.default_set->members) {
      const auto p = m.permissions.find(member);
      ASSERT_NE(p, m.permissions.end()) << member;
      EXPECT_FALSE(is_denying(p->second)) << member;
    }
  }
}

TEST(PermissionCatalogue, HasNoManifestForANamespaceOfItsOwn) {
  // The program's own name, whether bare or under core, and the empty key all have no manifest.
  EXPECT_FALSE(catalogue().contains("murvane"));
  EXPECT_FALSE(catalogue().contains("core:murvane"));
  EXPECT_FALSE(catalogue().contains(""));
}

// ---- The resolved set ----

TEST(WebContentPermissions, GrantsTheNinetyTwoBuiltInDefaultCommandsInMainForLocalPagesOnly) {
  // 92 is the default_admits column summed over the nine core namespaces: 8+4+5+22+8+1+12+4+28.
  const WebContentPermissions& w = granted();
  EXPECT_EQ(w.allowed_commands.size(), 92u);
  EXPECT_TRUE(w.denied_commands.empty());
  EXPECT_TRUE(w.command_scopes.empty());
  EXPECT_TRUE(w.global_scopes.empty());

  std::map<std::string, std::size_t> by_namespace;
  for (const auto& [name, entries] : w.allowed_commands) {
    SCOPED_TRACE(name);
    ++by_namespace[namespace_of(name)];
    // Each granted command resolves to a single entry: only the window label main, no web-view
    // labels, the local context and no scope.
    ASSERT_EQ(entries.size(), 1u);
    const ResolvedEntry& e = entries.front();
    ASSERT_EQ(e.windows.size(), 1u);
    EXPECT_EQ(e.windows.front().text(), "main");
    EXPECT_TRUE(e.webviews.empty());
    EXPECT_TRUE(std::holds_alternative<LocalContext>(e.context));
    EXPECT_FALSE(e.scope.has_value());
  }
  // The per-namespace counts equal the default_admits column, so no command from dialog,
  // global-shortcut, opener, updater or window-state is granted.
  const std::map<std::string, std::size_t> expected{
      {"core:path", 8}, {"core:event", 4},     {"core:window", 28},
      {"core:webview", 4}, {"core:app", 8},    {"core:image", 5},
      {"core:resources", 1}, {"core:menu", 22}, {"core:tray", 12}};
  EXPECT_EQ(by_namespace, expected);
}

// One check call: the command's full name, the window label, the page origin, and whether any
// entry is expected back.
struct CheckCase {
  const char* what;
  const char* command;
  const char* window;
  PageOrigin origin;
  bool allowed;
};

TEST(WebContentPermissions, CheckDecidesEachCallAsGranted) {
  const PageOrigin local = PageOrigin::local();
  const PageOrigin remote = PageOrigin::remote("https://murvane.com/chat");
  // Commands in the core defaults pass, while setters and commands outside those sets fail
  // (toggle_maximize fails while internal_toggle_maximize passes). Any label but exactly main
  // fails, as do a remote page, an unknown namespace and a name without its namespace.
  const CheckCase cases[] = {
      {"window query", "core:window|title", "main", local, true},
      {"window size query", "core:window|inner_size", "main", local, true},
      {"maximize toggle", "core:window|internal_toggle_maximize", "main", local, true},
      {"path command", "core:path|join", "main", local, true},
      {"tray command", "core:tray|set_tooltip", "main", local, true},
      {"window setter", "core:window|set_title", "main", local, false},
      {"window close", "core:window|close", "main", local, false},
      {"window maximize", "core:window|maximize", "main", local, false},
      {"public maximize toggle", "core:window|toggle_maximize", "main", local, false},
      {"create window", "core:window|create", "main", local, false},
      {"web view zoom", "core:webview|set_webview_zoom", "main", local, false},
      {"application hide", "core:app|app_hide", "main", local, false},
      {"remote window query", "core:window|title", "main", remote, false},
      {"longer label", "core:window|title", "main2", local, false},
      {"other case", "core:window|title", "Main", local, false},
      {"shorter label", "core:window|title", "mai", local, false},
      {"empty label", "core:window|title", "", local, false},
      {"unknown namespace", "murvane|anything", "main", local, false},
      {"bare command name", "title", "main", local, false},
      {"empty command", "", "main", local, false},
  };
  for (const CheckCase& c : cases) {
    // The third argument is the window label and the fourth the web-view label; a non-empty result
    // means the call is allowed.
    const auto entries = check_command_permission(granted(), c.command, c.window, "main", c.origin);
    EXPECT_EQ(!entries.empty(), c.allowed) << c.what;
    if (c.allowed) {
      EXPECT_EQ(entries.size(), 1u) << c.what;
    }
  }
}

TEST(WebContentPermissions, RemotePagesAreRefusedEveryCommand) {
  // Every granted entry is for the local context, so no remote address gets a command, not even an
  // empty address or one on the program's own site.
  for (const char* address : {"https://murvane.com/", "https://www.murvane.com/c/1",
                              "https://accounts.google.com/", ""}) {
    const PageOrigin remote = PageOrigin::remote(address);
    for (const auto& [name, entries] : granted().allowed_commands) {
      EXPECT_TRUE(check_command_permission(granted(), name, "main", "main", remote).empty())
          << name << " from " << address;
    }
  }
}

TEST(WebContentPermissions, EveryServiceCommandIsRefusedForEveryPage) {
  std::size_t checked = 0;
  // These five namespaces hold 3+5+3+4+3 = 18 commands, matching the final count.
  for (const char* ns : {"dialog", "global-shortcut", "opener", "updater", "window-state"}) {
    for (const std::string& command : commands_of(catalogue().at(ns))) {
      const std::string name = full_command_name(ns, command);
      for (const PageOrigin& origin :
           {PageOrigin::local(), PageOrigin::remote("https://murvane.com/")}) {
        EXPECT_TRUE(check_command_permission(granted(), name, "main", "main", origin).empty())
            << name;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 18u);
}

TEST(WebContentPermissions, OnlyTheDefaultSetCommandsOfTheBuiltInNamespacesAreGranted) {
  // Every command of the catalogue is either in the resolved set or refused to a local page
  // in "main"; the ones granted are exactly those the built-in default sets admit.
  std::size_t refused = 0;
  // Walks every command in the catalogue, including the ones nobody is granted.
  for (const auto& [ns, m] : catalogue()) {
    for (const std::string& command : commands_of(m)) {
      const std::string name = full_command_name(ns, command);
      const bool allowed =
          !check_command_permission(granted(), name, "main", "main", PageOrigin::local()).empty();
      EXPECT_EQ(allowed, granted().allowed_commands.contains(name)) << name;
      if (!allowed) ++refused;
    }
  }
  // Of 181 commands, 92 are granted, leaving 89 refused.
  EXPECT_EQ(refused, 181u - 92u);
}

// ---- Resolution of other grants: the machinery behind the one above ----

PermissionCatalogue small_catalogue() {
  // A one-namespace catalogue: an allow and a deny for a, an allow for b, a scope-only permission
  // and a three-member default set. It also has named sets that contain themselves or each other,
  // which resolution must reject.
  PermissionCatalogue c;
  PermissionManifest m;
  // Fields in order: identifier, allowed commands, denied commands and allow scope, with the rest
  // left empty.
  m.permissions["allow-a"] = CommandPermission{"allow-a", {"a"}, {}, {}, {}, {}, {}, {}};
  m.permissions["deny-a"] = CommandPermission{"deny-a", {}, {"a"}, {}, {}, {}, {}, {}};
  m.permissions["allow-b"] = CommandPermission{"allow-b", {"b"}, {}, {}, {}, {}, {}, {}};
  m.permissions["scoped"] = CommandPermission{
      "scoped", {}, {}, std::vector<nlohmann::json>{{{"path", "/x"}}}, {}, {}, {}, {}};
  m.default_set = PermissionSet{"default", "", {"allow-a", "allow-b", "scoped"}};
  m.named_sets["loop"] = PermissionSet{"loop", "", {"allow-a", "loop"}};
  m.named_sets["outer"] = PermissionSet{"outer", "", {"inner"}};
  m.named_sets["inner"] = PermissionSet{"inner", "", {"outer"}};
  c["ns"] = std::move(m);
  return c;
}

// A capability with the given permission references and window patterns; other fields keep their
// defaults unless a test changes them.
Capability grant(std::vector<std::string> permissions, std::vector<std::string> windows) {
  Capability capability;
  capability.permissions = std::move(permissions);
  capability.windows = std::move(windows);
  return capability;
}

TEST(ResolveCapabilities, RejectsBrokenGrants) {
  const PermissionCatalogue c = small_catalogue();
  Capability bad_webview = grant({}, {"main"});
  // The trailing backslash leaves an escape unfinished, so the pattern is invalid even though this
  // capability grants no permission.
  bad_webview.webviews = {"panel\\"};
  Capability bad_address = grant({"ns:allow-b"}, {"main"});
  bad_address.local = false;
  // The unclosed bracket makes this address pattern invalid.
  bad_address.remote_urls = {"https://[murvane.com/*"};
  const struct {
    const char* what;
    Capability capability;
  } cases[] = {
      {"unknown namespace", grant({"other:default"}, {"main"})},
      {"unknown permission", grant({"ns:allow-c"}, {"main"})},
      {"bare reference", grant({"allow-a"}, {"main"})},
      {"empty name", grant({"ns:"}, {"main"})},
      {"set containing itself", grant({"ns:loop"}, {"main"})},
      {"sets containing each other", grant({"ns:outer"}, {"main"})},
      {"bad window pattern", grant({"ns:default"}, {"[main"})},
      {"bad web-view pattern, no permission", bad_webview},
      {"bad address pattern", bad_address},
  };
  for (const auto& c2 : cases) {
    // Any one broken reference or pattern makes the whole call return an error with a message
    // rather than a partial result.
    const auto resolved = resolve_capabilities(c, {c2.capability});
    ASSERT_FALSE(resolved.has_value()) << c2.what;
    EXPECT_FALSE(resolved.error().message.empty()) << c2.what;
  }
}

TEST(ResolveCapabilities, DenialsAndScopesAndOtherContextsTakeEffect) {
  const PermissionCatalogue c = small_catalogue();
  Capability remote = grant({"ns:default"}, {"*"});
  remote.local = false;
  remote.remote_urls = {"https://*.murvane.com/*"};
  Capability webview_only = grant({"ns:allow-b"}, {});
  webview_only.webviews = {"panel-?"};
  const auto resolved = resolve_capabilities(
      c, {grant({"ns:default"}, {"main"}), grant({"ns:deny-a"}, {"main"}), remote, webview_only});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  const WebContentPermissions& w = *resolved;

  // A denial wins over any grant of the same command.
  EXPECT_TRUE(w.denied_commands.contains("ns|a"));
  EXPECT_TRUE(check_command_permission(w, "ns|a", "main", "main", PageOrigin::local()).empty());
  // A scope-only permission scopes its namespace, not a command.
  ASSERT_TRUE(w.global_scopes.contains("ns"));
  EXPECT_EQ(w.global_scopes.at("ns").allow.size(), 1u);
  EXPECT_TRUE(w.command_scopes.empty());

  const PageOrigin local = PageOrigin::local();
  const PageOrigin ours = PageOrigin::remote("https://www.murvane.com/chat");
  const PageOrigin theirs = PageOrigin::remote("https://example.com/");
  // For b: a local page in main matches the first grant, and a subdomain page in another window
  // matches the remote grant through the * pattern. Another host gets nothing, and so does a local
  // page outside main. panel-1 matches panel-?, while panel-10 has one character too many.
  EXPECT_EQ(check_command_permission(w, "ns|b", "main", "x", local).size(), 1u);
  EXPECT_EQ(check_command_permission(w, "ns|b", "other", "x", ours).size(), 1u);
  EXPECT_TRUE(check_command_permission(w, "ns|b", "other", "x", theirs).empty());
  EXPECT_TRUE(check_command_permission(w, "ns|b", "other", "x", local).empty());
  EXPECT_EQ(check_command_permission(w, "ns|b", "other", "panel-1", local).size(), 1u);
  EXPECT_TRUE(check_command_permission(w, "ns|b", "other", "panel-10", local).empty());
}

// ---- Glob patterns ----

TEST(GlobPattern, MatchesWholeTextsCaseSensitively) {
  // Patterns match the whole text: * matches any run, ? matches one character, and brackets form a
  // class. In a class, ! or ^ negates, a-c is a range, a leading ] or trailing - is literal, and a
  // backslash escapes the next character, inside a class or out.
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"main", "main", true},      {"main", "main2", false},   {"main", "Main", false},
      {"main", "mai", false},      {"main", "", false},        {"main", " main", false},
      {"", "", true},              {"", "a", false},           {"*", "", true},
      {"*", "anything", true},     {"ma*", "main", true},      {"ma*", "ma", true},
      {"*in", "main", true},       {"*in", "mainx", false},    {"m?in", "main", true},
      {"m?in", "min", false},      {"a*b*c", "aXXbYYc", true}, {"a*b*c", "aXXbYY", false},
      {"a**b", "ab", true},        {"[mn]ain", "nain", true},  {"[mn]ain", "pain", false},
      {"[!m]ain", "main", false},  {"[^m]ain", "pain", true},  {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},     {"[]]", "]", true},         {"[!]]", "]", false},
      {"[a-]", "-", true},         {"\\*", "*", true},         {"\\*", "a", false},
      {"\\[x]", "[x]", true},      {"[\\]]", "]", true},
      {"https://*.murvane.com/*", "https://www.murvane.com/a", true},
      {"https://*.murvane.com/*", "https://murvane.com/a", false},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  // The last case puts many stars against a long run with no b and must still come out false.
  // text() must return the source pattern unchanged.
  for (const auto& c : cases) {
    const auto glob = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " against " << c.text;
    EXPECT_EQ(glob->text(), c.pattern);
  }
}

TEST(GlobPattern, RejectsMalformedPatterns) {
  // Unclosed brackets, a trailing backslash and a reversed range all fail to compile.
  for (const char* pattern : {"[main", "main\\", "[z-a]", "[", "[!", "[a\\"}) {
    EXPECT_FALSE(GlobPattern::compile(pattern).has_value()) << pattern;
  }
}

}  // namespace
}  // namespace murvane_desktop::config
