// The executable's own icon as the default window icon. Every failure means no icon; the reason
// is dropped on purpose.
#include "config/window_icon.h"

namespace plumora {

std::optional<RgbaImage> make_default_window_icon() {
  auto icon = icon::application_icon_pixels(icon::executable_module(), icon::system_icon_size());
  if (!icon) return std::nullopt;
  return std::move(icon).value();
}

}  // namespace plumora
