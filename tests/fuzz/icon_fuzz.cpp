// ICO decoding: an icon that loads has exactly the asked size, a mask of black and white
// pixels, and a monochrome icon's mask holds the AND and XOR images one above the other.
#include <cstdint>
#include <span>

#include "lib/icon.h"
#include "tests/fuzz/fuzz_check.h"

using namespace plumora::icon;

namespace {

void check_bitmap(const Bitmap& b, uint32_t width, uint32_t height) {
  FUZZ_CHECK(b.width == width && b.height == height);
  FUZZ_CHECK(b.bgra.size() == size_t{width} * height * 4);
}

}  // namespace

// Input: the asked width and height (one byte each, 1 to 64), then the ICO file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int width = data[0] % 64 + 1;
  int height = data[1] % 64 + 1;
  std::span<const uint8_t> ico(data + 2, size - 2);
  auto icon = load_icon_from_ico(ico, width, height);
  if (!icon) return 0;
  auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  if (icon->color) {
    check_bitmap(*icon->color, w, h);
    check_bitmap(icon->mask, w, h);
  } else {
    check_bitmap(icon->mask, w, 2 * h);
  }
  for (size_t i = 0; i < icon->mask.bgra.size(); i += 4) {
    uint8_t v = icon->mask.bgra[i];
    FUZZ_CHECK(v == 0 || v == 0xFF);
    FUZZ_CHECK(icon->mask.bgra[i + 1] == v && icon->mask.bgra[i + 2] == v);
  }
  auto info = icon_info(*icon);
  FUZZ_CHECK(info.ok());
  FUZZ_CHECK((info->color != nullptr) == icon->color.has_value());
  auto read = read_bitmap(icon->mask, w, h);
  FUZZ_CHECK(read.pixels.size() == size_t{w} * h * 4 && read.lines_copied == h);
  return 0;
}
