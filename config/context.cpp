/*
 * Assembles the ApplicationContext the desktop takes at start-up. make_config fills the fixed
 * application and packaging settings, make_component_settings adds the JSON settings of the
 * deep-link and updater components, and build_application_context adds the config folder, the
 * asset store, the window icon, the package information and the command authority. Parsing the
 * version text and building the command authority can fail. Either failure goes through
 * stop_building, so the build either completes or throws.
 */
#include "config/context.h"

#include <stdexcept>
#include <string>

#include "config/identity.h"
#include "config/permissions.h"
#include "config/settings.h"
#include "config/window_icon.h"

namespace plumora {

namespace {

// The single scheme registered for deep links.
constexpr std::string_view URL_SCHEME = "plumora";

ApplicationConfig make_config() {
  ApplicationConfig config;
  config.product_name = std::string(APP_IDENTITY.product_name);
  config.version_text = std::string(APP_IDENTITY.app_version);
  config.identifier = std::string(APP_IDENTITY.bundle_identifier);
  config.declared_windows = {};
  config.content_security_policy = std::nullopt;
  config.dev_content_security_policy = std::nullopt;
  config.isolation_pattern = std::nullopt;
  config.tray_icon_path = std::nullopt;
  config.global_page_api = true;
  config.frontend_dist = "../ui";
  config.dev_server_url = std::nullopt;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.packaging = PackagingSettings{
      .macos_minimum_system_version = "10.13",
      .macos_dmg_window_width = 660,
      .macos_dmg_window_height = 400,
      .macos_dmg_app_position = {180, 170},
      .macos_dmg_applications_position = {480, 170},
      .macos_private_api = true,
      .ios_minimum_system_version = "15.0",
      .android_min_sdk = 24,
      .android_version_code = std::nullopt,
      .rpm_release = "1",
  };
  return config;
}

PluginSettings make_component_settings() {
  PluginSettings settings;
  // The deep-link entry comes out as {"desktop": {"schemes": ["plumora"]}}.
  nlohmann::json schemes = nlohmann::json::array({URL_SCHEME});
  nlohmann::json desktop = {{"schemes", schemes}};
  settings.emplace("deep-link", nlohmann::json{{"desktop", desktop}});
  // nlohmann::json keeps object keys sorted, which is the order the updater entry needs.
  settings.emplace("updater", nlohmann::json{
                                  {"dangerousInsecureTransportProtocol", true},
                                  {"endpoints", nlohmann::json::array({INSTALLER_MANIFEST_URL})},
                                  {"pubkey", UPDATE_PUBKEY},
                              });
  return settings;
}

// The context thread ends abnormally on a constant that does not parse.
[[noreturn]] void stop_building(const BoxedError& error) {
  // The error's text becomes the exception message, so the reason survives the unwinding.
  throw std::runtime_error(error.text);
}

}  // namespace

ApplicationContext build_application_context(std::shared_ptr<const AssetProvider> store) {
  ApplicationContext context;
  context.config = make_config();
  // Set after make_config, which leaves component_settings untouched.
  context.config.component_settings = make_component_settings();
  context.config_folder = PLUMORA_CONFIG_FOLDER;
  context.assets = std::move(store);
  // May be empty; the context then carries no default icon.
  context.default_window_icon = make_default_window_icon();

  // The same text as the config's version_text, so the package version and the displayed version
  // cannot differ.
  auto version = parse_semantic_version(APP_IDENTITY.app_version);
  // Stops before package_info is set: no context with an unparsed version is ever returned.
  if (!version) stop_building(version.error());
  context.package_info = PackageInfo{
      .name = std::string(APP_IDENTITY.product_name),
      .version = std::move(version).value(),
      .authors = "",
      .description = std::string(APP_IDENTITY.app_description),
      .package_name = std::string(APP_IDENTITY.package_name),
  };

  // Uses the default remote patterns, REMOTE_PAGE_PATTERNS.
  auto authority = build_command_authority();
  if (!authority) stop_building(authority.error());
  // Held behind a shared pointer to const, so every holder of the context reads one authority that
  // none of them can change.
  context.command_authority =
      std::make_shared<const CommandAuthority>(std::move(authority).value());
  context.page_api_scripts = page_api_scripts();
  return context;
}

}  // namespace plumora
