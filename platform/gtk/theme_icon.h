// The program's icon in the user's icon theme, so that desktop entries can name it: PNG images
// of the built-in window icon under <data home>/icons/hicolor/<n>x<n>/apps/<name>.png.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/icon.h"

// As GTK declares it: the generated images include this header without GTK's.
typedef struct _GtkWindow GtkWindow;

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

// The icon at every size the build has, smallest first, for desktops that pick the size they
// show (a HiDPI panel, a dock): the given image, which stands for its own size, and the build's
// images of the other sizes. An image that does not decode is left out.
std::vector<RgbaImage> icon_at_every_size(const RgbaImage& icon);

// Gives the window the icon at every size the build has.
void set_window_icons(GtkWindow* window, const RgbaImage& icon);

}  // namespace plumora::gtk
