// The program's identity values.
#pragma once

#include <string_view>

namespace plumora {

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
    .app_version = "0.2.15",
    .bundle_identifier = "com.plumora.desktop",
    .app_description = "Quorvel 桌面客户端",
    .package_name = "plumora-desktop",
};

}  // namespace plumora
