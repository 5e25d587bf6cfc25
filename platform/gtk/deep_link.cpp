// The URL scheme as the freedesktop.org desktop knows it: a desktop entry that names the running
// executable as the handler of "x-scheme-handler/<scheme>", made the user's default in
// mimeapps.list. Both are checked at every start and written when they say something else, so a
// moved executable stays the handler and an unchanged (or read-only) home is not written.
#include <glib.h>

#include <nlohmann/json.hpp>

#include "platform/gtk/components_gtk.h"
#include "platform/gtk/glib_errors.h"
#include "platform/gtk/xdg.h"

namespace plumora::gtk {

namespace {
// Group names in mimeapps.list. The default handler goes in the first; the second lists the
// handlers added for a type.
constexpr const char* DEFAULT_APPLICATIONS = "Default Applications";
constexpr const char* ADDED_ASSOCIATIONS = "Added Associations";

// "deep-link": {"desktop": {"schemes": [...]}}; a single text counts as one scheme.
std::vector<std::string> schemes_of(const ApplicationContext& context) {
  // Any missing or wrongly typed level answers an empty list, and array entries that are not texts
  // are skipped. {"schemes": ["reader", 3, "Beta"]} gives ["reader", "Beta"] in that order.
  // Duplicates are kept and nothing is validated here.
  std::vector<std::string> schemes;
  auto it = context.config.component_settings.find("deep-link");
  if (it == context.config.component_settings.end() || !it->second.is_object()) return schemes;
  auto desktop = it->second.find("desktop");
  if (desktop == it->second.end() || !desktop->is_object()) return schemes;
  auto list = desktop->find("schemes");
  if (list == desktop->end()) return schemes;
  if (list->is_string()) {
    schemes.push_back(list->get<std::string>());
  } else if (list->is_array()) {
    for (const auto& entry : *list)
      if (entry.is_string()) schemes.push_back(entry.get<std::string>());
  }
  return schemes;
}

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool valid_scheme(std::string_view scheme) {
  // "1app" fails on its first character; "my-app+v1.0" passes.
  if (scheme.empty() || !g_ascii_isalpha(scheme.front())) return false;
  for (char c : scheme)
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Only ASCII letters change; bytes of 128 and above pass through untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// Puts id first in a ";"-list of desktop ids, keeping the others.
std::string with_first(const gchar* current, const std::string& id) {
  // Empty parts, such as the one after a trailing ";", are dropped, and so are earlier copies of
  // id. With current "a.desktop;x.desktop;" and id "x.desktop" the result is
  // "x.desktop;a.desktop;". A null current gives "x.desktop;".
  std::string list = id + ";";
  if (!current) return list;
  gchar** parts = g_strsplit(current, ";", -1);
  for (gchar** p = parts; *p; ++p)
    if (**p && id != *p) list += std::string(*p) + ";";
  g_strfreev(parts);
  return list;
}

// Loads the user's mimeapps.list with its comments and translations so that they survive the
// rewrite; a missing file starts as an empty one.
Status set_default_handler(const std::string& mime_type, const std::string& desktop_id) {
  auto path = xdg_config_home() / "mimeapps.list";
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_file(
          file, path.c_str(),
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
          &error)) {
    bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    if (!missing) {
      g_key_file_free(file);
      // Rewriting a file we cannot read would lose the user's other associations.
      return failure(take_error_text(path.string(), error));
    }
    g_error_free(error);
  }
  gchar* current = g_key_file_get_string(file, DEFAULT_APPLICATIONS, mime_type.c_str(), nullptr);
  gchar* added = g_key_file_get_string(file, ADDED_ASSOCIATIONS, mime_type.c_str(), nullptr);
  const std::string added_list = with_first(added, desktop_id);
  // The file is left unwritten only when the default is exactly desktop_id and the added list
  // already has it first with the same rest. An added list of "b;x;" becomes "x;b;" and is
  // rewritten.
  const bool unchanged = current && desktop_id == current && added && added_list == added;
  g_free(current);
  g_free(added);
  if (unchanged) {
    g_key_file_free(file);
    return success();
  }
  g_key_file_set_string(file, DEFAULT_APPLICATIONS, mime_type.c_str(), desktop_id.c_str());
  g_key_file_set_string(file, ADDED_ASSOCIATIONS, mime_type.c_str(), added_list.c_str());
  gsize length = 0;
  gchar* data = g_key_file_to_data(file, &length, nullptr);
  g_key_file_free(file);
  std::string bytes(data, length);
  g_free(data);
  // The config folder may not exist yet.
  if (auto status = ensure_directory(path.parent_path()); !status.ok()) return status;
  return replace_file_contents(path, bytes);
}

class LinuxUrlScheme final : public UrlSchemeComponent {
 public:
  LinuxUrlScheme(const ApplicationContext& context, std::shared_ptr<SystemServices> system)
      : identifier_(context.config.identifier),
        product_name_(context.config.product_name),
        schemes_(schemes_of(context)),
        system_(std::move(system)) {}

