// The command grants of the program's pages.
#pragma once

#include "platform/command_authority.h"
#include "platform/result.h"

namespace plumora {

// The manifests of the framework and its components, and the grants: "main" alone, its local
// pages the core defaults and the notification commands, its remote pages on the service's
// first registrable domain the notification commands.
Result<CommandAuthority> build_command_authority();

}  // namespace plumora
