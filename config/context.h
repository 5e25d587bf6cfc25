// Builds everything the desktop takes once at start-up (platform/context.h).
#pragma once

#include <memory>

#include "platform/context.h"

namespace plumora {

// Runs on the context thread. Throws when a built-in pattern or the version text does not
// parse; start-up turns that into exit code 101.
ApplicationContext build_application_context(std::shared_ptr<const AssetProvider> store);

}  // namespace plumora
