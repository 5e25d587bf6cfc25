/*
 * Runs the installer-mode updater: builds UpdaterSettings from the "updater" component settings,
 * asks manifest endpoints for a newer semantic version, then downloads, verifies and runs the
 * installer. query_update fills URL placeholders and tries the endpoints in order, moving on after
 * a fetch or read failure and keeping the last error; the first manifest that reads decides
 * between no update and an UpdateRecord. fetch_and_install_update takes that record through
 * receive_package and check_package, writes the package into a new private temp folder, starts it
 * and asks the application to exit. The transport rule is applied when endpoints are set, using
 * the insecure flag read before them.
 */
#include "updater/updater_component.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/http.h"
#include "lib/json_access.h"
#include "lib/text.h"
#include "platform/system.h"
#include "updater/release.h"

namespace plumora {

namespace {

Status check_transport(const ParsedUrl& url, bool insecure_allowed) {
  // Any scheme other than "https", plain "http" included, passes only when insecure transport is
  // allowed.
  if (url.scheme == "https" || insecure_allowed) return success();
  return failure("updater endpoint " + url.full_text() +
                 " does not use https, and insecure transport is not allowed");
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that contains the placeholder is not
  // replaced again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Placeholders may reach us percent-encoded once the address has been parsed.
std::string fill_placeholders(std::string url, const Updater& updater) {
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", updater.settings.current_version.text()},
      {"target", std::string(UPDATER_OS)},
      {"arch", std::string(UPDATER_ARCH)},
      {"bundle_type", std::string(UPDATER_BUNDLE_TYPE)},
  };
  for (const auto& [name, value] : values) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

struct ManifestRelease {
  SemanticVersion version;
  ReleaseRecord record;
};

Result<ManifestRelease> read_manifest(const nlohmann::json& manifest) {
  // A non-object root gets its own text here rather than the missing-version text manifest_version
  // would lead to.
  if (!manifest.is_object()) return make_error("update manifest is not a JSON object");
  // The version is checked whole before the platform entry.
  std::optional<std::string> version = manifest_version(manifest);
  if (!version) return make_error("update manifest has no \"version\" text");
  // The version must parse as a semantic version before the platform entry is looked at, so a bad
  // version is reported even when the entry is also missing.
  auto parsed = parse_semantic_version(*version);
  if (!parsed) return make_error("update manifest version is invalid: " + parsed.error().text);
  const std::string target = updater_target();
  const ManifestTexts texts{
      .no_version = "update manifest has no \"version\" text",
      .no_entry = "update manifest has no \"" + target + "\" entry under \"platforms\"",
      .no_url = "update manifest entry \"" + target + "\" has no \"url\" text",
      .no_signature = "update manifest entry \"" + target + "\" has no \"signature\" text",
  };
  // read_release finds the version again; no_version repeats the earlier text so either path words
  // it the same.
  auto record = read_release(manifest, target, texts);
  if (!record) return std::move(record).take_error();
  return ManifestRelease{std::move(parsed).value(), std::move(record).value()};
}

Status verify_package(const std::string& pubkey_b64, const std::string& signature_b64,
                      const ReleasePackage& package) {
  std::optional<PackageCheckFailure> failed = check_package(pubkey_b64, signature_b64, package);
  if (!failed) return success();
  // Failures decoding the key text or the key are worded as key errors, those of the signature
  // text or signature as signature errors; only Match falls through to the verification text.
  switch (failed->step) {
    case PackageCheckStep::KeyText:
    case PackageCheckStep::Key:
      return failure("updater public key: " + failed->error.text);
    case PackageCheckStep::SignatureText:
    case PackageCheckStep::Signature:
      return failure("update signature: " + failed->error.text);
    case PackageCheckStep::Match:
      break;
  }
  return failure("update signature verification failed: " + failed->error.text);
}

// A folder of our own under the shared temp folder, so nobody can plant a file or link where
// the installer is written.
Result<std::filesystem::path> private_temp_folder(const std::filesystem::path& temp) {
  // mkdtemp replaces the six X characters in place, so pattern must be writable and afterwards
  // names the folder it created with owner-only access.
  std::string pattern = (temp / "plumora-update-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    return make_error("cannot create the installer folder: " + os_error_text(errno));
  return std::filesystem::path(pattern);
}

}  // namespace

std::string updater_target() {
  return std::string(UPDATER_OS) + "-" + std::string(UPDATER_ARCH);
}

Result<UpdaterSettings> updater_settings(const ApplicationHandle& app) {
  const nlohmann::json* entry = component_setting(app, "updater");
  if (!entry || !entry->is_object()) return make_error("the updater has no settings");
  UpdaterSettings settings;
  settings.app = app;
  settings.current_version = package_version(app);
  // Optional and false by default; read before the endpoints because set_updater_endpoints checks
  // each address against it.
  if (const nlohmann::json* insecure = json_member(*entry, "dangerousInsecureTransportProtocol")) {
    if (!insecure->is_boolean()) {
      return make_error("updater setting \"dangerousInsecureTransportProtocol\" is not a boolean");
    }
    settings.insecure_transport = insecure->get<bool>();
  }
  const std::string* pubkey = json_text_member(*entry, "pubkey");
  if (!pubkey) return make_error("updater setting \"pubkey\" is missing");
  settings.pubkey = *pubkey;
  // When "endpoints" is absent the list stays empty and build_updater fails; one non-text or
  // unparsable element fails the whole settings.
  if (const nlohmann::json* endpoints = json_member(*entry, "endpoints")) {
    if (!endpoints->is_array()) return make_error("updater setting \"endpoints\" is not a list");
    std::vector<ParsedUrl> parsed;
    for (const auto& e : *endpoints) {
      if (!e.is_string()) return make_error("updater endpoint is not a text");
      auto url = parse_url_text(e.get<std::string>());
      if (!url) return make_error("updater endpoint is not a URL: " + url.error().text);
      parsed.push_back(std::move(url).value());
    }
    if (auto status = set_updater_endpoints(settings, parsed); !status.ok())
      return std::move(status).take_error();
  }
  return settings;
}

Status set_updater_endpoints(UpdaterSettings& settings, const std::vector<ParsedUrl>& endpoints) {
  std::vector<std::string> texts;
  for (const auto& url : endpoints) {
    // The first refused address returns before settings.endpoints is touched, so the old list is
    // kept whole.
    if (auto status = check_transport(url, settings.insecure_transport); !status.ok())
      return status;
    texts.push_back(url.full_text());
  }
  settings.endpoints = std::move(texts);
  return success();
}

Result<Updater> build_updater(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return make_error("the updater has no endpoint set");
  return Updater{std::move(settings)};
}

Result<std::optional<UpdateRecord>> query_update(const Updater& updater) {
  auto client = make_http_client(UPDATER_REQUEST_TIMEOUT);
  if (!client) return std::move(client).take_error();
  std::optional<BoxedError> last_error;
  for (const auto& endpoint : updater.settings.endpoints) {
    auto manifest = fetch_manifest(*client, fill_placeholders(endpoint, updater),
                                   "update manifest is not JSON: ");
    // A failing endpoint only records its error; the loop goes on to the next one.
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    auto release = read_manifest(*manifest);
    if (!release) {
      last_error = release.error();
      continue;
    }
    // An equal or older version means no update, and later endpoints are not asked.
    if (!(release->version > updater.settings.current_version)) {
      return std::optional<UpdateRecord>{};
    }
    UpdateRecord record;
    record.running_version = updater.settings.current_version.text();
    record.offered_version = release->version.text();
    record.release_notes = release->record.notes;
    record.manifest_json = std::move(manifest).value();
    record.download_url = release->record.url;
    record.signature = release->record.signature;
    return std::optional<UpdateRecord>(std::move(record));
  }
  // Reached only when every endpoint failed; last_error is empty only when there were no
  // endpoints.
  return make_error(last_error ? last_error->text : "the updater has no endpoint set");
}

Status fetch_and_install_update(const Updater& updater, const UpdateRecord& update,
                                const UpdateChunkCallback& on_chunk,
                                const UpdateFinishCallback& on_finish) {
  auto client = make_http_client(UPDATER_REQUEST_TIMEOUT);
  if (!client) return client.error();
  // The status is checked below instead, so the message carries the code: a 404 gives "Download
  // request failed with status: 404".
  client->error_for_status = false;
  auto response = request_package(*client, update.download_url);
  if (!response) return response.error();
  if (response->status < 200 || response->status > 299) {
    return failure("Download request failed with status: " + std::to_string(response->status));
  }
  auto package =
      receive_package(*response, [&](uint64_t length, uint64_t, std::optional<uint64_t> declared) {
        if (on_chunk) on_chunk(length, declared);
      });
  if (!package) return package.error();
  if (on_finish) on_finish();

  if (auto status = verify_package(updater.settings.pubkey, update.signature, *package);
      !status.ok()) {
    return status;
  }

  const ApplicationHandle& app = updater.settings.app;
  auto temp = temp_directory(app);
  if (!temp) return temp.error();
  // A new folder for each install, so the installer path never points at an earlier file.
  auto folder = private_temp_folder(*temp);
  if (!folder) return folder.error();
  std::filesystem::path installer = *folder / UPDATER_INSTALLER_NAME;
  if (auto status = write_whole_file(installer, package->bytes); !status.ok()) return status;
  // 0700 lets only the owner read, write and run the installer.
  if (::chmod(installer.c_str(), 0700) != 0) {
    return failure("cannot make the installer executable: " + os_error_text(errno));
  }
  ProcessCommand command{installer.string(), {}, CREATE_NO_WINDOW};
  if (auto status = start_process(app, command); !status.ok()) {
    return failure("cannot start the installer: " + status.error().text);
  }
  exit_application(app, 0);
  return success();
}

}  // namespace plumora
