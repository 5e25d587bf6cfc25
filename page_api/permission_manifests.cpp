/*
 * Builds the permission manifest of each built-in component from a fixed command table, keyed by
 * the table's id. Each command gets an "allow-" and a "deny-" permission. The manifest's default
 * set names the allow permissions of the table's default commands. Two components then get extras:
 * the dialog gets ask and confirm aliases, and the opener gets a scope-only default. A separate
 * "core" manifest holds only a default set that points at the nine core parts' default sets.
 */
#include <string>
#include <string_view>
#include <vector>

#include "page_api/permission_manifests.h"

namespace plumora {

namespace {

using Names = std::vector<std::string_view>;

// One component's commands: every command gets an allow and a deny permission; the default set
// lists the allow permissions of `defaults`.
struct CommandTable {
  // The key under which the finished manifest is stored in the map that
  // builtin_permission_manifests returns.
  std::string_view id;
  Names defaults;  // commands whose allow permission is in the default set, in set order
  Names others;    // commands outside the default set
};

// Prefix plus the command with every underscore turned into a hyphen: "allow-" and "is_enabled"
// give "allow-is-enabled".
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// Only one list is filled, with the command spelled as given (underscores kept); only the
// identifier is rewritten with hyphens.
Permission command_permission(std::string_view prefix, std::string_view command, bool allow) {
  Permission p;
  p.identifier = permission_id(prefix, command);
  (allow ? p.commands_allow : p.commands_deny).emplace_back(command);
  return p;
}

// map emplace leaves an existing key untouched, so if an identifier repeats, the first permission
// stored under it stays.
void add_pair(PermissionManifest& m, std::string_view command) {
  for (bool allow : {true, false}) {
    Permission p = command_permission(allow ? "allow-" : "deny-", command, allow);
    m.permissions.emplace(p.identifier, p);
  }
}

// Default commands are added first, so the default set follows table order. For example,
// "deep-link" gets allow/deny pairs for get-current, is-registered, register and unregister, with
// only "allow-get-current" in its default set.
PermissionManifest manifest_of(const CommandTable& table) {
  PermissionManifest m;
  // The default set is always created here, even when the table has no defaults.
  // add_opener_default_urls dereferences it later without a check.
  m.default_set = PermissionSet{"default", "", {}};
  for (auto command : table.defaults) {
    add_pair(m, command);
    m.default_set->permissions.push_back(permission_id("allow-", command));
  }
  for (auto command : table.others) add_pair(m, command);
  return m;
}

// A function-local static: built once on first call (thread-safe initialisation in C++11), and the
// reference stays valid for the rest of the run.
const std::vector<CommandTable>& command_tables() {
  static const std::vector<CommandTable> tables = {
      {"autostart", {"enable", "disable", "is_enabled"}, {}},
      {"core:app",
       {"version", "name", "toolkit_version", "identifier", "bundle_type",
        "supports_multiple_windows", "register_listener", "remove_listener"},
       {"app_hide", "app_show", "default_window_icon", "list_data_stores", "locale",
        "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"core:menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"},
       {}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"},
       {}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_show"}},
      {"core:window",
       {"get_all_windows",    "scale_factor",
        "inner_position",     "outer_position",
        "inner_size",         "outer_size",
        "is_fullscreen",      "is_minimized",
        "is_maximized",       "is_focused",
        "is_decorated",       "is_resizable",
        "is_maximizable",     "is_minimizable",
        "is_closable",        "is_visible",
        "is_enabled",         "title",
        "current_monitor",    "primary_monitor",
        "monitor_from_point", "available_monitors",
        "cursor_position",    "theme",
        "is_always_on_top",   "activity_name",
        "scene_identifier",   "internal_toggle_maximize"},
       {"center",
        "close",
        "create",
        "destroy",
        "hide",
        "maximize",
        "minimize",
        "request_user_attention",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "toggle_maximize",
        "unmaximize",
        "unminimize",
        "set_parent"}},
      {"deep-link", {"get_current"}, {"is_registered", "register", "unregister"}},
      {"dialog", {"message", "open", "save"}, {}},
      {"notification",
       {"is_permission_granted", "request_permission", "notify", "register_action_types",
        "register_listener", "cancel", "get_pending", "remove_active", "get_active",
        "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
        "permission_state"},
       {}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}},
      {"window-state", {"filename", "restore_state", "save_window_state"}, {}},
  };
  return tables;
}

// The dialog's ask and confirm permissions both stand for its message command.
void add_dialog_aliases(PermissionManifest& m) {
  // Aliases are added as plain permissions only; neither the ask nor the confirm alias joins the
  // dialog's default set.
  for (std::string_view alias : {"ask", "confirm"}) {
    for (bool allow : {true, false}) {
      // Built for "message", so the command list names message while the identifier is renamed
      // below.
      Permission p = command_permission(allow ? "allow-" : "deny-", "message", allow);
      // Without this rename the alias would carry the id "allow-message", which manifest_of
      // already stored, and emplace would drop it.
      p.identifier = permission_id(allow ? "allow-" : "deny-", alias);
      m.permissions.emplace(p.identifier, p);
    }
  }
}

// Addresses the opener hands to the system by default: a scope, no command.
void add_opener_default_urls(PermissionManifest& m) {
  // A permission with a scope and no commands: both command lists stay empty.
  Permission p;
  p.identifier = "allow-default-urls";
  p.scope_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  m.permissions.emplace(p.identifier, p);
  // It lands after allow-open-url and allow-reveal-item-in-dir, which manifest_of already put in
  // the opener's default set.
  m.default_set->permissions.push_back(p.identifier);
}

}  // namespace

std::map<std::string, PermissionManifest> builtin_permission_manifests() {
  std::map<std::string, PermissionManifest> manifests;
  for (const auto& table : command_tables()) {
    manifests.emplace(std::string(table.id), manifest_of(table));
  }
  // at() throws std::out_of_range if the key is absent; both "dialog" and "opener" are ids in
  // command_tables.
  add_dialog_aliases(manifests.at("dialog"));
  add_opener_default_urls(manifests.at("opener"));

  // The core holds only a default set naming the defaults of its nine parts.
  PermissionManifest core;
  core.default_set =
      PermissionSet{"default",
                    "",
                    {"core:path:default", "core:event:default", "core:window:default",
                     "core:webview:default", "core:app:default", "core:image:default",
                     "core:resources:default", "core:menu:default", "core:tray:default"}};
  // No table has the id "core", so this insert always takes effect.
  manifests.emplace("core", std::move(core));
  return manifests;
}

}  // namespace plumora
