/*
 * Tests how the application icon is read from an ICO resource into RGBA pixels. ImageMagick's
 * convert serves both to make ICO files with known content and to decode them as a reference.
 * icon_from wraps the ICO bytes in an icon::Module under APPLICATION_ICON_GROUP and asks for one
 * size. The cases cover the committed icon at each stored size, size fallback, real alpha, the AND
 * mask, monochrome files, and resources that are missing or broken.
 */
#include "config/window_icon.h"

#include "tests/components/test_support.h"

namespace plumora::testing {
namespace {

const std::string CONVERT = "/usr/bin/convert";  // /usr/local/bin may hold a stand-in
const std::filesystem::path COMMITTED_ICO = PLUMORA_SOURCE_DIR "/tools/window_icon/plumora.ico";

std::vector<uint8_t> bytes_of(const std::filesystem::path& path) {
  std::string text = read_text(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// An ICO drawn by ImageMagick from the given arguments.
std::vector<uint8_t> magick_ico(const std::string& name, std::vector<std::string> args) {
  // The .ico extension makes convert write ICO; a later call with the same name overwrites the
  // file.
  auto out = PrivateHome::root() / (name + ".ico");
  args.insert(args.begin(), CONVERT);
  args.push_back(out.string());
  auto made = run_to_end(args);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return bytes_of(out);
}

// The RGBA pixels ImageMagick reads from one image of an ICO file.
std::vector<uint8_t> magick_rgba(const std::filesystem::path& ico, int index) {
  auto raw = PrivateHome::root() / "pixels.rgba";
  // The [index] suffix picks one image inside the ICO. rgba: at depth 8 writes raw bytes, four per
  // pixel, laid out as RgbaImage, into one scratch file that every call reuses.
  auto read = run_to_end({CONVERT, ico.string() + "[" + std::to_string(index) + "]", "-depth", "8",
                          "rgba:" + raw.string()});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  return bytes_of(raw);
}

// The icon's pixels, or nothing when they cannot be made.
std::optional<RgbaImage> make_window_icon(const icon::Module* module, icon::IconSize size) {
  auto image = icon::application_icon_pixels(module, size);
  if (!image) return std::nullopt;
  return std::move(image).value();
}

std::optional<RgbaImage> icon_from(const std::vector<uint8_t>& ico,
                                   icon::IconSize size = {32, 32}) {
  icon::Module module{{{icon::APPLICATION_ICON_GROUP, std::span<const uint8_t>(ico)}}};
  return make_window_icon(&module, size);
}

std::vector<uint8_t> pixel(const RgbaImage& image, uint32_t x, uint32_t y) {
  // Four bytes per pixel in row-major order; pixel (3, 5) of a 32-wide image starts at (5 * 32 +
  // 3) * 4 = 652.
  auto at = image.pixels.begin() + (y * image.width + x) * 4;
  return std::vector<uint8_t>(at, at + 4);
}

TEST(WindowIcon, TheEmbeddedIconAtTheSystemSize) {
  auto image = make_default_window_icon();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  // Image 0 of the committed ICO is its 32-pixel one, the size the embedded icon is expected at.
  EXPECT_EQ(image->pixels, magick_rgba(COMMITTED_ICO, 0));
}

TEST(WindowIcon, EveryStoredSizeReadsAsImageMagickReadsIt) {
  auto ico = bytes_of(COMMITTED_ICO);
  // The order in which the committed ICO stores its images, so index i in the file matches
  // sizes[i].
  const int sizes[] = {32, 16, 24, 48, 64, 256};
  for (int index = 0; index < 6; ++index) {
    auto image = icon_from(ico, {sizes[index], sizes[index]});
    ASSERT_TRUE(image.has_value()) << sizes[index];
    EXPECT_EQ(image->pixels, magick_rgba(COMMITTED_ICO, index)) << sizes[index];
  }
}

TEST(WindowIcon, SizeBelowOneFallsBackTo32PerDimension) {
  auto ico = bytes_of(COMMITTED_ICO);
  struct Case {
    icon::IconSize system;
    uint32_t width, height;
  };
  // A size below one becomes 32 in that dimension only, so {0, 48} gives 32 × 48 and {-3, 0} gives
  // 32 × 32. {40, 40}, which is not stored, still comes out at 40 × 40.
  for (auto c : {Case{{0, 48}, 32, 48}, Case{{-3, 0}, 32, 32}, Case{{40, 40}, 40, 40}}) {
    auto image = icon_from(ico, c.system);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->pixels.size(), size_t{c.width} * c.height * 4);
  }
}

TEST(WindowIcon, RealAlphaIsKeptAndRedTradesPlaceWithBlue) {
  auto ico = magick_ico(
      "alpha", {"-size", "32x32", "xc:none", "-fill", "rgba(255,0,0,0.5)", "-draw",
                "rectangle 0,0,15,31", "-fill", "rgb(0,64,255)", "-draw", "rectangle 16,0,31,31"});
  auto image = icon_from(ico);
  ASSERT_TRUE(image.has_value());
  // The left half is red at alpha 0.5; 127.5 may round either way, hence the tolerance of one.
  auto half_red = pixel(*image, 3, 5);
  EXPECT_EQ(half_red[0], 255);
  EXPECT_EQ(half_red[1], 0);
  EXPECT_EQ(half_red[2], 0);
  EXPECT_NEAR(half_red[3], 128, 1);
  // Red and blue differ in the right half, so a result left in the file's blue-green-red order
  // would show as {255, 64, 0}.
  EXPECT_EQ(pixel(*image, 20, 30), (std::vector<uint8_t>{0, 64, 255, 255}));
}

TEST(WindowIcon, ImageWithoutAlphaTakesItFromTheMask) {
  // A palette image: its colours carry no alpha, the AND mask carries the transparency.
  auto ico = magick_ico(
      "masked", {"-size", "32x32", "xc:none", "-fill", "red", "-draw", "rectangle 0,0,15,31",
                 "-fill", "lime", "-draw", "rectangle 16,0,23,31", "-type", "PaletteAlpha"});
  // Byte 12 is the low byte of the first directory entry's bit count, after the six-byte ICO
  // header.
  ASSERT_EQ(ico[6 + 6], 4) << "expected a 4-bit image";
  auto image = icon_from(ico);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(pixel(*image, 2, 2), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*image, 18, 31), (std::vector<uint8_t>{0, 255, 0, 255}));
  // Column 28 lies outside both rectangles, so the mask must make it fully transparent.
  EXPECT_EQ(pixel(*image, 28, 9)[3], 0);
}

TEST(WindowIcon, MonochromeIconsAreRefusedTwoColourOnesAreNot) {
  auto png = PrivateHome::root() / "mono.png";
  ASSERT_EQ(
      run_to_end({CONVERT, "-size", "32x32", "xc:white", "-fill", "black", "-draw",
                  "rectangle 0,0,15,31", "-alpha", "off", "-monochrome", "PNG8:" + png.string()})
          .exit_code,
      0);
  auto mono = magick_ico("mono", {png.string()});
  ASSERT_EQ(mono[6 + 6], 1) << "expected a 1-bit image";
  // The one-bit black-and-white icon yields no window icon at all.
  EXPECT_EQ(icon_from(mono), std::nullopt);
  // Loading it directly still succeeds, with no colour image and a mask height of 64, twice the
  // icon's 32.
  auto loaded = icon::load_icon_from_ico(mono, 32, 32);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->color.has_value());
  EXPECT_EQ(loaded->mask.height, 64u);

