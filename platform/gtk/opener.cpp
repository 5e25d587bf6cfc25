// Links go to the desktop's default handler for their scheme through GIO, or to a named program
// as its one argument; neither road passes through a shell.
#include <gio/gio.h>

#include "platform/gtk/components_gtk.h"
#include "platform/gtk/glib_errors.h"

namespace plumora::gtk {

namespace {

class GioOpener final : public OpenerComponent {
 public:
  Status open_in_browser(std::string_view text, std::optional<std::string> program) override {
    std::string uri(text);
    if (uri.find('\0') != std::string::npos) return failure("invalid address: contains NUL");
    GError* error = nullptr;
    if (!program) {
      if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return failure(take_error_text(error));
      return success();
    }
    gchar* argv[] = {program->data(), uri.data(), nullptr};
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                       nullptr, nullptr, nullptr, &error))
      return failure(take_error_text(error));
    return success();
  }
};

}  // namespace

std::shared_ptr<OpenerComponent> make_opener_component() {
  return std::make_shared<GioOpener>();
}

}  // namespace plumora::gtk