  // A copy of the schemes read once at construction.
  std::vector<std::string> configured_schemes() override { return schemes_; }

  // The scheme is checked in the form the caller gave and used in lower case. The identifier
  // "org.sample.reader" with the scheme "Reader" gives "org.sample.reader.reader-handler.desktop"
  // and the type "x-scheme-handler/reader".
  Status register_url_scheme(std::string_view scheme_text) override {
    if (!valid_scheme(scheme_text))
      return failure("invalid URL scheme \"" + std::string(scheme_text) + "\"");
    std::string scheme = lower_ascii(scheme_text);
    auto exe = system_->current_executable_path();
    if (!exe) return exe.error();

    std::string desktop_id = identifier_ + "." + scheme + "-handler.desktop";
    std::string mime_type = "x-scheme-handler/" + scheme;
    std::string entry = "[Desktop Entry]\nType=Application\n";
    entry += "Name=" + desktop_entry_value(product_name_) + "\n";
    entry += "Comment=" + desktop_entry_value("URL:" + identifier_ + " protocol") + "\n";
    // %u goes after the escaped executable as the field code the launcher replaces with the one
    // URL opened.
    entry += "Exec=" + desktop_entry_value(desktop_exec_argument(exe->string())) + " %u\n";
    entry += "Icon=" + desktop_entry_value(identifier_) + "\n";
    entry += "StartupWMClass=" + desktop_entry_value(identifier_) + "\n";
    // NoDisplay keeps this handler-only entry out of application menus.
    entry += "Terminal=false\nNoDisplay=true\n";
    entry += "MimeType=" + mime_type + ";\n";

    auto entry_file = xdg_data_home() / "applications" / desktop_id;
    // The entry is written only when its contents differ. A failure returns before mimeapps.list
    // is touched.
    if (auto status = write_file_if_different(entry_file, entry); !status.ok()) return status;
    return set_default_handler(mime_type, desktop_id);
  }

 private:
  std::string identifier_;
  std::string product_name_;
  std::vector<std::string> schemes_;
  std::shared_ptr<SystemServices> system_;
};

}  // namespace

std::shared_ptr<UrlSchemeComponent> make_url_scheme_component(
    const ApplicationContext& context, std::shared_ptr<SystemServices> system) {
  return std::make_shared<LinuxUrlScheme>(context, std::move(system));
}

std::optional<std::string> deep_link_payload_from_args(const ApplicationContext& context,
                                                       const std::vector<std::string>& argv) {
  auto schemes = schemes_of(context);
  nlohmann::json links = nlohmann::json::array();
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    size_t colon = arg.find(':');
    if (colon == std::string::npos) continue;
    std::string scheme = lower_ascii(std::string_view(arg).substr(0, colon));
    for (const auto& configured : schemes) {
      if (lower_ascii(configured) == scheme) {
        links.push_back(arg);
        break;
      }
    }
  }
  if (links.empty()) return std::nullopt;
  // Compact output; invalid UTF-8 in an argument is replaced rather than making the dump throw.
  return links.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace plumora::gtk