  auto two_colour = magick_ico("redblue", {"-size", "32x32", "xc:red", "-fill", "blue", "-draw",
                                           "rectangle 0,0,15,31", "-colors", "2", "-alpha", "off"});
  ASSERT_EQ(two_colour[6 + 6], 1);
  auto image = icon_from(two_colour);
  ASSERT_TRUE(image.has_value());
  // Blue fills columns 0 to 15 over a red background.
  EXPECT_EQ(pixel(*image, 0, 0), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(*image, 31, 0), (std::vector<uint8_t>{255, 0, 0, 255}));
}

TEST(WindowIcon, NoResourceOrABrokenOneMeansNoIcon) {
  EXPECT_EQ(make_window_icon(nullptr, {32, 32}), std::nullopt);
  icon::Module empty;
  EXPECT_EQ(make_window_icon(&empty, {32, 32}), std::nullopt);
  // A module whose only entry has id 1 and no bytes.
  icon::Module other_id{{{1, std::span<const uint8_t>()}}};
  EXPECT_EQ(make_window_icon(&other_id, {32, 32}), std::nullopt);

  auto good = bytes_of(COMMITTED_ICO);
  // The first six cases cannot be read at all. They are empty input, a header cut short, zero
  // images, type 2, a directory claiming nine 16-byte entries in a nine-byte file, and a file cut
  // off after 200 bytes.
  std::vector<std::vector<uint8_t>> broken = {
      {},
      {0, 0, 1, 0},
      {0, 0, 1, 0, 0, 0},                                      // no images
      {0, 0, 2, 0, 1, 0},                                      // a cursor file
      {0, 0, 1, 0, 9, 0, 1, 2, 3},                             // directory longer than the file
      std::vector<uint8_t>(good.begin(), good.begin() + 200),  // images cut off
  };
  // An entry that points past the end, and one whose header claims a huge image.
  auto far = good;
  // Bytes 18 to 20 are the low three bytes of the first entry's image offset.
  far[6 + 12] = 0xFF, far[6 + 13] = 0xFF, far[6 + 14] = 0xFF;
  broken.push_back(far);
  auto huge = good;
  // The first entry's image offset; byte 7 of the bitmap header is the top byte of its width, so
  // 0x7F makes the width enormous.
  uint32_t offset = huge[18] | (huge[19] << 8) | (huge[20] << 16);
  huge[offset + 7] = 0x7F;  // width
  broken.push_back(huge);
  for (size_t i = 0; i < broken.size(); ++i) {
    icon::Module module{{{icon::APPLICATION_ICON_GROUP, std::span<const uint8_t>(broken[i])}}};
    // Only the one image of the 32-pixel size was spoilt; the others may stand in for it.
    auto image = make_window_icon(&module, {32, 32});
    // Cases 6 and 7 spoil only the first image, so a result may still come; if it does, it must be
    // 32 × 32 RGBA, 4096 bytes.
    if (i < 6) {
      EXPECT_EQ(image, std::nullopt) << "case " << i;
    } else if (image) {
      EXPECT_EQ(image->pixels.size(), 32u * 32 * 4) << "case " << i;
    }
  }
}

}  // namespace
}  // namespace plumora::testing
