// What the program hands to the desktop once at start: configuration, pages, icon,
// package information, command permissions and page API scripts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/icon.h"
#include "lib/semver.h"
#include "page_api/command_authority.h"
#include "page_api/local_origin.h"
#include "page_api/page_api_scripts.h"
#include "page_api/permission_manifests.h"

namespace plumora {

// Component identifier -> settings. Objects keep their keys sorted (nlohmann::json does).
using PluginSettings = std::map<std::string, nlohmann::json>;

// Values for packages and for other platforms. Nothing in this build reads them; they are
// kept so that the configuration stays whole.
struct PackagingSettings {
  std::string macos_minimum_system_version;  // "10.13"
  uint32_t macos_dmg_window_width = 0;       // the disk image's window, 660 x 400
  uint32_t macos_dmg_window_height = 0;
  std::pair<int32_t, int32_t> macos_dmg_app_position;           // the application icon, (180, 170)
  std::pair<int32_t, int32_t> macos_dmg_applications_position;  // the Applications link, (480, 170)
  bool macos_private_api = false;
  std::string ios_minimum_system_version;  // "15.0"
  uint32_t android_min_sdk = 0;            // 24
  std::optional<uint32_t> android_version_code;
  std::string rpm_release;  // "1"
};

struct ApplicationConfig {
  std::string product_name;
  std::string version_text;
  std::string identifier;
  std::vector<std::string> declared_windows;  // always empty: windows are built in code
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  std::optional<std::string> isolation_pattern;  // none: pages call commands directly
  std::optional<std::string> tray_icon_path;     // none: the tray is built in code
  bool global_page_api = true;
  std::string frontend_dist;  // "../ui"
  std::optional<std::string> dev_server_url;
  std::vector<std::string> bundle_icons;
  PackagingSettings packaging;
  PluginSettings component_settings;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct ApplicationContext {
  ApplicationConfig config;
  std::string config_folder;
  std::shared_ptr<const AssetProvider> assets;
  std::optional<RgbaImage> default_window_icon;
  std::optional<RgbaImage> app_icon;   // none
  std::optional<RgbaImage> tray_icon;  // none: the tray takes the default window icon
  PackageInfo package_info;
  std::shared_ptr<const CommandAuthority> command_authority;
  std::vector<std::string> page_api_scripts;
};

}  // namespace plumora
