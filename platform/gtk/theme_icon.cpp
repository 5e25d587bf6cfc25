#include "platform/gtk/theme_icon.h"

#include <optional>
#include <string>

#include "platform/gtk/xdg.h"

namespace plumora::gtk {

std::filesystem::path theme_icon_path(const std::filesystem::path& data_home, std::string_view name,
                                      int size) {
  const std::string dimensions = std::to_string(size) + "x" + std::to_string(size);
  return data_home / "icons" / "hicolor" / dimensions / "apps" / (std::string(name) + ".png");
}

Status install_theme_icon(const std::filesystem::path& data_home, std::string_view name,
                          std::span<const ThemeIconImage> images) {
  std::optional<BoxedError> first_failure;
  for (const auto& image : images) {
    std::string_view bytes(reinterpret_cast<const char*>(image.png.data()), image.png.size());
    auto status = write_file_if_different(theme_icon_path(data_home, name, image.size), bytes);
    if (!status.ok() && !first_failure) first_failure = std::move(status).take_error();
  }
  if (first_failure) return std::move(*first_failure);
  return success();
}

}  // namespace plumora::gtk
