// Icons as the executable carries them: ICO icon groups embedded at build time, loaded at a
// size into a colour bitmap and a mask, read back as 32-bit pixels and turned into RGBA images.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "lib/result.h"

namespace plumora {

// Top-down rows, 4 bytes a pixel: red, green, blue, alpha.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

}  // namespace plumora

namespace plumora::icon {

// The icon group that is the program's own icon.
constexpr uint16_t APPLICATION_ICON_GROUP = 32512;

// A module's resources: icon-group id -> the bytes of an ICO file.
struct Module {
  std::map<uint16_t, std::span<const uint8_t>> icon_groups;
};

// The running executable's module, with the icon groups embedded in it at build time. Defined
// by the build's generated resource source; nothing when the build embeds none.
const Module* executable_module();

// The size the desktop asks icons for, in pixels.
struct IconSize {
  int width = 0;
  int height = 0;
};
IconSize system_icon_size();

// A bitmap as the graphics system keeps it: top-down rows of 32-bit pixels (blue, green, red,
// reserved/alpha). A mask is black (0) or white (255) per pixel.
struct Bitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;
};

// A monochrome icon has no colour bitmap; its mask then holds the AND mask over the XOR image
// (twice the icon's height).
struct Icon {
  std::optional<Bitmap> color;
  Bitmap mask;
};

// Picks the group's image of that size (the deepest colour first), or scales the nearest one.
// PNG-compressed images are not read.
Result<Icon> load_icon(const Module& module, uint16_t group, int width, int height);
Result<Icon> load_icon_from_ico(std::span<const uint8_t> ico, int width, int height);

struct IconInfo {
  const Bitmap* color = nullptr;  // null for a monochrome icon
  const Bitmap* mask = nullptr;
};
Result<IconInfo> icon_info(const Icon& icon);

// Copies scan lines 0 to height - 1 of the bitmap into width x height top-down 32-bit pixels.
// lines_copied is less than height when the bitmap has fewer lines.
struct BitmapRead {
  std::vector<uint8_t> pixels;
  uint32_t lines_copied = 0;
};
BitmapRead read_bitmap(const Bitmap& bitmap, uint32_t width, uint32_t height);

// The module's application icon as RGBA pixels at the system's size (32 for a dimension below
// 1). Colour images only: a monochrome icon is refused. An image whose pixels carry no alpha
// takes its transparency from the mask (black shows, white hides).
Result<RgbaImage> application_icon_pixels(const Module* module, IconSize system_size);

}  // namespace plumora::icon
