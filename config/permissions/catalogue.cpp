/*
 * Builds the permission catalogue from constant tables. build_manifest turns each command row of a
 * namespace into an allow- and a deny- permission, adds that namespace's extra permissions, and
 * collects the ones marked default into its default set. build_catalogue first adds a core
 * manifest whose default set only refers to the default sets of nine core namespaces, then adds
 * one manifest for each namespace table. An identifier listed twice in a manifest, a namespace
 * listed twice, or running out of memory ends the process through fatal.
 */
#include "config/permissions/catalogue.h"

#include <array>
#include <span>

#include "core/log.h"

namespace murvane_desktop::config {
namespace {

// One command of a namespace and whether its allowing permission is in the default set.
struct CommandRow {
  // Written with underscores as the command is named; permission_identifier turns those into
  // hyphens only for the permission identifiers.
  std::string_view name;
  // Only the allow- permission of a row can join the default set; the deny- permission never does.
  bool in_default;
};

// Named constants make each table row read as default or not, instead of a bare true or false.
constexpr bool kDefault = true;
constexpr bool kNotDefault = false;

// A permission beyond the allow/deny pair of each command.
struct ExtraPermission {
  // Used as written, with no prefix added and no underscore conversion.
  std::string_view identifier;
  std::string_view allows;   // the one command it admits, or empty
  std::string_view denies;   // the one command it forbids, or empty
  // When set, scope_allowed becomes one {"url": pattern} object for each of the four
  // kDefaultUrlPatterns, in their order.
  bool default_url_scope;    // carries the default URL scope as its allowed scope
  bool in_default;
};

// The spans view constexpr arrays of static storage, so a table never outlives the rows it points
// at.
struct NamespaceTable {
  std::string_view identifier;
  std::span<const CommandRow> commands;
  std::span<const ExtraPermission> extras;
};

// Fifteen rows give thirty permissions; the default set gets the eight allow- identifiers from
// name through remove_listener, and the seven after them must be granted explicitly.
constexpr std::array kAppCommands{
    CommandRow{"name", kDefault},
    CommandRow{"version", kDefault},
    CommandRow{"identifier", kDefault},
    CommandRow{"framework_version", kDefault},
    CommandRow{"installer_kind", kDefault},
    CommandRow{"supports_multiple_windows", kDefault},
    CommandRow{"register_listener", kDefault},
    CommandRow{"remove_listener", kDefault},
    CommandRow{"app_hide", kNotDefault},
    CommandRow{"app_show", kNotDefault},
    CommandRow{"default_window_icon", kNotDefault},
    CommandRow{"fetch_data_store_identifiers", kNotDefault},
    CommandRow{"remove_data_store", kNotDefault},
    CommandRow{"set_app_theme", kNotDefault},
    CommandRow{"set_dock_visibility", kNotDefault},
};

// Each row is in the default set, so the default set holds all four allow- identifiers.
constexpr std::array kEventCommands{
    CommandRow{"listen", kDefault},
    CommandRow{"unlisten", kDefault},
    CommandRow{"emit", kDefault},
    CommandRow{"emit_to", kDefault},
};

// Every image command is in the default set.
constexpr std::array kImageCommands{
    CommandRow{"new", kDefault},
    CommandRow{"from_bytes", kDefault},
    CommandRow{"from_path", kDefault},
    CommandRow{"rgba", kDefault},
    CommandRow{"size", kDefault},
};

// Names such as new or set_icon also appear in other namespaces; that is allowed because each
// namespace gets its own manifest and duplicates are only checked within one manifest.
constexpr std::array kMenuCommands{
    CommandRow{"new", kDefault},
    CommandRow{"create_default", kDefault},
    CommandRow{"append", kDefault},
    CommandRow{"prepend", kDefault},
    CommandRow{"insert", kDefault},
    CommandRow{"remove", kDefault},
    CommandRow{"remove_at", kDefault},
    CommandRow{"items", kDefault},
    CommandRow{"get", kDefault},
    CommandRow{"popup", kDefault},
    CommandRow{"text", kDefault},
    CommandRow{"set_text", kDefault},
    CommandRow{"is_enabled", kDefault},
    CommandRow{"set_enabled", kDefault},
    CommandRow{"is_checked", kDefault},
    CommandRow{"set_checked", kDefault},
    CommandRow{"set_accelerator", kDefault},
    CommandRow{"set_icon", kDefault},
    CommandRow{"set_as_app_menu", kDefault},
    CommandRow{"set_as_window_menu", kDefault},
    CommandRow{"set_as_windows_menu_for_macos_app", kDefault},
    CommandRow{"set_as_help_menu_for_macos_app", kDefault},
};

// Every path command is in the default set.
constexpr std::array kPathCommands{
    CommandRow{"resolve_directory", kDefault},
    CommandRow{"resolve", kDefault},
    CommandRow{"normalize", kDefault},
    CommandRow{"join", kDefault},
    CommandRow{"dirname", kDefault},
    CommandRow{"extname", kDefault},
    CommandRow{"basename", kDefault},
    CommandRow{"is_absolute", kDefault},
};

// A single row, which still yields both allow-close and deny-close.
constexpr std::array kResourceCommands{
    CommandRow{"close", kDefault},
};

// Every tray command is in the default set.
constexpr std::array kTrayCommands{
    CommandRow{"new", kDefault},
    CommandRow{"get_by_id", kDefault},
    CommandRow{"remove_by_id", kDefault},
    CommandRow{"set_icon", kDefault},
    CommandRow{"set_menu", kDefault},
    CommandRow{"set_tooltip", kDefault},
    CommandRow{"set_title", kDefault},
    CommandRow{"set_visible", kDefault},
    CommandRow{"set_temp_dir_path", kDefault},
    CommandRow{"set_icon_as_template", kDefault},
    CommandRow{"set_icon_with_as_template", kDefault},
    CommandRow{"set_show_menu_on_left_click", kDefault},
};

// Only the four query-like rows are in the default set; creating, closing, resizing or reparenting
// webviews needs an explicit allow- permission.
constexpr std::array kWebviewCommands{
    CommandRow{"get_all_webviews", kDefault},
    CommandRow{"webview_position", kDefault},
    CommandRow{"webview_size", kDefault},
    CommandRow{"internal_toggle_devtools", kDefault},
    CommandRow{"create_webview", kNotDefault},
    CommandRow{"create_webview_window", kNotDefault},
    CommandRow{"webview_close", kNotDefault},
    CommandRow{"webview_show", kNotDefault},
    CommandRow{"webview_hide", kNotDefault},
    CommandRow{"set_webview_size", kNotDefault},
    CommandRow{"set_webview_position", kNotDefault},
    CommandRow{"set_webview_focus", kNotDefault},
    CommandRow{"set_webview_zoom", kNotDefault},
    CommandRow{"set_webview_background_color", kNotDefault},
    CommandRow{"set_webview_auto_resize", kNotDefault},
    CommandRow{"reparent", kNotDefault},
    CommandRow{"print", kNotDefault},
    CommandRow{"clear_all_browsing_data", kNotDefault},
};

// Row order sets the order of default-set members; the queries come first, then
// internal_toggle_maximize, and no command that changes a window is in the default set.
constexpr std::array kWindowCommands{
    // Read-only queries.
    CommandRow{"get_all_windows", kDefault},
    CommandRow{"scale_factor", kDefault},
    CommandRow{"inner_position", kDefault},
    CommandRow{"outer_position", kDefault},
    CommandRow{"inner_size", kDefault},
    CommandRow{"outer_size", kDefault},
    CommandRow{"is_fullscreen", kDefault},
    CommandRow{"is_minimized", kDefault},
    CommandRow{"is_maximized", kDefault},
    CommandRow{"is_focused", kDefault},
    CommandRow{"is_decorated", kDefault},
    CommandRow{"is_resizable", kDefault},
    CommandRow{"is_maximizable", kDefault},
    CommandRow{"is_minimizable", kDefault},
    CommandRow{"is_closable", kDefault},
    CommandRow{"is_visible", kDefault},
    CommandRow{"is_enabled", kDefault},
    CommandRow{"is_always_on_top", kDefault},
    CommandRow{"title", kDefault},
    CommandRow{"theme", kDefault},
    CommandRow{"current_monitor", kDefault},
    CommandRow{"primary_monitor", kDefault},
    CommandRow{"monitor_from_point", kDefault},
    CommandRow{"available_monitors", kDefault},
    CommandRow{"cursor_position", kDefault},
    CommandRow{"activity_name", kDefault},
    CommandRow{"scene_identifier", kDefault},
    // The title bar's double click.
    CommandRow{"internal_toggle_maximize", kDefault},
    // Commands that change a window.
    CommandRow{"create", kNotDefault},
    CommandRow{"close", kNotDefault},
    CommandRow{"destroy", kNotDefault},
    CommandRow{"show", kNotDefault},
    CommandRow{"hide", kNotDefault},
    CommandRow{"center", kNotDefault},
    CommandRow{"maximize", kNotDefault},
    CommandRow{"unmaximize", kNotDefault},
    CommandRow{"minimize", kNotDefault},
    CommandRow{"unminimize", kNotDefault},
    CommandRow{"toggle_maximize", kNotDefault},
    CommandRow{"request_user_attention", kNotDefault},
    CommandRow{"start_dragging", kNotDefault},
    CommandRow{"start_resize_dragging", kNotDefault},
    CommandRow{"set_size", kNotDefault},
    CommandRow{"set_min_size", kNotDefault},
    CommandRow{"set_max_size", kNotDefault},
    CommandRow{"set_size_constraints", kNotDefault},
    CommandRow{"set_position", kNotDefault},
    CommandRow{"set_focus", kNotDefault},
    CommandRow{"set_focusable", kNotDefault},
    CommandRow{"set_cursor_grab", kNotDefault},
    CommandRow{"set_cursor_visible", kNotDefault},
    CommandRow{"set_cursor_icon", kNotDefault},
    CommandRow{"set_cursor_position", kNotDefault},
    CommandRow{"set_ignore_cursor_events", kNotDefault},
    CommandRow{"set_decorations", kNotDefault},
    CommandRow{"set_shadow", kNotDefault},
    CommandRow{"set_title", kNotDefault},
    CommandRow{"set_title_bar_style", kNotDefault},
    CommandRow{"set_icon", kNotDefault},
    CommandRow{"set_theme", kNotDefault},
    CommandRow{"set_skip_taskbar", kNotDefault},
    CommandRow{"set_badge_count", kNotDefault},
    CommandRow{"set_badge_label", kNotDefault},
    CommandRow{"set_overlay_icon", kNotDefault},
    CommandRow{"set_progress_bar", kNotDefault},
    CommandRow{"set_resizable", kNotDefault},
    CommandRow{"set_maximizable", kNotDefault},
    CommandRow{"set_minimizable", kNotDefault},
    CommandRow{"set_closable", kNotDefault},
    CommandRow{"set_fullscreen", kNotDefault},
    CommandRow{"set_simple_fullscreen", kNotDefault},
    CommandRow{"set_always_on_top", kNotDefault},
    CommandRow{"set_always_on_bottom", kNotDefault},
    CommandRow{"set_visible_on_all_workspaces", kNotDefault},
    CommandRow{"set_content_protected", kNotDefault},
    CommandRow{"set_effects", kNotDefault},
    CommandRow{"set_enabled", kNotDefault},
    CommandRow{"set_background_color", kNotDefault},
};

// All three rows are default, so the default set holds allow-message, allow-open and allow-save,
// while the four extras are left out.
constexpr std::array kDialogCommands{
    CommandRow{"message", kDefault},
    CommandRow{"open", kDefault},
    CommandRow{"save", kDefault},
};

// Question and confirmation dialogs are message dialogs with other buttons.
constexpr std::array kDialogExtras{
    ExtraPermission{"allow-ask", "message", "", false, kNotDefault},
    ExtraPermission{"deny-ask", "", "message", false, kNotDefault},
    ExtraPermission{"allow-confirm", "message", "", false, kNotDefault},
    ExtraPermission{"deny-confirm", "", "message", false, kNotDefault},
};

// No row is default, so this namespace's default set is empty.
constexpr std::array kGlobalShortcutCommands{
    CommandRow{"register", kNotDefault},
    CommandRow{"register_all", kNotDefault},
    CommandRow{"unregister", kNotDefault},
    CommandRow{"unregister_all", kNotDefault},
    CommandRow{"is_registered", kNotDefault},
};

// open_path is left out of the default set; open_url and reveal_item_in_dir are in it.
constexpr std::array kOpenerCommands{
    CommandRow{"open_url", kDefault},
    CommandRow{"reveal_item_in_dir", kDefault},
    CommandRow{"open_path", kNotDefault},
};

// Neither allows nor denies a command, but carries the default URL scope and is in the default
// set, where it comes after allow-open-url and allow-reveal-item-in-dir.
constexpr std::array kOpenerExtras{
    ExtraPermission{"allow-default-urls", "", "", true, kDefault},
};

// Every updater command is in the default set.
constexpr std::array kUpdaterCommands{
    CommandRow{"check", kDefault},
    CommandRow{"download", kDefault},
    CommandRow{"install", kDefault},
    CommandRow{"download_and_install", kDefault},
};

// Every window-state command is in the default set.
constexpr std::array kWindowStateCommands{
    CommandRow{"filename", kDefault},
    CommandRow{"restore_state", kDefault},
    CommandRow{"save_window_state", kDefault},
};

// A zero-length array gives an empty span, so build_manifest's loop over extras does nothing for
// these tables.
constexpr std::array<ExtraPermission, 0> kNoExtras{};

// build_catalogue builds one manifest per row in this order; a namespace identifier listed twice
// here ends the process.
constexpr std::array kNamespaces{
    NamespaceTable{"core:app", kAppCommands, kNoExtras},
    NamespaceTable{"core:event", kEventCommands, kNoExtras},
    NamespaceTable{"core:image", kImageCommands, kNoExtras},
    NamespaceTable{"core:menu", kMenuCommands, kNoExtras},
    NamespaceTable{"core:path", kPathCommands, kNoExtras},
    NamespaceTable{"core:resources", kResourceCommands, kNoExtras},
    NamespaceTable{"core:tray", kTrayCommands, kNoExtras},
    NamespaceTable{"core:webview", kWebviewCommands, kNoExtras},
    NamespaceTable{"core:window", kWindowCommands, kNoExtras},
    NamespaceTable{"dialog", kDialogCommands, kDialogExtras},
    NamespaceTable{"global-shortcut", kGlobalShortcutCommands, kNoExtras},
    NamespaceTable{"opener", kOpenerCommands, kOpenerExtras},
    NamespaceTable{"updater", kUpdaterCommands, kNoExtras},
    NamespaceTable{"window-state", kWindowStateCommands, kNoExtras},
};

// The umbrella default set gathers these namespaces' default sets, in this order.
constexpr std::array<std::string_view, 9> kCoreDefaultMembers{
    "core:path", "core:event", "core:window", "core:webview", "core:app",
    "core:image", "core:resources", "core:menu", "core:tray",
};

// The addresses the URL-opening service may hand to the system by default.
constexpr std::array<std::string_view, 4> kDefaultUrlPatterns{
    "mailto:*", "tel:*", "http://*", "https://*",
};

// "allow-" or "deny-" and the command with its underscores written as hyphens.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  // For example, ("allow-", "set_webview_zoom") gives "allow-set-webview-zoom".
  std::string identifier(prefix);
  for (char c : command) identifier.push_back(c == '_' ? '-' : c);
  return identifier;
}

// Every default set uses kDefaultSetIdentifier with an empty description; its members stay in the
// order they were pushed.
PermissionSet default_set(std::vector<std::string> members) {
  return PermissionSet{std::string(kDefaultSetIdentifier), std::string(), std::move(members)};
}

// Copies the identifier as the map key before the permission is moved into the map, so the key is
// never read from a moved-from object. emplace returns false for an existing key and leaves the
// first entry in place; a table with both a command "ask" and the extra "allow-ask" would hit
// this.
void add_permission(PermissionManifest& manifest, CommandPermission permission) {
  std::string key = permission.identifier;
  const bool added = manifest.permissions.emplace(std::move(key), std::move(permission)).second;
  if (!added) fatal("permission catalogue: a permission is listed twice");
}

// For each row the allow- permission is added before the deny- one; extras follow all rows, and
// the default set is filled in that same order.
PermissionManifest build_manifest(const NamespaceTable& table) {
  PermissionManifest manifest;
  std::vector<std::string> members;
  for (const CommandRow& row : table.commands) {
    CommandPermission allow;
    allow.identifier = permission_identifier("allow-", row.name);
    allow.commands_allowed.emplace_back(row.name);
    // The identifier is pushed before allow is moved into the manifest, because it is read from
    // allow itself.
    if (row.in_default) members.push_back(allow.identifier);
    add_permission(manifest, std::move(allow));

    CommandPermission deny;
    deny.identifier = permission_identifier("deny-", row.name);
    deny.commands_denied.emplace_back(row.name);
    add_permission(manifest, std::move(deny));
  }
  for (const ExtraPermission& extra : table.extras) {
    CommandPermission permission;
    permission.identifier = std::string(extra.identifier);
    if (!extra.allows.empty()) permission.commands_allowed.emplace_back(extra.allows);
    if (!extra.denies.empty()) permission.commands_denied.emplace_back(extra.denies);
    // Each pattern becomes its own scope object, e.g. {"url": "mailto:*"}, in kDefaultUrlPatterns
    // order.
    if (extra.default_url_scope) {
      std::vector<nlohmann::json> scope;
      for (std::string_view pattern : kDefaultUrlPatterns) {
        scope.push_back(nlohmann::json::object({{"url", std::string(pattern)}}));
      }
      permission.scope_allowed = std::move(scope);
    }
    // Extras that are default follow the command permissions in the default set, e.g. the opener's
    // set ends with allow-default-urls.
    if (extra.in_default) members.push_back(permission.identifier);
    add_permission(manifest, std::move(permission));
  }
  manifest.default_set = default_set(std::move(members));
  return manifest;
}

// The core manifest holds no permissions of its own; each default-set member is a namespace,
// kReferenceSeparator and kDefaultSetIdentifier joined, e.g. for "core:path" first.
PermissionCatalogue build_catalogue() {
  PermissionCatalogue catalogue;

  PermissionManifest core;
  std::vector<std::string> members;
  for (std::string_view ns : kCoreDefaultMembers) {
    std::string member(ns);
    member.push_back(kReferenceSeparator);
    member.append(kDefaultSetIdentifier);
    members.push_back(std::move(member));
  }
  core.default_set = default_set(std::move(members));
  // Core is added before the tables, so a table using the same namespace identifier would be
  // reported as listed twice.
  catalogue.emplace(std::string(kCoreNamespace), std::move(core));

  for (const NamespaceTable& table : kNamespaces) {
    // Each manifest is built whole before emplace checks whether its namespace is already present.
    const bool added = catalogue.emplace(std::string(table.identifier), build_manifest(table)).second;
    if (!added) fatal("permission catalogue: a namespace is listed twice");
  }
  return catalogue;
}

}  // namespace

// Exceptions never leave this function; any exception from building ends the process through fatal
// with the out-of-memory message.
PermissionCatalogue build_permission_catalogue() {
  try {
    return build_catalogue();
  } catch (...) {
    // Only memory exhaustion can throw here.
    fatal("permission catalogue: out of memory");
  }
}

}  // namespace murvane_desktop::config
