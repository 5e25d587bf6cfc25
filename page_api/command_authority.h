// The permission tables that decide which desktop commands a page may call, and the check
// that every page call goes through.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "lib/url_pattern.h"

namespace plumora {

// A glob over a whole window or web-view label ("*" any run, "?" one character).
class LabelPattern {
 public:
  static Result<LabelPattern> parse(std::string_view glob);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct LocalOrigin {};
struct RemoteOrigin {
  UrlPattern pattern;
};
using GrantOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
  GrantOrigin origin;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<uint64_t> scope_id;
};

// Sorted by the bytes of the key ("plugin:notification|notify").
using CommandGrantTable = std::map<std::string, std::vector<CommandGrant>>;

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::vector<std::string> scope_allow;
  std::vector<std::string> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
};

struct CommandAuthority {
  std::map<std::string, PermissionManifest> manifests;
  CommandGrantTable allowed;
  CommandGrantTable denied;
  std::map<uint64_t, std::vector<std::string>> command_scopes;
  std::map<std::string, std::vector<std::string>> global_scopes;
};

// Where a call comes from: the application's own local origin, or a remote page's address.
struct CallOrigin {
  bool local = false;
  std::string page_url;  // full address, for remote calls
};

// Runs the command authority's rule for one call. On refusal the error text is
// "Command {key} not allowed by ACL".
Status check_command(const CommandAuthority& authority, std::string_view key,
                     std::string_view window_label, std::string_view webview_label,
                     const CallOrigin& origin);

}  // namespace plumora
