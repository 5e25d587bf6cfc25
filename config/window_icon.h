// The program's default window icon, also the tray's icon.
#pragma once

#include <optional>

#include "platform/context.h"

namespace plumora {

// Nothing when the icon cannot be made; the caller goes on without one.
std::optional<RgbaImage> make_default_window_icon();

}  // namespace plumora
