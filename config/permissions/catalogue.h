// The framework's command permission catalogue: for every command namespace, which permissions
// exist, what each admits or forbids, and which form the namespace's default set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace murvane_desktop::config {

// The umbrella namespace; the built-in namespaces are named under it ("core:window").
inline constexpr std::string_view kCoreNamespace = "core";
// The identifier of every namespace's default set.
inline constexpr std::string_view kDefaultSetIdentifier = "default";
// Joins a namespace and a set or permission into a qualified reference ("core:window:default").
inline constexpr char kReferenceSeparator = ':';

enum class TargetPlatform { Windows, Linux, MacOs, Android, Ios };

struct CommandPermission {
  std::string identifier;  // equal to its key in PermissionManifest::permissions
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::json>> scope_allowed;
  std::optional<std::vector<nlohmann::json>> scope_denied;
  std::optional<std::string> description;
  std::optional<std::vector<TargetPlatform>> platforms;
  std::optional<std::uint32_t> version;  // positive when present
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Each member names a permission or a set: by its bare identifier within the same
  // namespace, or qualified by another namespace ("core:path:default").
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, CommandPermission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> named_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Namespace identifier to manifest, in byte order of the identifiers.
using PermissionCatalogue = std::map<std::string, PermissionManifest, std::less<>>;

// Builds the catalogue from the compiled-in tables: 15 namespaces, 181 commands,
// 367 permissions. Running out of memory ends the process; nothing else can fail.
[[nodiscard]] PermissionCatalogue build_permission_catalogue();

}  // namespace murvane_desktop::config
