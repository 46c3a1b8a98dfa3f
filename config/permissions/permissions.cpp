/*
 * Turns written grants into the lookup tables that page-to-host calls are checked against, and
 * performs that check. For each Capability, resolve lets a Resolver expand the references
 * depth-first through the catalogue into the permissions they reach, compiles the grant's label
 * and address patterns, and writes each reached permission's commands and scopes into one shared
 * WebContentPermissions. check_command_permission reads only that result: the denied map first,
 * then the allowed entries filtered by page origin and labels. Scope ids count from 1 across all
 * grants of one call.
 */
#include "config/permissions/permissions.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/log.h"

namespace murvane_desktop::config {

std::string full_command_name(std::string_view ns, std::string_view command) {
  std::string name;
  name.reserve(ns.size() + 1 + command.size());
  name.append(ns);
  name.push_back(kCommandSeparator);
  name.append(command);
  return name;
}

// Gives "core:default", which Resolver::follow splits into namespace "core" and name "default".
Capability web_content_capability() {
  Capability capability;
  std::string umbrella(kCoreNamespace);
  umbrella.push_back(kReferenceSeparator);
  umbrella.append(kDefaultSetIdentifier);
  capability.permissions.push_back(std::move(umbrella));
  capability.windows.emplace_back(kMainWindowLabel);
  capability.local = true;
  return capability;
}

namespace {

// A permission reached from a grant, with the namespace it belongs to.
struct Reached {
  std::string_view ns;
  const CommandPermission* permission;
};

class Resolver {
 public:
  explicit Resolver(const PermissionCatalogue& catalogue) : catalogue_(catalogue) {}

  // Follows one member: `reference` is qualified ("ns:name") or, when `within` is not empty,
  // may be a bare name of that namespace.
  Status follow(std::string_view reference, std::string_view within,
                std::vector<Reached>& reached) {
    std::string_view ns = within;
    std::string_view name = reference;
    // Splitting at the last separator reads "core:window:default" as namespace "core:window" and
    // name "default"; a bare name takes `within`, and with `within` empty it fails below.
    if (const auto cut = reference.rfind(kReferenceSeparator); cut != std::string_view::npos) {
      ns = reference.substr(0, cut);
      name = reference.substr(cut + 1);
    }
    if (ns.empty() || name.empty()) {
      return fail("permission reference \"" + std::string(reference) + "\" names no namespace");
    }
    const auto manifest = catalogue_.find(ns);
    if (manifest == catalogue_.end()) {
      return fail("permission reference \"" + std::string(reference) +
                  "\" names an unknown namespace");
    }
    const PermissionSet* set = nullptr;
    // Sets are looked up before permissions, so a set hides a permission of the same name;
    // "default" means the default set only when the manifest has one, otherwise it falls through
    // to named sets and permissions.
    if (name == kDefaultSetIdentifier && manifest->second.default_set) {
      set = &*manifest->second.default_set;
    } else if (const auto named = manifest->second.named_sets.find(name);
               named != manifest->second.named_sets.end()) {
      set = &named->second;
    }
    if (set != nullptr) {
      // The key is erased once the members are followed, so only a set on the current expansion
      // path counts as containing itself; a set reached through two different sets is expanded
      // twice.
      std::string key = full_command_name(manifest->first, name);
      if (!open_sets_.insert(key).second) {
        return fail("permission set \"" + std::string(reference) + "\" contains itself");
      }
      for (const std::string& member : set->members) {
        // Members are read in the set's namespace, so a bare member names something beside the
        // set.
        if (auto followed = follow(member, manifest->first, reached); !followed) {
          return followed;
        }
      }
      open_sets_.erase(key);
      return {};
    }
    const auto permission = manifest->second.permissions.find(name);
    if (permission == manifest->second.permissions.end()) {
      return fail("permission reference \"" + std::string(reference) +
                  "\" names no permission or set");
    }
    reached.push_back(Reached{manifest->first, &permission->second});
    return {};
  }

