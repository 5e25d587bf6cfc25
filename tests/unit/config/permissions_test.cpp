/*
 * Checks the command permission table that build_application_context produces: which command keys
 * are granted, to which window, and to which page origins, and that check_command applies those
 * grants. Each fixture suite builds one ApplicationContext before its first test and frees it
 * after its last, so every test in the suite reads the same CommandAuthority. kGrantLines is the
 * expected table, and all_keys expands it in the same ascending order as the authority's allowed
 * entries, so tests can compare whole key lists and loop over every granted key. The plugin
 * manifests are checked for their sizes, default sets and allow/deny naming, and remote addresses
 * are tried against the notification command one at a time.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/context.h"
#include "config/permissions.h"
#include "config/settings.h"
#include "lib/url.h"

namespace plumora {
namespace {

// The grant table: key prefix and command names, in ascending key order.
const std::vector<std::pair<std::string, std::vector<std::string>>> kGrantLines = {
    {"plugin:app|",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "toolkit_version", "version"}},
    {"plugin:event|", {"emit", "emit_to", "listen", "unlisten"}},
    {"plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"plugin:menu|",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"plugin:notification|",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"plugin:path|",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"plugin:resources|", {"close"}},
    {"plugin:tray|",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"plugin:webview|",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"plugin:window|",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

// Joins each prefix to each of its names in table order, so "plugin:app|" and "name" give
// "plugin:app|name". The 108 keys come out already sorted because the table rows and the names
// within each row are listed in ascending order.
std::vector<std::string> all_keys() {
  std::vector<std::string> keys;
  for (const auto& [prefix, names] : kGrantLines) {
    for (const auto& name : names) keys.push_back(prefix + name);
  }
  return keys;
}

// rfind from position 0 can only match at the start, so this is a prefix test. The bare prefix
// "plugin:notification|" with no command also counts.
bool is_notification(const std::string& key) {
  return key.rfind("plugin:notification|", 0) == 0;
}

// Holds the context in a static pointer so it is built once per suite rather than once per test.
// CommandCheckTable inherits both the pointer and the setup.
class Grants : public ::testing::Test {
 protected:
  // A null argument is the only input the context is built from here, so every test sees the table
  // that build produces from it.
  static void SetUpTestSuite() {
    context = new ApplicationContext(build_application_context(nullptr));
  }
  static void TearDownTestSuite() { delete context; }
  const CommandAuthority& authority() const { return *context->command_authority; }

  static ApplicationContext* context;
};
ApplicationContext* Grants::context = nullptr;

// 108 keys give 140 grants because the 16 notification keys carry 3 grants each (48), and the
// other 92 keys carry 1 each.
TEST_F(Grants, TableHas108KeysAnd140GrantsInByteOrder) {
  const auto& allowed = authority().allowed;
  std::vector<std::string> keys;
  size_t grants = 0, single_local = 0, notification = 0;
  for (const auto& [key, list] : allowed) {
    keys.push_back(key);
    grants += list.size();
    for (const auto& grant : list) {
      // Every grant, local or remote, names exactly the "main" window, with no webview list and no
      // scope.
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_EQ(grant.windows[0].text(), "main");
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_EQ(grant.scope_id, std::nullopt);
    }
    // The local grant comes first, followed by the two remote patterns in REMOTE_PAGE_PATTERNS
    // order. A change to that order fails here even when the same grants are present.
    if (is_notification(key)) {
      ++notification;
      ASSERT_EQ(list.size(), 3u) << key;
      EXPECT_TRUE(std::holds_alternative<LocalOrigin>(list[0].origin));
      ASSERT_TRUE(std::holds_alternative<RemoteOrigin>(list[1].origin));
      ASSERT_TRUE(std::holds_alternative<RemoteOrigin>(list[2].origin));
      EXPECT_EQ(std::get<RemoteOrigin>(list[1].origin).pattern.text(), REMOTE_PAGE_PATTERNS[0]);
      EXPECT_EQ(std::get<RemoteOrigin>(list[2].origin).pattern.text(), REMOTE_PAGE_PATTERNS[1]);
    } else {
      ASSERT_EQ(list.size(), 1u) << key;
      EXPECT_TRUE(std::holds_alternative<LocalOrigin>(list[0].origin)) << key;
      ++single_local;
    }
  }
  // Comparing against all_keys checks content and order at once. is_sorted then guards against a
  // table that is itself out of order.
  EXPECT_EQ(keys, all_keys());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 108u);
  EXPECT_EQ(grants, 140u);
  EXPECT_EQ(single_local, 92u);
  EXPECT_EQ(notification, 16u);
  // Nothing is granted by deny or by scope, so the outcome of a check rests on the allowed entries
  // alone.
  EXPECT_TRUE(authority().denied.empty());
  EXPECT_TRUE(authority().command_scopes.empty());
  EXPECT_TRUE(authority().global_scopes.empty());
}

// The manifest map iterates by identifier, which is why "autostart" comes first and "window-state"
// comes last.
TEST_F(Grants, ManifestsHaveTheDesktopsCounts) {
  // permissions, default-set size
  const std::map<std::string, std::pair<size_t, size_t>> expected = {
      {"autostart", {6, 3}},     {"core", {0, 9}},           {"core:app", {32, 8}},
      {"core:event", {8, 4}},    {"core:image", {10, 5}},    {"core:menu", {44, 22}},
      {"core:path", {16, 8}},    {"core:resources", {2, 1}}, {"core:tray", {24, 12}},
      {"core:webview", {36, 4}}, {"core:window", {158, 28}}, {"deep-link", {8, 1}},
      {"dialog", {10, 3}},       {"notification", {32, 16}}, {"opener", {7, 3}},
      {"updater", {8, 4}},       {"window-state", {6, 3}},
  };
  const auto& manifests = authority().manifests;
  ASSERT_EQ(manifests.size(), 17u);
  EXPECT_EQ(manifests.begin()->first, "autostart");
  EXPECT_EQ(manifests.rbegin()->first, "window-state");
  size_t total = 0;
  for (const auto& [id, manifest] : manifests) {
    SCOPED_TRACE(id);
    // An identifier missing from the expected map fails at once, so a new manifest has to be added
    // to this table.
    ASSERT_EQ(expected.count(id), 1u);
    EXPECT_EQ(manifest.permissions.size(), expected.at(id).first);
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_EQ(manifest.default_set->permissions.size(), expected.at(id).second);
    total += manifest.permissions.size();
    for (const auto& entry : manifest.default_set->permissions) {
      // The "core" manifest has no permissions of its own. Its default set names the other core
      // manifests' default sets, so those entries are not looked up in its permissions.
      if (id != "core") {
        EXPECT_EQ(manifest.permissions.count(entry), 1u) << entry;
      }
    }
  }
  // The sum of the 17 first counts: 6+0+32+8+10+44+16+2+24+36+158+8+10+32+7+8+6 = 407.
  EXPECT_EQ(total, 407u);
  // The order here is the one the manifest stores, not alphabetical, and the comparison keeps that
  // order.
  EXPECT_EQ(manifests.at("core").default_set->permissions,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(manifests.at("window-state").default_set->permissions,
            (std::vector<std::string>{"allow-filename", "allow-restore-state",
                                      "allow-save-window-state"}));
}

// Every permission map key must equal the permission's own identifier, which the EXPECT below
// checks before any naming rule.
TEST_F(Grants, PermissionsComeInAllowDenyPairsWithTheKnownExceptions) {
  for (const auto& [id, manifest] : authority().manifests) {
    for (const auto& [name, permission] : manifest.permissions) {
      SCOPED_TRACE(id + " " + name);
      EXPECT_EQ(permission.identifier, name);
      // Dialog permissions with "-ask" or "-confirm" in their names all govern the single
      // "message" command, so their names cannot be derived from the command.
      if (id == "dialog" &&
          (name.find("-ask") != std::string::npos || name.find("-confirm") != std::string::npos)) {
        const bool allow = name.rfind("allow-", 0) == 0;
        EXPECT_EQ(allow ? permission.commands_allow : permission.commands_deny,
                  std::vector<std::string>{"message"});
        EXPECT_TRUE((allow ? permission.commands_deny : permission.commands_allow).empty());
        continue;
      }
      // This opener permission grants no command at all. It carries only the four URL scopes
      // checked after the loop.
      if (id == "opener" && name == "allow-default-urls") {
        EXPECT_TRUE(permission.commands_allow.empty());
        EXPECT_TRUE(permission.commands_deny.empty());
        EXPECT_EQ(permission.scope_allow.size(), 4u);
        continue;
      }
      const bool allow = name.rfind("allow-", 0) == 0;
      ASSERT_TRUE(allow || name.rfind("deny-", 0) == 0);
      const auto& commands = allow ? permission.commands_allow : permission.commands_deny;
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_TRUE((allow ? permission.commands_deny : permission.commands_allow).empty());
      // The name is rebuilt from the one command: "is_visible" becomes "allow-is-visible", and the
      // partner "deny-is-visible" must exist too. That partner rule is why core:window has an even
      // count, 158, which is 79 pairs.
      std::string expected_name = commands[0];
      std::replace(expected_name.begin(), expected_name.end(), '_', '-');
      EXPECT_EQ(name, (allow ? "allow-" : "deny-") + expected_name);
      const std::string partner = (allow ? "deny-" : "allow-") + expected_name;
      EXPECT_EQ(manifest.permissions.count(partner), 1u) << partner;
    }
  }
  EXPECT_EQ(authority().manifests.at("opener").permissions.at("allow-default-urls").scope_allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

// Runs without a fixture because build_command_authority is called directly on a list of page
// patterns.
TEST(GrantPatterns, APatternThatDoesNotCompileIsAnError) {
  auto built = build_command_authority({REMOTE_PAGE_PATTERNS[0], "https://*.exa mple.com/*"});
  ASSERT_FALSE(built.ok());
  // The error text has to name the bad host so the faulty pattern can be found.
  EXPECT_NE(built.error().text.find("exa mple.com"), std::string::npos);
  // A pattern with no scheme fails as well, whichever position it sits in.
  EXPECT_FALSE(build_command_authority({"/no-scheme/*", REMOTE_PAGE_PATTERNS[1]}).ok());
}

// ---- the command check on the built table ----

std::string host_of(std::string_view address) {
  // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that yields a
  // value. A failed parse returns an empty host.
  auto url = parse_url_text(address);
  EXPECT_TRUE(url.ok());
  return url.ok() ? url->host : std::string();
}

class CommandCheckTable : public Grants {
 protected:
  // The same window label is passed for both label arguments of check_command, so each case names
  // just one label.
  bool runs(const std::string& key, const char* window, const CallOrigin& origin) const {
    return check_command(authority(), key, window, window, origin).ok();
  }
  // Remote origins carry false where local carries true, together with the full address that the
  // patterns are matched against.
  static CallOrigin remote(std::string address) { return {false, std::move(address)}; }

  const CallOrigin local{true, ""};
  const std::string first{SERVICE_DOMAINS[0]};
  const std::string second{SERVICE_DOMAINS[1]};
  const std::string demo{DEMO_HOST};
  // The service's front-end host, served over https in a release build.
  const CallOrigin front_end = remote("https://" + host_of(FRONTEND_ORIGIN) + "/new-web/userlogin");
};

// From the front end, only the 16 notification keys run, even in "main". The local-only grants
// refuse the other 92.
TEST_F(CommandCheckTable, FrontEndInMainGetsTheNotificationCommandsOnly) {
  EXPECT_TRUE(runs("plugin:notification|notify", "main", front_end));
  for (const auto& key : all_keys()) {
    EXPECT_EQ(runs(key, "main", front_end), is_notification(key)) << key;
  }
  auto refused = check_command(authority(), "plugin:window|is_visible", "main", "main", front_end);
  ASSERT_FALSE(refused);
  // The exact refusal text is checked, including the command key it names.
  EXPECT_EQ(refused.error().text, "Command plugin:window|is_visible not allowed by ACL");
}

TEST_F(CommandCheckTable, RemotePagesByAddress) {
  struct Case {
    std::string address;
    bool runs;
  };
  const Case cases[] = {
      {"https://" + demo + "/", true},
      {"https://" + demo + "/new-web/welcome/page", true},
      {"http://" + demo + "/", false},
      {"https://a.b." + first + "/new-web/page?x=1&y=2#part", true},
      {"https://WWW." + first + "/", true},
      {"https://" + first + "/", false},
      {"http://www." + first + "/", false},
      {"https://www." + first + ":8443/", false},
      {"https://" + second + "/", false},
      {"https://www." + second + "/", false},
      {"https://www." + first + "." + second + "/", false},
      {"https://x" + first + "/", false},
      {"https://www." + first + "@evil.test/", false},
      {"https://evil.test\\@www." + first + "/", false},
      {"not an address", false},
  };
  // Only the notification command is used here because it is the only one with remote grants.
  for (const auto& c : cases) {
    EXPECT_EQ(runs("plugin:notification|notify", "main", remote(c.address)), c.runs) << c.address;
  }
  // Nothing at all from the second registrable domain.
  for (const auto& key : all_keys()) {
    EXPECT_FALSE(runs(key, "main", remote("https://www." + second + "/"))) << key;
  }
}

// Local pages in "main" match the single local grant that every key holds.
TEST_F(CommandCheckTable, LocalPagesInMainGetAll108Keys) {
  for (const auto& key : all_keys()) EXPECT_TRUE(runs(key, "main", local)) << key;
}

TEST_F(CommandCheckTable, OtherWindowsGetNothing) {
  EXPECT_FALSE(runs("plugin:window|title", "splash", local));
  // Labels match exactly: "Main" and "main2" fail, as does an empty label, from local and remote
  // pages alike.
  for (const char* window : {"splash", "update-progress", "Main", "main2", "settings", ""}) {
    for (const auto& key : all_keys()) {
      EXPECT_FALSE(runs(key, window, local)) << window << " " << key;
      EXPECT_FALSE(runs(key, window, front_end)) << window << " " << key;
    }
  }
}

TEST_F(CommandCheckTable, CommandsOutsideTheTableAreRefusedEverywhere) {
  // These include commands of plugins that have manifests but no grants, near-miss names
  // ("notify2" and an empty command), and a key without the "plugin:" prefix.
  const char* outside[] = {"plugin:opener|open_url",
                           "plugin:window|close",
                           "plugin:autostart|enable",
                           "plugin:deep-link|get_current",
                           "plugin:dialog|message",
                           "plugin:updater|check",
                           "plugin:window-state|save_window_state",
                           "plugin:webview|print",
                           "plugin:app|app_show",
                           "plugin:notification|",
                           "plugin:notification|notify2",
                           "notification|notify"};
  for (const char* key : outside) {
    for (const char* window : {"main", "splash", "update-progress"}) {
      EXPECT_FALSE(runs(key, window, local)) << key;
      EXPECT_FALSE(runs(key, window, front_end)) << key;
      EXPECT_FALSE(runs(key, window, remote("https://" + demo + "/"))) << key;
    }
  }
}

}  // namespace
}  // namespace plumora
