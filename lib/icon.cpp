/*
 * Decodes uncompressed bitmap images out of ICO data into Bitmaps and turns the application icon
 * into RGBA pixels. load_icon_from_ico checks the directory, read_entry vets each image's header,
 * and the closest entry is decoded into a colour or black-and-white image plus its AND mask, both
 * then scaled by nearest neighbour to the asked size. application_icon_pixels reads the colour
 * bitmap back with read_bitmap, fills alpha from the mask when the image has none, and reorders
 * the bytes to RGBA.
 */
#include "lib/icon.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace plumora::icon {

namespace {

constexpr size_t ICONDIR_SIZE = 6;
constexpr size_t ICONDIRENTRY_SIZE = 16;
constexpr uint32_t BITMAPINFOHEADER_SIZE = 40;
constexpr uint32_t BI_RGB = 0;
constexpr uint32_t LARGEST_SIDE = 1024;

// Little-endian reads with no bounds checks; every caller checks the span's size before reading.
uint16_t u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
int32_t s32(std::span<const uint8_t> b, size_t at) {
  return static_cast<int32_t>(u32(b, at));
}

struct Entry {
  std::span<const uint8_t> image;
  int width = 0;
  int height = 0;
  int bits = 0;
};

bool is_png(std::span<const uint8_t> image) {
  static constexpr uint8_t signature[] = {0x89, 'P', 'N', 'G'};
  return image.size() >= 4 && std::equal(signature, signature + 4, image.begin());
}

// The image's own header decides its size and depth; the directory may say 0 for 256.
std::optional<Entry> read_entry(std::span<const uint8_t> ico, size_t at) {
  // A directory entry holds the image's byte count at +8 and its offset in the file at +12.
  uint32_t size = u32(ico, at + 8);
  uint32_t offset = u32(ico, at + 12);
  // Written as size > size - offset so offset + size cannot wrap; an offset of 10 in a 100-byte
  // file allows at most 90 bytes.
  if (offset > ico.size() || size > ico.size() - offset) return std::nullopt;
  auto image = ico.subspan(offset, size);
  if (is_png(image) || image.size() < BITMAPINFOHEADER_SIZE) return std::nullopt;
  uint32_t header = u32(image, 0);
  int32_t width = s32(image, 4);
  // The image header counts the colour rows and the AND mask rows together, so the height must be
  // even and is halved: 64 means a 32-row image.
  int32_t height2 = s32(image, 8);
  uint16_t bits = u16(image, 14);
  if (header < BITMAPINFOHEADER_SIZE || header > image.size() || u32(image, 16) != BI_RGB)
    return std::nullopt;
  if (width <= 0 || height2 <= 0 || height2 % 2 != 0 ||
      static_cast<uint32_t>(width) > LARGEST_SIDE ||
      static_cast<uint32_t>(height2 / 2) > LARGEST_SIDE)
    return std::nullopt;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return std::nullopt;
  return Entry{image, width, height2 / 2, bits};
}

// Exactly one of color and xor_image is filled, chosen by monochrome; mask is filled for every
// image.
struct Decoded {
  bool monochrome = false;
  Bitmap color;      // BGRA; alpha only from 32-bit images
  Bitmap mask;       // the AND mask, black or white
  Bitmap xor_image;  // monochrome only, black or white
};

void put(Bitmap& b, uint32_t x, uint32_t y, uint8_t blue, uint8_t green, uint8_t red, uint8_t a) {
  size_t i = (size_t{y} * b.width + x) * 4;
  b.bgra[i] = blue;
  b.bgra[i + 1] = green;
  b.bgra[i + 2] = red;
  b.bgra[i + 3] = a;
}

Bitmap blank(uint32_t width, uint32_t height) {
  return Bitmap{width, height, std::vector<uint8_t>(size_t{width} * height * 4, 0)};
}

Result<Decoded> decode(const Entry& e) {
  auto image = e.image;
  uint32_t header = u32(image, 0);
  uint32_t w = static_cast<uint32_t>(e.width), h = static_cast<uint32_t>(e.height);
  size_t palette_count = 0;
  if (e.bits <= 8) {
    uint32_t used = u32(image, 32);
    // A used-colour count of 0 means the full palette for the depth, 16 entries at 4 bits; a
    // larger count than the depth allows is refused.
    palette_count = used ? used : (1u << e.bits);
    if (palette_count > (1u << e.bits)) return make_error("invalid icon palette");
  }
  size_t palette_at = header;
  size_t xor_at = palette_at + palette_count * 4;
  // Rows are padded to a multiple of four bytes. A 32 by 32 image at 4 bits has 16-byte colour
  // rows and 4-byte mask rows, so the colour data starts at 40 + 64 = 104, the mask at 104 + 16 ×
  // 32 = 616, and the image must reach 744.
  size_t xor_stride = ((size_t{w} * e.bits + 31) / 32) * 4;
  size_t and_stride = ((size_t{w} + 31) / 32) * 4;
  size_t and_at = xor_at + xor_stride * h;
  // This one check covers every later read of palette, colour rows and mask, since all lie below
  // and_at + and_stride * h.
  if (and_at + and_stride * h > image.size()) return make_error("truncated icon image");

  auto palette = [&](size_t index, uint8_t& b, uint8_t& g, uint8_t& r) {
    // Indices past the palette's count read as black.
    if (index >= palette_count) {
      b = g = r = 0;
      return;
    }
    size_t at = palette_at + index * 4;
    b = image[at];
    g = image[at + 1];
    r = image[at + 2];
  };
  auto and_bit = [&](uint32_t x, uint32_t row) {
    // The leftmost pixel is the high bit: x = 10 is bit 5 of byte 1.
    return (image[and_at + and_stride * row + x / 8] >> (7 - x % 8)) & 1;
  };

  Decoded out;
  out.mask = blank(w, h);
  // A two-colour image in black and white is a monochrome icon, as the system treats it.
  if (e.bits == 1 && palette_count == 2) {
    uint8_t b0, g0, r0, b1, g1, r1;
    palette(0, b0, g0, r0);
    palette(1, b1, g1, r1);
    bool black0 = (b0 | g0 | r0) == 0, white0 = (b0 & g0 & r0) == 0xFF;
    bool black1 = (b1 | g1 | r1) == 0, white1 = (b1 & g1 & r1) == 0xFF;
    // Black and white in either order count; any other pair decodes as a colour image.
    out.monochrome = (black0 && white1) || (white0 && black1);
  }
  if (out.monochrome)
    out.xor_image = blank(w, h);
  else
    out.color = blank(w, h);

  for (uint32_t row = 0; row < h; ++row) {
    uint32_t y = h - 1 - row;  // stored bottom-up
    size_t line = xor_at + xor_stride * row;
    for (uint32_t x = 0; x < w; ++x) {
      // A set mask bit becomes white (255) in all three channels, a clear one black; the fourth
      // byte stays 0.
      uint8_t m = and_bit(x, row) ? 0xFF : 0;
      put(out.mask, x, y, m, m, m, 0);
      uint8_t b = 0, g = 0, r = 0, a = 0;
      switch (e.bits) {
        case 32: {
          size_t at = line + size_t{x} * 4;
          b = image[at], g = image[at + 1], r = image[at + 2], a = image[at + 3];
          break;
        }
        case 24: {
          size_t at = line + size_t{x} * 3;
          b = image[at], g = image[at + 1], r = image[at + 2];
          break;
        }
        case 16: {
          uint16_t v = u16(image, line + size_t{x} * 2);
          // Five bits a channel, spread over 0 to 255: 31 gives 255 and 16 gives 131.
          r = static_cast<uint8_t>(((v >> 10) & 31) * 255 / 31);
          g = static_cast<uint8_t>(((v >> 5) & 31) * 255 / 31);
          b = static_cast<uint8_t>((v & 31) * 255 / 31);
          break;
        }
        // Handles 1, 4 and 8 bits, high bits first: at 4 bits, x = 2 takes the high nibble of byte
        // 1 (shift 4) and x = 3 its low nibble (shift 0).
        default: {
          size_t bit = size_t{x} * e.bits;
          uint8_t byte = image[line + bit / 8];
          size_t index = (byte >> (8 - e.bits - bit % 8)) & ((1u << e.bits) - 1);
          palette(index, b, g, r);
        }
      }
      if (out.monochrome) {
        // In a monochrome image any non-black colour becomes white.
        uint8_t v = (b | g | r) ? 0xFF : 0;
        put(out.xor_image, x, y, v, v, v, 0);
      } else {
        // Only 32-bit images carry alpha; every other depth leaves it 0.
        put(out.color, x, y, b, g, r, a);
      }
    }
  }
  return out;
}

// Each target pixel copies the source pixel at the proportional position: a 16-wide source scaled
// to 32 gives x = 5 from column 2. A same-size source is returned unchanged.
Bitmap scaled(const Bitmap& source, uint32_t width, uint32_t height) {
  if (source.width == width && source.height == height) return source;
  Bitmap out = blank(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    uint32_t sy = static_cast<uint32_t>(uint64_t{y} * source.height / height);
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t sx = static_cast<uint32_t>(uint64_t{x} * source.width / width);
      std::copy_n(&source.bgra[(size_t{sy} * source.width + sx) * 4], 4,
                  &out.bgra[(size_t{y} * width + x) * 4]);
    }
  }
  return out;
}

