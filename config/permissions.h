// The command grants of the program's pages.
#pragma once

#include <array>
#include <string_view>

#include "config/settings.h"
#include "lib/result.h"
#include "page_api/command_authority.h"

namespace plumora {

// The manifests of the desktop's core commands and of its components, and the grants: "main" alone,
// its local pages the core defaults and the notification commands, its remote pages on the
// service's first registrable domain the notification commands. A pattern that does not compile is
// an error.
Result<CommandAuthority> build_command_authority(
    const std::array<std::string_view, 2>& remote_patterns = REMOTE_PAGE_PATTERNS);

}  // namespace plumora
