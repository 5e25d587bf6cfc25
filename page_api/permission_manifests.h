// The permission manifests of the desktop's core commands and of its components.
#pragma once

#include <map>
#include <string>

#include "page_api/command_authority.h"

namespace plumora {

// The component permission manifests that the desktop ships (platform data).
std::map<std::string, PermissionManifest> builtin_permission_manifests();

}  // namespace plumora
