// The program's default window icon, also the tray's icon.
#pragma once

#include <optional>

#include "lib/icon.h"

namespace plumora {

// The executable's own icon at the system's icon size (lib/icon.h); nothing when it cannot be
// made, and the caller goes on without one.
std::optional<RgbaImage> make_default_window_icon();

}  // namespace plumora
