// The installer-mode update, around the desktop's updater component.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/application.h"

namespace plumora {

// Replaces the component's manifest address when set and not empty.
constexpr std::string_view UPDATE_ENDPOINT_ENV = "PLUMORA_UPDATE_ENDPOINT";
// Exactly "1": install an offered update without asking.
constexpr std::string_view AUTO_INSTALL_ENV = "PLUMORA_AUTO_INSTALL";

// The error that comes back is from before any update was offered (address, set-up, check);
// later failures are reported here with a console line and the failure message.
Status run_installer_update(const ApplicationHandle& app, bool silent);

// Whether the running version is below the manifest's "min_version" (both trimmed and freed of
// leading "v"); false when either does not parse.
bool installer_update_forced(const std::string& running_version,
                             const std::optional<std::string>& minimum);

}  // namespace plumora
