// The desktop's updater component (installer mode): reads its "updater" settings, checks a
// manifest for a newer version, downloads the package, verifies its minisign signature and
// starts the installer, ending the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"
#include "lib/semver.h"
#include "lib/url.h"
#include "platform/application.h"

namespace plumora {

constexpr std::string_view UPDATER_OS = "linux";
#if defined(__x86_64__)
constexpr std::string_view UPDATER_ARCH = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view UPDATER_ARCH = "aarch64";
#elif defined(__i386__)
constexpr std::string_view UPDATER_ARCH = "i686";
#elif defined(__arm__)
constexpr std::string_view UPDATER_ARCH = "armv7";
#else
constexpr std::string_view UPDATER_ARCH = "unknown";
#endif
// The manifest's "platforms" entry for this build, e.g. "linux-x86_64".
std::string updater_target();
// What "{{bundle_type}}" becomes: the installer is a plain executable.
constexpr std::string_view UPDATER_BUNDLE_TYPE = "bin";
constexpr std::chrono::milliseconds UPDATER_REQUEST_TIMEOUT{20000};
// File name of the downloaded installer, inside a private folder under the temp folder.
constexpr std::string_view UPDATER_INSTALLER_NAME = "plumora_update_installer";

struct UpdaterSettings {
  ApplicationHandle app;
  bool insecure_transport = false;  // "dangerousInsecureTransportProtocol"
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  SemanticVersion current_version;
};

struct Updater {
  UpdaterSettings settings;
};

// An offered update, as the check found it.
struct UpdateRecord {
  std::string running_version;
  std::string offered_version;
  std::optional<std::string> release_notes;
  nlohmann::json manifest_json;
  std::string download_url;
  std::string signature;  // base64 of the signature file's text
};

// From the "updater" settings and the package version.
Result<UpdaterSettings> updater_settings(const ApplicationHandle& app);
// Replaces the address list; refuses a non-https address unless insecure transport is allowed.
Status set_updater_endpoints(UpdaterSettings& settings, const std::vector<ParsedUrl>& endpoints);
// Fails when no address is set.
Result<Updater> build_updater(UpdaterSettings settings);

// Nothing when the manifest offers no newer version. The addresses are tried in order.
Result<std::optional<UpdateRecord>> query_update(const Updater& updater);

// Called after each chunk with its length and the declared size, if any.
using UpdateChunkCallback = std::function<void(uint64_t chunk_length, std::optional<uint64_t>)>;
// Called once after the last chunk, before the signature check.
using UpdateFinishCallback = std::function<void()>;

// Downloads, verifies and installs. On success the installer has been started and the
// application asked to exit with code 0.
Status fetch_and_install_update(const Updater& updater, const UpdateRecord& update,
                                const UpdateChunkCallback& on_chunk,
                                const UpdateFinishCallback& on_finish);

}  // namespace plumora
