// The page API scripts that the desktop injects into every page before its own scripts.
#pragma once

#include <string>
#include <vector>

namespace plumora {

// The desktop's core page API script and those of its components, in the order the context
// lists them: core, autostart, deep-link, dialog, notification, opener, updater, window-state.
std::vector<std::string> page_api_scripts();

}  // namespace plumora
