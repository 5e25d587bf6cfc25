#include "config/window_icon.h"

namespace plumora {

std::optional<RgbaImage> make_default_window_icon() {
  return std::nullopt;
}

}  // namespace plumora