// Appends bottom's rows after top's; the result takes top's width.
Bitmap stacked(const Bitmap& top, const Bitmap& bottom) {
  Bitmap out{top.width, top.height + bottom.height, top.bgra};
  out.bgra.insert(out.bgra.end(), bottom.bgra.begin(), bottom.bgra.end());
  return out;
}

}  // namespace

IconSize system_icon_size() {
  return IconSize{32, 32};
}

Result<Icon> load_icon_from_ico(std::span<const uint8_t> ico, int width, int height) {
  if (width < 1 || height < 1 || static_cast<uint32_t>(width) > LARGEST_SIDE ||
      static_cast<uint32_t>(height) > LARGEST_SIDE)
    return make_error("invalid icon size");
  if (ico.size() < ICONDIR_SIZE || u16(ico, 0) != 0 || u16(ico, 2) != 1)
    return make_error("not an icon file");
  uint16_t count = u16(ico, 4);
  if (ico.size() < ICONDIR_SIZE + size_t{count} * ICONDIRENTRY_SIZE)
    return make_error("truncated icon directory");

  std::optional<Entry> best;
  // Prefers the smallest summed difference from the asked size, then the wider image, then the
  // deeper colour. Asked for 32 by 32, a 48 and a 16 square image are both 32 away, and the 48
  // wins.
  auto better = [&](const Entry& a, const Entry& b) {
    int da = std::abs(a.width - width) + std::abs(a.height - height);
    int db = std::abs(b.width - width) + std::abs(b.height - height);
    if (da != db) return da < db;
    // Scaling down looks better than scaling up.
    if (a.width != b.width) return a.width > b.width;
    return a.bits > b.bits;
  };
  for (uint16_t i = 0; i < count; ++i) {
    auto entry = read_entry(ico, ICONDIR_SIZE + size_t{i} * ICONDIRENTRY_SIZE);
    // Unreadable entries, PNG ones included, are skipped; a full tie keeps the earlier entry.
    if (entry && (!best || better(*entry, *best))) best = entry;
  }
  if (!best) return make_error("the icon has no image that can be read");
  auto decoded = decode(*best);
  if (!decoded) return decoded.error();

  uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  Icon icon;
  // The mask is scaled like the image so its pixels stay aligned with it.
  Bitmap mask = scaled(decoded->mask, w, h);
  if (decoded->monochrome) {
    icon.mask = stacked(mask, scaled(decoded->xor_image, w, h));
  } else {
    icon.color = scaled(decoded->color, w, h);
    icon.mask = std::move(mask);
  }
  return icon;
}

