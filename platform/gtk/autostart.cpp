// Start at login as the freedesktop.org autostart entry "<identifier>.desktop" in the user's
// autostart folder; the entry starts the executable with the configured arguments only.
#include <glib.h>
#include <unistd.h>

#include <cerrno>

#include "platform/gtk/components_gtk.h"
#include "platform/gtk/glib_errors.h"
#include "platform/gtk/xdg.h"

namespace plumora::gtk {

namespace {

// Keeps only the identifier, product name, system services and launch arguments; each call reads
// or writes the entry file afresh, so its state lives on disk, and enable, disable and is_enabled
// may come in any order.
class XdgAutostart final : public AutostartComponent {
 public:
  XdgAutostart(const ApplicationContext& context, std::shared_ptr<SystemServices> system,
               std::vector<std::string> launch_args)
      : identifier_(context.config.identifier),
        product_name_(context.config.product_name),
        system_(std::move(system)),
        launch_args_(std::move(launch_args)) {}

  // A missing entry means off, with no error. An entry that exists but cannot be read or parsed is
  // an error, not a false.
  Result<bool> is_enabled() override {
    auto path = entry_path();
    if (!path_exists(path)) return false;
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error)) {
      std::string text = take_error_text(path.string(), error);
      g_key_file_free(file);
      return make_error(text);
    }
    // Desktops honour both of these for switching an entry off without deleting it.
    bool hidden = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, "Hidden", nullptr);
    // A missing or non-boolean X-GNOME-Autostart-enabled sets this error and counts as on. Hidden,
    // read without one, counts as off when missing.
    GError* missing = nullptr;
    bool enabled = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP,
                                          "X-GNOME-Autostart-enabled", &missing);
    if (missing) {
      enabled = true;
      g_error_free(missing);
    }
    g_key_file_free(file);
    // Hidden=true with X-GNOME-Autostart-enabled=true answers false; an entry with neither key
    // answers true.
    return !hidden && enabled;
  }

  // Each argument is quoted on its own, then the whole Exec line is escaped as one value. The file
  // is replaced whole, so an entry the user switched off with Hidden=true or
  // X-GNOME-Autostart-enabled=false is written back on, and is_enabled then answers true.
  Status enable() override {
    auto exe = system_->current_executable_path();
    if (!exe) return exe.error();
    std::string exec = desktop_exec_argument(exe->string());
    for (const auto& arg : launch_args_) exec += " " + desktop_exec_argument(arg);
    std::string entry = "[Desktop Entry]\nType=Application\n";
    entry += "Name=" + desktop_entry_value(product_name_) + "\n";
    entry += "Exec=" + desktop_entry_value(exec) + "\n";
    // The icon the desktop installs under the identifier, which also names the windows' class.
    entry += "Icon=" + desktop_entry_value(identifier_) + "\n";
    entry += "StartupWMClass=" + desktop_entry_value(identifier_) + "\n";
    entry += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    auto path = entry_path();
    // The autostart folder may not exist yet on a fresh home.
    if (auto status = ensure_directory(path.parent_path()); !status.ok()) return status;
    return replace_file_contents(path, entry);
  }

  // An entry that is already gone counts as success, so calling disable twice, or before any
  // enable, is no error.
  Status disable() override {
    auto path = entry_path();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return failure(path.string() + ": " + os_error_text(errno));
    return success();
  }

 private:
  // For the identifier "org.sample.reader" this is <config
  // home>/autostart/org.sample.reader.desktop.
  std::filesystem::path entry_path() const {
    return xdg_config_home() / "autostart" / (identifier_ + ".desktop");
  }

  std::string identifier_;
  std::string product_name_;
  std::shared_ptr<SystemServices> system_;
  std::vector<std::string> launch_args_;
};

}  // namespace

std::shared_ptr<AutostartComponent> make_autostart_component(const ApplicationContext& context,
                                                             std::shared_ptr<SystemServices> system,
                                                             std::vector<std::string> launch_args) {
  return std::make_shared<XdgAutostart>(context, std::move(system), std::move(launch_args));
}

}  // namespace plumora::gtk
