/*
 * Turns on the engine's spell checking for a web context once, in the desktop languages that have
 * a dictionary. Candidates come from the locale list, trimmed and deduplicated. The engine is
 * handed them and keeps those it can serve, and spell checking is enabled only if any remain.
 */
#include "platform/gtk/hosted_page/spell_checking.h"

#include <algorithm>
#include <string_view>

namespace plumora::gtk {

namespace {
// Set on the context by the first call, so later calls only report the languages in use.
constexpr const char* SPELLING_DONE_KEY = "plumora-spell-checking";

std::vector<std::string> languages_in_use(WebKitWebContext* context) {
  std::vector<std::string> out;
  if (!webkit_web_context_get_spell_checking_enabled(context)) return out;
  const gchar* const* in_use = webkit_web_context_get_spell_checking_languages(context);
  for (; in_use && *in_use; ++in_use) out.emplace_back(*in_use);
  return out;
}
}  // namespace

std::vector<std::string> spelling_language_candidates(const char* const* language_names) {
  std::vector<std::string> out;
  for (; language_names && *language_names; ++language_names) {
    std::string_view name = *language_names;
    // Example: "zh_CN.UTF-8", "zh_CN", "sr@latin" and "C" give "zh_CN" and "sr".
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> enable_spell_checking(WebKitWebContext* context,
                                               const char* const* language_names) {
  if (g_object_get_data(G_OBJECT(context), SPELLING_DONE_KEY)) return languages_in_use(context);
  // Marked before the candidates are checked, so a call with none still counts as done.
  g_object_set_data(G_OBJECT(context), SPELLING_DONE_KEY, GINT_TO_POINTER(1));

  std::vector<std::string> candidates = spelling_language_candidates(language_names);
  if (candidates.empty()) return {};
  std::vector<const gchar*> list;
  for (const auto& name : candidates) list.push_back(name.c_str());
  list.push_back(nullptr);
  // The engine keeps the languages it found a dictionary for and drops the rest.
  webkit_web_context_set_spell_checking_languages(context, list.data());
  const gchar* const* found = webkit_web_context_get_spell_checking_languages(context);
  const bool any = found && *found;
  webkit_web_context_set_spell_checking_enabled(context, any ? TRUE : FALSE);
  return languages_in_use(context);
}

}  // namespace plumora::gtk
