#include "updater/updater_component.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/base64.h"
#include "lib/byte_buffer.h"
#include "lib/http.h"
#include "lib/json_access.h"
#include "lib/minisign.h"
#include "platform/system.h"

namespace plumora {

namespace {

Status check_transport(const ParsedUrl& url, bool insecure_allowed) {
  if (url.scheme == "https" || insecure_allowed) return success();
  return failure("updater endpoint " + url.full_text() +
                 " does not use https, and insecure transport is not allowed");
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Placeholders may reach us percent-encoded once the address has been parsed.
std::string fill_placeholders(std::string url, const Updater& updater) {
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", updater.config.current_version.text()},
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
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

Result<ManifestRelease> read_manifest(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return make_error("update manifest is not a JSON object");
  const std::string* version = json_text_member(manifest, "version");
  if (!version) return make_error("update manifest has no \"version\" text");
  std::string_view version_text = *version;
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto parsed = parse_semantic_version(version_text);
  if (!parsed) return make_error("update manifest version is invalid: " + parsed.error().text);
  const std::string target = updater_target();
  const nlohmann::json* platforms = json_member(manifest, "platforms");
  const nlohmann::json* entry = platforms ? json_member(*platforms, target.c_str()) : nullptr;
  if (!entry || !entry->is_object()) {
    return make_error("update manifest has no \"" + target + "\" entry under \"platforms\"");
  }
  const std::string* url = json_text_member(*entry, "url");
  if (!url) return make_error("update manifest entry \"" + target + "\" has no \"url\" text");
  const std::string* signature = json_text_member(*entry, "signature");
  if (!signature) {
    return make_error("update manifest entry \"" + target + "\" has no \"signature\" text");
  }
  ManifestRelease release{std::move(parsed).value(), std::nullopt, *url, *signature};
  if (const std::string* notes = json_text_member(manifest, "notes")) release.notes = *notes;
  return release;
}

Result<nlohmann::json> fetch_manifest(const HttpClient& client, const std::string& url) {
  auto response = http_get(client, url);
  if (!response) return std::move(response).take_error();
  auto body = read_body_text(*response);
  if (!body) return std::move(body).take_error();
  try {
    return nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("update manifest is not JSON: ") + e.what());
  }
}

Status verify_package(const std::string& pubkey_b64, const std::string& signature_b64,
                      std::string_view package) {
  auto key_text = decode_base64(pubkey_b64);
  if (!key_text) return failure("updater public key: " + key_text.error().text);
  auto key = decode_minisign_public_key(*key_text);
  if (!key) return failure("updater public key: " + key.error().text);
  auto sig_text = decode_base64(signature_b64);
  if (!sig_text) return failure("update signature: " + sig_text.error().text);
  auto sig = decode_minisign_signature(*sig_text);
  if (!sig) return failure("update signature: " + sig.error().text);
  if (auto status = verify_minisign(*key, *sig, package); !status.ok()) {
    return failure("update signature verification failed: " + status.error().text);
  }
  return success();
}

std::string errno_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// A folder of our own under the shared temp folder, so nobody can plant a file or link where
// the installer is written.
Result<std::filesystem::path> private_temp_folder(const std::filesystem::path& temp) {
  std::string pattern = (temp / "plumora-update-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    return make_error("cannot create the installer folder: " + errno_text(errno));
  return std::filesystem::path(pattern);
}

}  // namespace

std::string updater_target() {
  return std::string(UPDATER_OS) + "-" + std::string(UPDATER_ARCH);
}

Result<UpdaterBuilder> updater_builder(const ApplicationHandle& app) {
  const nlohmann::json* settings = plugin_setting(app, "updater");
  if (!settings || !settings->is_object()) return make_error("the updater has no settings");
  UpdaterBuilder builder;
  builder.app = app;
  builder.current_version = package_version(app);
  if (const nlohmann::json* insecure =
          json_member(*settings, "dangerousInsecureTransportProtocol")) {
    if (!insecure->is_boolean()) {
      return make_error("updater setting \"dangerousInsecureTransportProtocol\" is not a boolean");
    }
    builder.insecure_transport = insecure->get<bool>();
  }
  const std::string* pubkey = json_text_member(*settings, "pubkey");
  if (!pubkey) return make_error("updater setting \"pubkey\" is missing");
  builder.pubkey = *pubkey;
  if (const nlohmann::json* endpoints = json_member(*settings, "endpoints")) {
    if (!endpoints->is_array()) return make_error("updater setting \"endpoints\" is not a list");
    std::vector<ParsedUrl> parsed;
    for (const auto& e : *endpoints) {
      if (!e.is_string()) return make_error("updater endpoint is not a text");
      auto url = parse_url_text(e.get<std::string>());
      if (!url) return make_error("updater endpoint is not a URL: " + url.error().text);
      parsed.push_back(std::move(url).value());
    }
    if (auto status = set_updater_endpoints(builder, parsed); !status.ok())
      return std::move(std::move(status).take_error());
  }
  return builder;
}

Status set_updater_endpoints(UpdaterBuilder& builder, const std::vector<ParsedUrl>& endpoints) {
  std::vector<std::string> texts;
  for (const auto& url : endpoints) {
    if (auto status = check_transport(url, builder.insecure_transport); !status.ok()) return status;
    texts.push_back(url.full_text());
  }
  builder.endpoints = std::move(texts);
  return success();
}

Result<Updater> build_updater(UpdaterBuilder builder) {
  if (builder.endpoints.empty()) return make_error("the updater has no endpoint set");
  return Updater{std::move(builder)};
}

Result<std::optional<UpdateRecord>> query_update(const Updater& updater) {
  auto client = make_http_client(UPDATER_REQUEST_TIMEOUT);
  if (!client) return std::move(client).take_error();
  std::optional<BoxedError> last_error;
  for (const auto& endpoint : updater.config.endpoints) {
    auto manifest = fetch_manifest(*client, fill_placeholders(endpoint, updater));
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    auto release = read_manifest(*manifest);
    if (!release) {
      last_error = release.error();
      continue;
    }
    if (!(release->version > updater.config.current_version)) {
      return std::optional<UpdateRecord>{};
    }
    UpdateRecord record;
    record.running_version = updater.config.current_version.text();
    record.offered_version = release->version.text();
    record.release_notes = release->notes;
    record.manifest_json = std::move(manifest).value();
    record.download_url = release->url;
    record.signature = release->signature;
    return std::optional<UpdateRecord>(std::move(record));
  }
  return make_error(last_error ? last_error->text : "the updater has no endpoint set");
}

Status fetch_and_install_update(const Updater& updater, const UpdateRecord& update,
                                const UpdateChunkCallback& on_chunk,
                                const UpdateFinishCallback& on_finish) {
  auto client = make_http_client(UPDATER_REQUEST_TIMEOUT);
  if (!client) return client.error();
  client->error_for_status = false;
  auto response = http_get(*client, update.download_url);
  if (!response) return response.error();
  if (response->status < 200 || response->status > 299) {
    return failure("Download request failed with status: " + std::to_string(response->status));
  }
  std::string package;
  if (response->declared_length) reserve_claimed(package, *response->declared_length);
  while (true) {
    auto chunk = next_body_chunk(*response);
    if (!chunk) return chunk.error();
    if (!chunk->has_value()) break;
    append_to_buffer(package, **chunk);
    if (on_chunk) on_chunk((*chunk)->size(), response->declared_length);
  }
  if (on_finish) on_finish();

  if (auto status = verify_package(updater.config.pubkey, update.signature, package); !status.ok())
    return status;

  const ApplicationHandle& app = updater.config.app;
  auto temp = temp_directory(app);
  if (!temp) return temp.error();
  auto folder = private_temp_folder(*temp);
  if (!folder) return folder.error();
  std::filesystem::path installer = *folder / UPDATER_INSTALLER_NAME;
  if (auto status = write_whole_file(installer, package); !status.ok()) return status;
  if (::chmod(installer.c_str(), 0700) != 0) {
    return failure("cannot make the installer executable: " + errno_text(errno));
  }
  ProcessCommand command{installer.string(), {}, CREATE_NO_WINDOW};
  if (auto status = start_process(app, command); !status.ok()) {
    return failure("cannot start the installer: " + status.error().text);
  }
  exit_application(app, 0);
  return success();
}

}  // namespace plumora
