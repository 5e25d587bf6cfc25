// The page API scripts that the desktop injects into every page before its own scripts.
#pragma once

#include <string>
#include <vector>

namespace plumora {

// The framework's page API script and those of its components, in the order the context lists
// them: framework, autostart, deep-link, dialog, notification, opener, updater, window-state.
std::vector<std::string> page_api_scripts();

}  // namespace plumora
