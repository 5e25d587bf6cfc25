// The release an update manifest offers and its package, for both update modes: fetching and
// reading the manifest, receiving the package and checking its signature. Each mode words the
// failures its own way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/http.h"
#include "lib/minisign.h"
#include "lib/result.h"

namespace plumora {

// No real manifest comes near this; a larger body fails like any other failed download.
constexpr uint64_t MAX_MANIFEST_BYTES = 1ull << 20;
// The most a package may be, declared or as it arrives.
constexpr uint64_t MAX_PACKAGE_BYTES = 1ull << 30;
// An allocation on the update path failed: that update ends, the program goes on.
constexpr std::string_view OUT_OF_MEMORY_TEXT = "内存不足，无法完成更新";

// The manifest at url as JSON, its body capped at MAX_MANIFEST_BYTES. A body that is not JSON
// fails with parse_error_prefix followed by the reader's text.
Result<nlohmann::json> fetch_manifest(const HttpClient& client, std::string_view url,
                                      std::string_view parse_error_prefix);

// What a manifest says about the release for one platform.
struct ReleaseRecord {
  std::string version;  // all leading "v" removed
  std::string url;
  std::string signature;  // base64 of the signature file's text
  std::optional<std::string> min_version;
  std::optional<std::string> notes;
};

// The text each mode shows for a required key that is missing or not of its type.
struct ManifestTexts {
  std::string no_version;
  std::string no_entry;  // the platform entry, or "platforms" itself
  std::string no_url;
  std::string no_signature;
};

// The "version" text with all leading "v" removed; nothing when absent or not a text (also
// when the root is no object).
std::optional<std::string> manifest_version(const nlohmann::json& manifest);
// The manifest's optional "min_version" text, owned.
std::optional<std::string> copy_min_version(const std::string* text);
// The required keys in order (version, platform entry, url, signature), then the optional ones.
Result<ReleaseRecord> read_release(const nlohmann::json& manifest, std::string_view platform,
                                   const ManifestTexts& texts);

// ---- the package ----
struct ReleasePackage {
  std::string bytes;
  MinisignDigest hash;  // BLAKE2b-512 of bytes, taken as they arrived
};

// GET of a package address, the body capped at MAX_PACKAGE_BYTES; the status rule is the
// client's.
Result<HttpResponse> request_package(const HttpClient& client, std::string_view url);
// After each chunk: its length, the bytes so far and the declared size, if any.
using PackageChunkCallback =
    std::function<void(uint64_t chunk_length, uint64_t received, std::optional<uint64_t> declared)>;
// The rest of the response body, whole in memory, hashed on the way.
Result<ReleasePackage> receive_package(HttpResponse& response,
                                       const PackageChunkCallback& on_chunk);

// The steps of a package check, in the order they run.
enum class PackageCheckStep { KeyText, SignatureText, Key, Signature, Match };
struct PackageCheckFailure {
  PackageCheckStep step;
  BoxedError error;  // the decoder's or the verifier's own text
};
// Trimmed, decoded standard base64, which must be UTF-8 text.
Result<std::string> decode_base64_text(std::string_view text);
// The package against its signature with the key, both base64 texts as the settings and the
// manifest carry them. Nothing when the package is the signed one.
std::optional<PackageCheckFailure> check_package(std::string_view pubkey,
                                                 std::string_view signature,
                                                 const ReleasePackage& package);

}  // namespace plumora
