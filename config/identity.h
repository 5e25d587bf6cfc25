// The program's identity values.
#pragma once

#include <string_view>

#include "config/build_settings.h"

namespace plumora {

// The version of this source. A build given PLUMORA_APP_VERSION is that version instead (the
// demo's update is the program built as the next version).
inline constexpr std::string_view SOURCE_VERSION = "0.2.15";

// Window titles, tray tooltip, shortcut name and notification all show this text.
inline constexpr std::string_view PRODUCT_NAME = "PlumoraOrvane";

struct AppIdentity {
  std::string_view product_name;
  std::string_view app_version;  // parsed into the package information's SemanticVersion
  std::string_view bundle_identifier;
  std::string_view app_description;
  std::string_view package_name;
};

inline constexpr AppIdentity APP_IDENTITY{
    .product_name = PRODUCT_NAME,
    .app_version = *build_settings::APP_VERSION ? std::string_view(build_settings::APP_VERSION)
                                                : SOURCE_VERSION,
    .bundle_identifier = "com.plumora.desktop",
    .app_description = "Quorvel 桌面客户端",
    .package_name = "plumora-desktop",
};

}  // namespace plumora
