// The program's icon in the user's icon theme, so that desktop entries can name it: PNG images
// of the built-in window icon under <data home>/icons/hicolor/<n>x<n>/apps/<name>.png.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "lib/result.h"

namespace plumora::gtk {

struct ThemeIconImage {
  int size = 0;  // width and height in pixels
  std::span<const uint8_t> png;
};

// The build's images of the window icon, one per size it has, smallest first (generated from
// tools/window_icon/plumora.ico).
std::span<const ThemeIconImage> theme_icon_images();

std::filesystem::path theme_icon_path(const std::filesystem::path& data_home, std::string_view name,
                                      int size);

// Writes each image whose file does not already hold exactly its bytes; a start that finds them
// in place writes nothing. Every image is tried; the first failure is returned.
Status install_theme_icon(const std::filesystem::path& data_home, std::string_view name,
                          std::span<const ThemeIconImage> images);

}  // namespace plumora::gtk
