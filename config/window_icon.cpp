// The executable's own icon as the default window icon: loaded at the system's icon size and
// turned into RGBA pixels. Every failure means no icon; the reason is dropped on purpose.
#include "config/window_icon.h"

#include <algorithm>
#include <string>

namespace plumora {

namespace {

constexpr int FALLBACK_ICON_SIZE = 32;
constexpr const char* MONOCHROME_REFUSAL = "monochrome icons are not supported";

Result<std::vector<uint8_t>> read_pixels(const icon::Bitmap& bitmap, uint32_t width,
                                         uint32_t height) {
  auto read = icon::read_bitmap(bitmap, width, height);
  if (read.lines_copied != height)
    return make_error("GetDIBits copied " + std::to_string(read.lines_copied) + " of " +
                      std::to_string(height) + " scan lines");
  return std::move(read.pixels);
}

Result<RgbaImage> load_window_icon(const icon::Module* module, icon::IconSize system_size) {
  int width = system_size.width < 1 ? FALLBACK_ICON_SIZE : system_size.width;
  int height = system_size.height < 1 ? FALLBACK_ICON_SIZE : system_size.height;
  if (!module) return make_error("no module");
  auto loaded = icon::load_icon(*module, icon::APPLICATION_ICON_GROUP, width, height);
  if (!loaded) return loaded.error();
  auto info = icon::icon_info(*loaded);
  if (!info) return info.error();
  if (!info->color) return make_error(MONOCHROME_REFUSAL);

  auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  auto pixels = read_pixels(*info->color, w, h);
  if (!pixels) return pixels.error();
  std::vector<uint8_t>& rgba = *pixels;
  bool no_alpha = true;
  for (size_t i = 3; i < rgba.size(); i += 4) no_alpha = no_alpha && rgba[i] == 0;
  if (no_alpha) {
    // An image without alpha takes its transparency from the mask: black shows, white hides.
    auto mask = read_pixels(*info->mask, w, h);
    if (!mask) return mask.error();
    size_t count = std::min(rgba.size(), mask->size()) / 4;
    for (size_t i = 0; i < count; ++i) rgba[i * 4 + 3] = (*mask)[i * 4] == 0 ? 255 : 0;
  }
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  return RgbaImage{w, h, std::move(rgba)};
}

}  // namespace

std::optional<RgbaImage> make_window_icon(const icon::Module* module, icon::IconSize system_size) {
  auto icon = load_window_icon(module, system_size);
  if (!icon) return std::nullopt;
  return std::move(icon).value();
}

std::optional<RgbaImage> make_default_window_icon() {
  return make_window_icon(icon::executable_module(), icon::system_icon_size());
}

}  // namespace plumora
