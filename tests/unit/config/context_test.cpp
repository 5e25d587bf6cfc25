/*
 * Checks what build_application_context assembles around a page store: the product identity and
 * parsed package version, a configuration that declares no window or policy, packaging values for
 * other platforms, exactly two component settings, and the updater's embedded public key, decoded
 * down to its raw key bytes. The fixture builds a fresh context for each TEST_F around a NoAssets
 * store, so a test can compare the provider pointer the context keeps. The last test stands alone
 * and parses the build's addresses.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "config/context.h"
#include "config/identity.h"
#include "config/settings.h"
#include "lib/url.h"

namespace plumora {
namespace {

// Stands in for the page store: the context must keep the very provider it was handed.
struct NoAssets : AssetProvider {
  // Every key misses; no test here reads an asset, they only compare which provider the context
  // holds.
  std::optional<std::vector<uint8_t>> get_asset(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<AssetEntry> list_assets() const override { return {}; }
  std::vector<std::string> asset_csp_hashes(std::string_view) const override { return {}; }
};

class Context : public ::testing::Test {
 protected:
  std::shared_ptr<const AssetProvider> store = std::make_shared<NoAssets>();
  // Members initialize in declaration order, so store exists before the context is built from it;
  // putting context above store would hand it an empty pointer.
  ApplicationContext context = build_application_context(store);
};

TEST_F(Context, IdentityAndPackageInformation) {
  EXPECT_EQ(context.config.product_name, "PlumoraOrvane");
  EXPECT_EQ(PRODUCT_NAME, context.config.product_name);
  EXPECT_EQ(context.config.version_text, "0.2.15");
  EXPECT_EQ(context.config.identifier, "com.plumora.desktop");

  const auto& package = context.package_info;
  EXPECT_EQ(package.name, "PlumoraOrvane");
  EXPECT_EQ(package.version.major, 0u);
  EXPECT_EQ(package.version.minor, 2u);
  EXPECT_EQ(package.version.patch, 15u);
  EXPECT_TRUE(package.version.pre_release.empty());
  EXPECT_TRUE(package.version.build.empty());
  // text() rebuilds the canonical text from the parsed parts, so this ties major, minor and patch
  // back to version_text.
  EXPECT_EQ(package.version.text(), "0.2.15");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Quorvel 桌面客户端");
  EXPECT_EQ(package.package_name, "plumora-desktop");
}

TEST_F(Context, ConfigurationDeclaresNoWindowAndNoPolicy) {
  const auto& config = context.config;
  EXPECT_TRUE(config.declared_windows.empty());
  EXPECT_EQ(config.content_security_policy, std::nullopt);
  EXPECT_EQ(config.dev_content_security_policy, std::nullopt);
  EXPECT_EQ(config.isolation_pattern, std::nullopt);
  EXPECT_EQ(config.tray_icon_path, std::nullopt);
  EXPECT_TRUE(config.global_page_api);
  EXPECT_EQ(config.frontend_dist, "../ui");
  EXPECT_EQ(config.dev_server_url, std::nullopt);
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
  // Compares shared_ptr targets: the context must hold the very object the fixture made, not a
  // copy of it.
  EXPECT_EQ(context.assets, store);
  EXPECT_EQ(context.app_icon, std::nullopt);
  EXPECT_EQ(context.tray_icon, std::nullopt);
  EXPECT_FALSE(context.config_folder.empty());
  EXPECT_EQ(context.page_api_scripts.size(), 8u);
  ASSERT_NE(context.command_authority, nullptr);
}

TEST_F(Context, PackagingValuesForOtherPlatformsAreKept) {
  const auto& packaging = context.config.packaging;
  EXPECT_EQ(packaging.macos_minimum_system_version, "10.13");
  EXPECT_EQ(packaging.macos_dmg_window_width, 660u);
  EXPECT_EQ(packaging.macos_dmg_window_height, 400u);
  EXPECT_EQ(packaging.macos_dmg_app_position, std::make_pair(180, 170));
  EXPECT_EQ(packaging.macos_dmg_applications_position, std::make_pair(480, 170));
  EXPECT_TRUE(packaging.macos_private_api);
  EXPECT_EQ(packaging.ios_minimum_system_version, "15.0");
  EXPECT_EQ(packaging.android_min_sdk, 24u);
  EXPECT_EQ(packaging.android_version_code, std::nullopt);
  EXPECT_EQ(packaging.rpm_release, "1");
}

TEST_F(Context, PluginSettingsHoldExactlyTheSchemeAndTheUpdater) {
  const auto& settings = context.config.component_settings;
  ASSERT_EQ(settings.size(), 2u);
  // The list holds near-miss names such as "deeplink" beside the present "deep-link", and the
  // empty string, so neither a misspelt key nor an empty one may be present.
  for (const char* absent : {"single-instance", "window-state", "opener", "dialog", "notification",
                             "autostart", "deeplink", ""}) {
    EXPECT_EQ(settings.count(absent), 0u) << absent;
  }
  EXPECT_EQ(settings.at("deep-link"),
            nlohmann::json::parse(R"({"desktop":{"schemes":["plumora"]}})"));

  const auto& updater = settings.at("updater");
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys in a sorted map, so this order is alphabetical whatever order
  // the settings were written in.
  for (const auto& item : updater.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dangerousInsecureTransportProtocol", "endpoints",
                                            "pubkey"}));
  // The compact dump has no spaces, so the serialized text must begin with the flag set to true,
  // followed directly by the endpoints key.
  EXPECT_EQ(updater.dump().find("{\"dangerousInsecureTransportProtocol\":true,\"endpoints\":"), 0u);
  EXPECT_EQ(updater.at("dangerousInsecureTransportProtocol"), true);
  ASSERT_TRUE(updater.at("endpoints").is_array());
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0];
  EXPECT_EQ(endpoint, INSTALLER_MANIFEST_URL);
  auto url = parse_url_text(endpoint);
  ASSERT_TRUE(url.ok()) << url.error().text;
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->path, "/PlumoraAPP/latest.json");
}

TEST_F(Context, UpdateKeyIsABase64MinisignPublicKeyFile) {
  const std::string pubkey = context.config.component_settings.at("updater").at("pubkey");
  EXPECT_EQ(pubkey, UPDATE_PUBKEY);
  // 152 base64 characters decode to at most 114 bytes, so the buffer of 152 bytes is always large
  // enough.
  ASSERT_EQ(pubkey.size(), 152u);
  std::vector<unsigned char> file(pubkey.size());
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(file.data(), file.size(), pubkey.data(), pubkey.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // length is the count actually decoded, not the buffer size.
  const std::string text(file.begin(), file.begin() + static_cast<long>(length));
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(text.rfind("untrusted comment: ", 0), 0u) << text;
  std::string key_line = text.substr(first_end + 1);
  ASSERT_FALSE(key_line.empty());
  // The key line must end in a newline; it is dropped before checking that no third line follows.
  ASSERT_EQ(key_line.back(), '\n');
  key_line.pop_back();
  EXPECT_EQ(key_line.find('\n'), std::string::npos) << "more than two lines";
  // "Ed", an 8-byte key id and a 32-byte Ed25519 key.
  std::vector<unsigned char> key(64);
  size_t key_length = 0;
  ASSERT_EQ(sodium_base642bin(key.data(), key.size(), key_line.data(), key_line.size(), nullptr,
                              &key_length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // 2 + 8 + 32 = 42 bytes, the size of a minisign public key; the 64-byte buffer leaves room, so a
  // longer decode shows up here as a wrong length.
  EXPECT_EQ(key_length, 42u);
  EXPECT_EQ(std::string(key.begin(), key.begin() + 2), "Ed");
}

// Where the hosts lie is checked when the build is configured and again at compile time
// (config/settings.h); what is left is what only a parser can tell.
TEST(Settings, AddressesComeFromTheBuildSettings) {
  // The two service domains must be distinct entries.
  EXPECT_NE(SERVICE_DOMAINS[0], SERVICE_DOMAINS[1]);
  auto start = parse_url_text(START_URL);
  ASSERT_TRUE(start.ok()) << start.error().text;
  EXPECT_EQ(start->path, "/new-web/userlogin");
}

}  // namespace
}  // namespace plumora
