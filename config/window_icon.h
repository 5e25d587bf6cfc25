// The program's default window icon, also the tray's icon.
#pragma once

#include <optional>

#include "lib/icon.h"
#include "platform/context.h"

namespace plumora {

// Nothing when the icon cannot be made; the caller goes on without one.
std::optional<RgbaImage> make_default_window_icon();

// The same from a given module and system icon size; nothing without a module.
std::optional<RgbaImage> make_window_icon(const icon::Module* module, icon::IconSize system_size);

}  // namespace plumora
