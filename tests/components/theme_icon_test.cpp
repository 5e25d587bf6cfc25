/*
 * Checks the icon images compiled into the build and how they are installed into an icon theme
 * folder. The first test decodes each PNG with GdkPixbuf and checks its size, its alpha and one
 * sample pixel. The others call install_theme_icon on folders from fresh_dir, then spoil, block or
 * lock those folders with a wrong file, a file in the way or a ReadOnlyFolder. They judge the
 * outcome byte for byte, or by inode and change time.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/gtk/theme_icon.h"
#include "tests/components/test_support.h"

namespace plumora::testing {
namespace {

// Views the PNG bytes as a std::string, so they compare directly with what read_text returns for
// an installed file.
std::string bytes_of(std::span<const uint8_t> png) {
  return std::string(reinterpret_cast<const char*>(png.data()), png.size());
}

TEST(ThemeIcon, TheBuildCarriesEveryIconSizeAsAPngOfThatSize) {
  std::vector<int> sizes;
  for (const auto& image : gtk::theme_icon_images()) {
    sizes.push_back(image.size);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_NE(loader, nullptr);
    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), &error) &&
                gdk_pixbuf_loader_close(loader, &error))
        << image.size << ": " << (error ? error->message : "");
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), image.size);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), image.size);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    // The brand blue square: an opaque, blue-dominated pixel a quarter of the way in.
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // Byte offset of the pixel at row and column size/4, at four bytes a pixel since the image has
    // alpha; for size 16 that is 4 * rowstride + 16.
    int at = (image.size / 4) * gdk_pixbuf_get_rowstride(pixbuf) + (image.size / 4) * 4;
    EXPECT_EQ(pixels[at + 3], 255) << image.size;
    EXPECT_GT(pixels[at + 2], pixels[at]) << image.size;
    g_object_unref(loader);
  }
  // The sizes the window icon holds.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

TEST(ThemeIcon, InstallsMissingOrChangedFilesAndLeavesTheRestAlone) {
  auto data = fresh_dir("theme-data");
  auto images = gtk::theme_icon_images();
  ASSERT_TRUE(gtk::install_theme_icon(data, "com.plumora.desktop", images));
  for (const auto& image : images) {
    auto path = gtk::theme_icon_path(data, "com.plumora.desktop", image.size);
    EXPECT_EQ(path, data / "icons/hicolor" /
                        (std::to_string(image.size) + "x" + std::to_string(image.size)) /
                        "apps/com.plumora.desktop.png");
    EXPECT_EQ(read_text(path), bytes_of(image.png));
  }

  // The 16 file is spoilt so the next install has to rewrite it, while the 256 file stays correct
  // and must be left untouched.
  auto small = gtk::theme_icon_path(data, "com.plumora.desktop", 16);
  auto large = gtk::theme_icon_path(data, "com.plumora.desktop", 256);
  write_text(small, "not the icon");
  struct stat before {};
  // Inode and change time of the 256 file before the second install; if both are the same
  // afterwards, the file was neither replaced nor rewritten.
  ASSERT_EQ(stat(large.c_str(), &before), 0);
  ASSERT_TRUE(gtk::install_theme_icon(data, "com.plumora.desktop", images));
  EXPECT_EQ(read_text(small), bytes_of(images.front().png));
  struct stat after {};
  ASSERT_EQ(stat(large.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  // In place already: nothing to write, so a read-only home is no failure.
  {
    ReadOnlyFolder locked(data);
    EXPECT_TRUE(gtk::install_theme_icon(data, "com.plumora.desktop", images));
  }
}

TEST(ThemeIcon, WhatCannotBeWrittenIsReportedAndTheOtherSizesStillGo) {
  auto data = fresh_dir("theme-blocked");
  auto images = gtk::theme_icon_images();
  // A file where the 16 x 16 folder belongs.
  write_text(data / "icons/hicolor/16x16", "in the way");
  // The file in the way blocks only the 16 folder. The install still reports failure and names
  // that folder in its message, yet writes the other sizes, as the 256 file shows.
  auto status = gtk::install_theme_icon(data, "com.plumora.desktop", images);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().display().find("16x16"), std::string::npos) << status.error().display();
  EXPECT_EQ(read_text(gtk::theme_icon_path(data, "com.plumora.desktop", 256)),
            bytes_of(images.back().png));

  auto fresh = fresh_dir("theme-read-only");
  ReadOnlyFolder locked(fresh);
  // Nothing is in place yet, so every write fails, and the message carries the system's own text
  // for a read-only mount.
  auto refused = gtk::install_theme_icon(fresh, "com.plumora.desktop", images);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("Read-only file system"), std::string::npos)
      << refused.error().display();
}

}  // namespace
}  // namespace plumora::testing
