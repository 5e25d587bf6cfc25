// The portable update: manifest, version rule, offer, download, signature check, unzip, and the
// batch file that swaps the executable after the program has ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/http.h"
#include "lib/semver.h"
#include "platform/application.h"
#include "updater/check.h"
#include "updater/release.h"

namespace plumora {

constexpr std::chrono::milliseconds PORTABLE_REQUEST_TIMEOUT{20000};
constexpr std::string_view PORTABLE_PLATFORM_KEY = "windows-x86_64";
constexpr std::string_view NEW_EXECUTABLE_NAME = "plumora_update_new.exe";
constexpr std::string_view UPDATE_SCRIPT_NAME = "plumora_update.cmd";
// A staging file of either that no update holds and that has not changed for this long is a
// leftover, removed when a portable update starts.
constexpr std::chrono::seconds STALE_STAGING_AGE{300};
// Five CRLF lines. {new} and {cur} are filled with paths whose "%" are doubled, because cmd
// expands "%" even inside quotes; line 1 switches cmd to UTF-8 so non-ASCII paths survive.
constexpr std::string_view UPDATE_SCRIPT_TEMPLATE =
    "@echo off & chcp 65001 >nul\r\n"
    "ping -n 2 127.0.0.1 >nul\r\n"
    "move /y \"{new}\" \"{cur}\"\r\n"
    "start \"\" \"{cur}\"\r\n"
    "del \"%~f0\"\r\n";

struct PortableRelease {
  std::string version;  // leading "v" removed
  std::string url;
  std::string signature;  // base64 of the signature file's text
  std::optional<std::string> min_version;
  std::string notes;
};

// Never fails: every failure is one console line and, unless silent, the failure message.
void run_portable_update(const ApplicationHandle& app, bool silent,
                         const PortableSources& sources = built_in_portable_sources());

Result<PortableRelease> fetch_portable_release(const HttpClient& client,
                                               std::string_view manifest_url);
// The keys of a parsed manifest, checked in order: version, platform entry, url, signature.
Result<PortableRelease> read_portable_manifest(const nlohmann::json& manifest);

// The package at url, whole in memory; progress reported after each chunk.
Result<ReleasePackage> download_package(const HttpClient& client, std::string_view url,
                                        ProgressReporter& reporter);
// The package checked against its signature with the key (both texts base64, as the manifest
// and the settings carry them).
Status verify_package(std::string_view pubkey, std::string_view signature,
                      const ReleasePackage& package);

// ---- helpers ----
BoxedError current_version_parse_error(const BoxedError& error);
BoxedError remote_version_parse_error(const BoxedError& error);
bool is_forced_update(const std::optional<SemanticVersion>& minimum,
                      const SemanticVersion& running);
BoxedError signature_check_error(const BoxedError& error);
Status mark_installing(const PageWindow& window);
BoxedError archive_open_error(const BoxedError& error);

// The first entry whose name ends with ".exe", any case.
Result<std::string> extract_executable(std::string_view package);
// The batch file's text for the two paths.
Result<std::string> render_update_script(std::string_view new_path, std::string_view cur_path);
// Writes the new executable and the batch file next to the running one and starts the batch.
Status replace_executable(const ApplicationHandle& app, std::string_view exe);

}  // namespace plumora