Result<Icon> load_icon(const Module& module, uint16_t group, int width, int height) {
  auto it = module.icon_groups.find(group);
  if (it == module.icon_groups.end())
    return make_error("the module has no icon resource " + std::to_string(group));
  return load_icon_from_ico(it->second, width, height);
}

Result<IconInfo> icon_info(const Icon& icon) {
  // An icon with no mask bytes, such as a default Icon, is refused.
  if (icon.mask.bgra.empty()) return make_error("the icon has no mask");
  return IconInfo{icon.color ? &*icon.color : nullptr, &icon.mask};
}

namespace {

constexpr int FALLBACK_ICON_SIZE = 32;

Result<std::vector<uint8_t>> read_pixels(const Bitmap& bitmap, uint32_t width, uint32_t height,
                                         const char* what) {
  // A bitmap shorter than the asked height is an error naming the part and how many rows came
  // back.
  auto read = read_bitmap(bitmap, width, height);
  if (read.lines_copied != height)
    return make_error(std::string("the icon's ") + what + " has " +
                      std::to_string(read.lines_copied) + " of its " + std::to_string(height) +
                      " rows");
  return std::move(read.pixels);
}

}  // namespace

Result<RgbaImage> application_icon_pixels(const Module* module, IconSize system_size) {
  int width = system_size.width < 1 ? FALLBACK_ICON_SIZE : system_size.width;
  int height = system_size.height < 1 ? FALLBACK_ICON_SIZE : system_size.height;
  if (!module) return make_error("the program carries no icon resources");
  PLUMORA_TRY(loaded, load_icon(*module, APPLICATION_ICON_GROUP, width, height));
  PLUMORA_TRY(info, icon_info(*loaded));
  if (!info->color) return make_error("monochrome icons are not supported");

  auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  PLUMORA_TRY(pixels, read_pixels(*info->color, w, h, "colour image"));
  std::vector<uint8_t>& rgba = *pixels;
  bool no_alpha = true;
  // no_alpha holds only when every alpha byte is 0, as with every depth below 32 bits and 32-bit
  // images that leave alpha unused.
  for (size_t i = 3; i < rgba.size(); i += 4) no_alpha = no_alpha && rgba[i] == 0;
  if (no_alpha) {
    PLUMORA_TRY(mask, read_pixels(*info->mask, w, h, "mask"));
    size_t count = std::min(rgba.size(), mask->size()) / 4;
    // A black mask pixel makes the pixel opaque (255), a white one transparent (0); the min covers
    // a mask with fewer bytes.
    for (size_t i = 0; i < count; ++i) rgba[i * 4 + 3] = (*mask)[i * 4] == 0 ? 255 : 0;
  }
  // Swapping bytes 0 and 2 of each pixel turns BGRA into RGBA in place.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  return RgbaImage{w, h, std::move(rgba)};
}

// Rows and columns beyond the bitmap stay zero, and a wider bitmap is cut to width columns.
BitmapRead read_bitmap(const Bitmap& bitmap, uint32_t width, uint32_t height) {
  BitmapRead read;
  read.pixels.assign(size_t{width} * height * 4, 0);
  uint32_t lines = std::min(height, bitmap.height);
  uint32_t columns = std::min(width, bitmap.width);
  for (uint32_t y = 0; y < lines; ++y)
    std::copy_n(&bitmap.bgra[size_t{y} * bitmap.width * 4], size_t{columns} * 4,
                &read.pixels[size_t{y} * width * 4]);
  read.lines_copied = lines;
  return read;
}

}  // namespace plumora::icon
