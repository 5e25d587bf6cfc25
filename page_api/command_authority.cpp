/*
 * Decides whether one page call may run a command. Grants are looked up by command key in a denied
 * table and an allowed table, and a grant applies when its origin accepts the call and one of its
 * web-view or window globs matches. A call passes only when no denied grant applies and some
 * allowed grant does.
 */
#include "page_api/command_authority.h"

namespace plumora {

namespace {

// "*" matches any run, "?" one character, over the whole text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one backtrack point: star remembers the last "*" and resume the text
  // position it took over from. On a mismatch the star absorbs one more character. For "a*b"
  // against "axb", "a" matches, "*" is recorded, "x" fails against "b", the star absorbs "x", and
  // then "b" matches.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

Result<LabelPattern> LabelPattern::parse(std::string_view glob) {
  LabelPattern pattern;
  pattern.text_ = std::string(glob);
  return pattern;
}

bool LabelPattern::matches(std::string_view label) const {
  return glob_match(text_, label);
}

namespace {

bool grant_applies(const CommandGrant& grant, std::string_view window_label,
                   std::string_view webview_label, const CallOrigin& origin) {
  bool origin_ok = std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, LocalOrigin>) {
          return origin.local;
        } else {
          return !origin.local && o.pattern.matches(origin.page_url);
        }
      },
      grant.origin);
  if (!origin_ok) return false;
  // Either list can satisfy the grant; a grant with both lists empty applies to no call.
  for (const auto& p : grant.webviews) {
    if (p.matches(webview_label)) return true;
  }
  for (const auto& p : grant.windows) {
    if (p.matches(window_label)) return true;
  }
  return false;
}

bool any_applies(const CommandGrantTable& table, std::string_view key,
                 std::string_view window_label, std::string_view webview_label,
                 const CallOrigin& origin) {
  auto it = table.find(std::string(key));
  if (it == table.end()) return false;
  for (const auto& grant : it->second) {
    if (grant_applies(grant, window_label, webview_label, origin)) return true;
  }
  return false;
}

}  // namespace

// A matching deny grant refuses even where an allow grant also matches. A key found in neither
// table is refused too, with the same text.
Status check_command(const CommandAuthority& authority, std::string_view key,
                     std::string_view window_label, std::string_view webview_label,
                     const CallOrigin& origin) {
  std::string refusal = "Command " + std::string(key) + " not allowed by ACL";
  if (any_applies(authority.denied, key, window_label, webview_label, origin))
    return failure(refusal);
  if (!any_applies(authority.allowed, key, window_label, webview_label, origin))
    return failure(refusal);
  return success();
}

}  // namespace plumora
