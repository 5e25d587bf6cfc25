// Spell checking of the text fields in the views that show the service, in the desktop's
// languages that have a dictionary installed (enchant, through the engine); none without one.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace plumora::gtk {

// The locale names to try, in order of preference, from the desktop's language list (as
// g_get_language_names gives it: "zh_CN.UTF-8", "zh_CN", ..., "C"): without their code set
// and modifier, each once, without "C" and "POSIX".
std::vector<std::string> spelling_language_candidates(const char* const* language_names);

// Turns spell checking on for every view of the context with the candidates that have a
// dictionary, or leaves it off when none has. Done once per context; later calls keep it.
// Gives the languages in use.
std::vector<std::string> enable_spell_checking(WebKitWebContext* context,
                                               const char* const* language_names);

}  // namespace plumora::gtk
