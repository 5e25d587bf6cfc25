/*
 * Writes the build's PNG icon images into the user's hicolor icon theme, decodes them into RGBA
 * images, and gives GTK windows a list of icons at every size. icon_at_every_size merges the given
 * icon into the build's list, smallest first, where it either replaces the image of its own size
 * or goes before the first larger one. set_window_icons turns that list into pixbufs and keeps
 * them in function statics, so later calls with an identical icon reuse them.
 */
#include "platform/gtk/theme_icon.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/gtk/xdg.h"

namespace plumora::gtk {

std::filesystem::path theme_icon_path(const std::filesystem::path& data_home, std::string_view name,
                                      int size) {
  // Size 48 gives "48x48", so the file lands at icons/hicolor/48x48/apps/<name>.png.
  const std::string dimensions = std::to_string(size) + "x" + std::to_string(size);
  return data_home / "icons" / "hicolor" / dimensions / "apps" / (std::string(name) + ".png");
}

Status install_theme_icon(const std::filesystem::path& data_home, std::string_view name,
                          std::span<const ThemeIconImage> images) {
  std::optional<BoxedError> first_failure;
  for (const auto& image : images) {
    std::string_view bytes(reinterpret_cast<const char*>(image.png.data()), image.png.size());
    auto status = write_file_if_different(theme_icon_path(data_home, name, image.size), bytes);
    // Only the first error is kept; later images are still written.
    if (!status.ok() && !first_failure) first_failure = std::move(status).take_error();
  }
  if (first_failure) return std::move(*first_failure);
  return success();
}

namespace {

std::optional<RgbaImage> decode_png(std::span<const uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  // The pixbuf is read only when both write and close succeed, so a bad PNG yields nullopt.
  GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<RgbaImage> image;
  if (decoded && gdk_pixbuf_get_bits_per_sample(decoded) == 8) {
    // Ensures four channels, so each row starts with width*4 bytes of RGBA.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    if (rgba) {
      const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guint8* rows = gdk_pixbuf_read_pixels(rgba);
      RgbaImage out{static_cast<uint32_t>(width), static_cast<uint32_t>(height), {}};
      out.pixels.reserve(size_t(width) * height * 4);
      // Rows are copied without the rowstride padding, packing the pixels tightly.
      for (int y = 0; y < height; ++y)
        out.pixels.insert(out.pixels.end(), rows + size_t(y) * stride,
                          rows + size_t(y) * stride + size_t(width) * 4);
      image = std::move(out);
      g_object_unref(rgba);
    }
  }
  g_object_unref(loader);
  return image;
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  // Rejects any image whose buffer is not exactly width*height*4 bytes.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != size_t(image.width) * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  // Drops only this function's reference; the pixbuf keeps its own.
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

std::vector<RgbaImage> icon_at_every_size(const RgbaImage& icon) {
  std::vector<RgbaImage> images;
  bool given_placed = false;
  for (const auto& built : theme_icon_images()) {
    const bool same_size =
        icon.width == uint32_t(built.size) && icon.height == uint32_t(built.size);
    // With built sizes 16, 32 and 48 and a 40x40 icon, the result is 16, 32, 40, 48. A 32x32 icon
    // takes the place of the built 32 image.
    if (!given_placed && (same_size || uint32_t(built.size) > std::max(icon.width, icon.height))) {
      images.push_back(icon);
      given_placed = true;
    }
    if (same_size) continue;
    if (auto decoded = decode_png(built.png)) images.push_back(std::move(*decoded));
  }
  // An icon larger than every built size goes last.
  if (!given_placed) images.push_back(icon);
  return images;
}

void set_window_icons(GtkWindow* window, const RgbaImage& icon) {
  // Every window of a run has the same icon: its images are decoded once, on the event loop.
  static RgbaImage decoded_for;
  static GList* list = nullptr;
  // The cache is checked by size and pixel content; any difference frees the old list and rebuilds
  // it.
  if (!list || decoded_for.width != icon.width || decoded_for.height != icon.height ||
      decoded_for.pixels != icon.pixels) {
    g_list_free_full(list, g_object_unref);
    list = nullptr;
    for (const auto& image : icon_at_every_size(icon))
      if (GdkPixbuf* pixbuf = pixbuf_of(image)) list = g_list_append(list, pixbuf);
    decoded_for = icon;
  }
  // When no image became a pixbuf, the window's icon is left unchanged.
  if (list) gtk_window_set_icon_list(window, list);
}

}  // namespace plumora::gtk