 private:
  const PermissionCatalogue& catalogue_;
  std::set<std::string, std::less<>> open_sets_;  // sets being expanded, to catch cycles
};

Result<std::vector<GlobPattern>> compile_all(const std::vector<std::string>& patterns) {
  std::vector<GlobPattern> compiled;
  compiled.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    auto glob = GlobPattern::compile(pattern);
    if (!glob) return std::unexpected(std::move(glob.error()));
    compiled.push_back(std::move(*glob));
  }
  return compiled;
}

void append_scope(ResolvedScope& scope, const CommandPermission& permission) {
  if (permission.scope_allowed) {
    scope.allow.insert(scope.allow.end(), permission.scope_allowed->begin(),
                       permission.scope_allowed->end());
  }
  if (permission.scope_denied) {
    scope.deny.insert(scope.deny.end(), permission.scope_denied->begin(),
                      permission.scope_denied->end());
  }
}

bool has_scope(const CommandPermission& permission) {
  return permission.scope_allowed.has_value() || permission.scope_denied.has_value();
}

Result<WebContentPermissions> resolve(const PermissionCatalogue& catalogue,
                                      const std::vector<Capability>& capabilities) {
  WebContentPermissions result;
  ScopeId next_scope = 1;
  std::set<const CommandPermission*> namespace_scoped;  // each lends its scope once
  for (const Capability& capability : capabilities) {
    // 1. The permissions the grant reaches, sets replaced by their members.
    std::vector<Reached> reached;
    Resolver resolver(catalogue);
    for (const std::string& reference : capability.permissions) {
      if (auto followed = resolver.follow(reference, {}, reached); !followed) {
        return std::unexpected(std::move(followed.error()));
      }
    }

    // 2. The labels and pages the grant holds for.
    auto windows = compile_all(capability.windows);
    if (!windows) return std::unexpected(std::move(windows.error()));
    auto webviews = compile_all(capability.webviews);
    if (!webviews) return std::unexpected(std::move(webviews.error()));
    std::vector<ExecutionContext> contexts;
    // A remote grant with no remote_urls yields no contexts; its commands then get keys with empty
    // entry lists, which check_command_permission refuses.
    if (capability.local) {
      contexts.emplace_back(LocalContext{});
    } else {
      auto urls = compile_all(capability.remote_urls);
      if (!urls) return std::unexpected(std::move(urls.error()));
      for (GlobPattern& url : *urls) contexts.emplace_back(RemoteContext{std::move(url)});
    }

    // 3. One entry per command and context for this grant; the scopes of every permission
    //    that admits the command are merged into that entry's scope. A permission that names
    //    no command lends its scope to its whole namespace.
    std::map<std::string, ResolvedScope, std::less<>> scopes;  // by command, this grant
    std::set<std::string, std::less<>> allowed;
    std::set<std::string, std::less<>> denied;
    std::set<const CommandPermission*> seen;  // a permission reached twice counts once
    for (const Reached& r : reached) {
      // seen is per grant, so a permission reached in two grants adds entries in both.
      if (!seen.insert(r.permission).second) continue;
      const CommandPermission& p = *r.permission;
      for (const std::string& command : p.commands_allowed) {
        std::string name = full_command_name(r.ns, command);
        // Only permissions carrying a scope create a slot here; a command admitted only by
        // scopeless permissions gets no ScopeId.
        if (has_scope(p)) append_scope(scopes[name], p);
        allowed.insert(std::move(name));
      }
      for (const std::string& command : p.commands_denied) {
        denied.insert(full_command_name(r.ns, command));
      }
      // namespace_scoped is tested last so a permission is recorded only once it qualifies, and it
      // spans all grants, so a namespace-wide scope is added once however many grants reach it.
      if (p.commands_allowed.empty() && p.commands_denied.empty() && has_scope(p) &&
          namespace_scoped.insert(&p).second) {
        append_scope(result.global_scopes[std::string(r.ns)], p);
      }
    }
    //    Every entry holds compiled patterns of its own.
    const auto add_entries = [&](ResolvedCommands& map, const std::string& name,
                                 std::optional<ScopeId> scope) {
      auto& entries = map[name];
      for (const ExecutionContext& context : contexts) {
        entries.push_back(ResolvedEntry{*windows, *webviews, context, scope});
      }
    };
    // allowed is ordered, so ids follow the byte order of names: scoped "a|x" and "a|y" get 1 and
    // 2 if they are the first grant's only scoped commands, and the next grant starts at 3.
    for (const std::string& name : allowed) {
      std::optional<ScopeId> scope;
      if (const auto s = scopes.find(name); s != scopes.end()) {
        scope = next_scope++;
        result.command_scopes.emplace(*scope, std::move(s->second));
      }
      add_entries(result.allowed_commands, name, scope);
    }
    // Denied entries carry no scope; the check refuses on the key alone.
    for (const std::string& name : denied) add_entries(result.denied_commands, name, {});
  }
  return result;
}

bool context_matches(const ExecutionContext& context, const PageOrigin& origin) {
  // A local entry matches only local pages; a remote entry needs a remote page whose whole address
  // matches its pattern.
  if (std::holds_alternative<LocalContext>(context)) {
    return origin.kind == PageOrigin::Kind::Local;
  }
  return origin.kind == PageOrigin::Kind::Remote &&
         std::get<RemoteContext>(context).url.matches(origin.address);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const GlobPattern& p) { return p.matches(label); });
}

}  // namespace

Result<WebContentPermissions> resolve_capabilities(const PermissionCatalogue& catalogue,
                                                   const std::vector<Capability>& capabilities) {
  // Bad references come back from resolve as errors; any exception thrown on the way, such as
  // std::bad_alloc, is passed to fatal.
  try {
    return resolve(catalogue, capabilities);
  } catch (...) {
    fatal("web-content permissions: out of memory");
  }
}

WebContentPermissions build_web_content_permissions(const PermissionCatalogue& catalogue) {
  auto resolved = resolve_capabilities(catalogue, {web_content_capability()});
  if (!resolved) fatal("web-content permissions: " + resolved.error().message);
  return std::move(*resolved);
}

// The returned pointers point into permissions and stay valid while it is alive and unchanged.
std::vector<const ResolvedEntry*> check_command_permission(
    const WebContentPermissions& permissions, std::string_view command,
    std::string_view window_label, std::string_view webview_label, const PageOrigin& origin) {
  std::vector<const ResolvedEntry*> applying;
  try {
    // 1. Denied outright.
    if (permissions.denied_commands.contains(command)) return applying;
    // 2. Not granted at all.
    const auto granted = permissions.allowed_commands.find(command);
    if (granted == permissions.allowed_commands.end()) return applying;
    // 3. The grants that hold for this page in this window or web view.
    for (const ResolvedEntry& entry : granted->second) {
      if (!context_matches(entry.context, origin)) continue;
      // An entry with no web-view patterns can apply only through its window patterns, since an
      // empty list matches nothing.
      if (any_matches(entry.windows, window_label) ||
          any_matches(entry.webviews, webview_label)) {
        applying.push_back(&entry);
      }
    }
  } catch (...) {
    fatal("web-content permissions: out of memory");
  }
  return applying;
}

}  // namespace murvane_desktop::config
