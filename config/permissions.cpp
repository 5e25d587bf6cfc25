/*
 * Turns the program's fixed capabilities into a CommandAuthority. Each permission set name is
 * resolved through the built-in manifests into "plugin:<part>|<command>" keys. Each key then gets
 * grants for the "main" window: one LocalOrigin grant for a local capability, or one RemoteOrigin
 * grant per pattern for a remote one. resolve_set follows sets that name other manifests' sets,
 * appending everything to one key list. An unknown set, an unknown permission or a pattern that
 * fails to parse ends the build with that error.
 */
#include "config/permissions.h"

#include <string>
#include <vector>

#include "platform/context.h"

namespace plumora {

namespace {

constexpr std::string_view MAIN_WINDOW = "main";

// The program's grants, as the command authority's capability descriptions: permission sets granted
// to the pages of a window, local or matching remote patterns.
struct Capability {
  std::vector<std::string_view> remote_patterns;  // empty: local pages
  std::vector<std::string_view> permission_sets;
};

std::vector<Capability> capabilities(const std::array<std::string_view, 2>& remote_patterns) {
  // Both remote patterns share one capability, so each of its keys gets two remote grants.
  return {
      {{}, {"core:default", "notification:default"}},
      {{remote_patterns[0], remote_patterns[1]}, {"notification:default"}},
  };
}

// "core:window" -> "window": the key names core parts without "core".
std::string key_part(std::string_view manifest_id) {
  constexpr std::string_view core = "core:";
  // substr clamps, so a name shorter than the prefix is compared safely; one without it, such as
  // "notification", passes through unchanged.
  if (manifest_id.substr(0, core.size()) == core) manifest_id.remove_prefix(core.size());
  return std::string(manifest_id);
}

// A permission set name: "component:set", where "component" may itself hold a ":".
Status resolve_set(const std::map<std::string, PermissionManifest>& manifests,
                   std::string_view set_name, std::vector<std::string>& keys) {
  // The last colon splits: "core:window:default" gives manifest "core:window" and set "default".
  size_t colon = set_name.rfind(':');
  if (colon == std::string_view::npos)
    return failure("bad permission set " + std::string(set_name));
  std::string manifest_id(set_name.substr(0, colon));
  auto it = manifests.find(manifest_id);
  // Only a manifest's default set can be named; any other set name is unknown.
  if (it == manifests.end() || !it->second.default_set || set_name.substr(colon + 1) != "default")
    return failure("unknown permission set " + std::string(set_name));
  for (const auto& entry : it->second.default_set->permissions) {
    // An entry with a ":" names another manifest's set ("core:window:default").
    if (entry.find(':') != std::string::npos) {
      // The nested set's keys are appended in place, before this set's later entries.
      if (auto status = resolve_set(manifests, entry, keys); !status.ok()) return status;
      continue;
    }
    auto perm = it->second.permissions.find(entry);
    if (perm == it->second.permissions.end())
      return failure("unknown permission " + manifest_id + ":" + entry);
    for (const auto& command : perm->second.commands_allow)
      keys.push_back("plugin:" + key_part(manifest_id) + "|" + command);
  }
  return success();
}

}  // namespace

Result<CommandAuthority> build_command_authority(
    const std::array<std::string_view, 2>& remote_patterns) {
  CommandAuthority authority;
  authority.manifests = builtin_permission_manifests();

  auto window = LabelPattern::parse(MAIN_WINDOW);
  if (!window) return std::move(window).take_error();

  for (const auto& capability : capabilities(remote_patterns)) {
    // A fresh list per capability; a command reached through two sets appears twice and is granted
    // twice.
    std::vector<std::string> keys;
    for (auto set : capability.permission_sets) {
      if (auto status = resolve_set(authority.manifests, set, keys); !status.ok())
        return std::move(status).take_error();
    }
    for (const auto& key : keys) {
      // operator[] creates the list on first use, so grants from both capabilities gather under a
      // shared key, for example one local and two remote grants for a notification command.
      auto& grants = authority.allowed[key];
      if (capability.remote_patterns.empty()) {
        grants.push_back(CommandGrant{LocalOrigin{}, {*window}, {}, std::nullopt});
        continue;
      }
      for (auto text : capability.remote_patterns) {
        auto pattern = UrlPattern::parse(text);
        // Returns at once; no partly built authority leaves this function.
        if (!pattern) return std::move(pattern).take_error();
        grants.push_back(
            CommandGrant{RemoteOrigin{std::move(pattern).value()}, {*window}, {}, std::nullopt});
      }
    }
  }
  return authority;
}

}  // namespace plumora
