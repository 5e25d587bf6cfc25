/*
 * Reads update manifests into a ReleaseRecord, receives a package body into one string while
 * hashing it, and checks the package against a minisign signature. receive_package drives
 * PackageHash: start_background_hash hands a helper thread the reserved buffer, hash_appended
 * publishes each new size, and end_background_hash stops the helper before the buffer can
 * reallocate and again at the end. From then on the receiving thread hashes every further chunk
 * itself, so the bytes are hashed once and in order. check_package runs its decoding steps in
 * PackageCheckStep order and reports the first step that fails.
 */
#include "updater/release.h"

#include <atomic>

#include "lib/base64.h"
#include "lib/byte_buffer.h"
#include "lib/files.h"
#include "lib/json_access.h"
#include "lib/thread.h"
#include "updater/check.h"

namespace plumora {

namespace {

// Hashes the package on a helper thread as it lands in its buffer, so that the receiving thread
// only copies. The helper reads the buffer in place: the buffer must not move while it runs.
constexpr uint64_t HASH_INPUT_ENDED = 1ull << 63;
// The hasher is used by the helper while it runs and by the receiving thread otherwise; the join
// in end_background_hash hands it back. The destructor joins too, so an early error return from
// receive_package never leaves the helper reading a freed buffer.
struct PackageHash {
  MinisignHasher hasher = start_minisign_hash();
  const char* base = nullptr;
  std::atomic<uint64_t> published{0};  // bytes in the buffer, and HASH_INPUT_ENDED at the end
  size_t hashed = 0;                   // the helper's while it runs
  Thread helper;
  ~PackageHash();
};

// Hashes the span between hashed and the published size, and sleeps only when nothing is new.
// Example: published 4096 with hashed 0 hashes 4096 bytes; published still 4096 makes it wait;
// once the end bit is set, filled equals hashed and it returns.
void hash_published(PackageHash& hash) {
  while (true) {
    uint64_t state = hash.published.load(std::memory_order_acquire);
    size_t filled = static_cast<size_t>(state & ~HASH_INPUT_ENDED);
    if (filled > hash.hashed) {
      update_minisign_hash(hash.hasher,
                           std::string_view(hash.base + hash.hashed, filled - hash.hashed));
      hash.hashed = filled;
    } else if (state & HASH_INPUT_ENDED) {
      return;
    } else {
      hash.published.wait(state, std::memory_order_acquire);
    }
  }
}

void start_background_hash(PackageHash& hash, const std::string& buffer) {
  hash.base = buffer.data();
  // Hashing starts at the buffer's current size; the size is stored before the thread exists, so
  // the helper never sees an older value.
  hash.hashed = buffer.size();
  hash.published.store(buffer.size());
  // No thread to spare: the receiving thread hashes.
  if (auto helper = start_thread({"package-hash"}, [&hash] { hash_published(hash); })) {
    hash.helper = std::move(*helper);
  }
}

// Returns once every published byte has been hashed; later bytes are hashed by the caller.
void end_background_hash(PackageHash& hash) {
  // Returns at once when there is no helper or it has already been joined, so the calls from
  // receive_package and the destructor may repeat.
  if (!hash.helper.joinable()) return;
  // The size bits are kept, so the helper still hashes everything published before it sees the end
  // bit and returns.
  hash.published.fetch_or(HASH_INPUT_ENDED, std::memory_order_release);
  hash.published.notify_one();
  hash.helper.join();
}

PackageHash::~PackageHash() {
  end_background_hash(*this);
}

// After `chunk` has been appended to `buffer`.
void hash_appended(PackageHash& hash, const std::string& buffer, std::string_view chunk) {
  if (!hash.helper.joinable()) {
    update_minisign_hash(hash.hasher, chunk);
    return;
  }
  // The release store pairs with the helper's acquire load, so the appended bytes are visible
  // before the helper reads them.
  hash.published.store(buffer.size(), std::memory_order_release);
  hash.published.notify_one();
}

}  // namespace

Result<nlohmann::json> fetch_manifest(const HttpClient& client, std::string_view url,
                                      std::string_view parse_error_prefix) {
  // A copy, so the manifest cap never changes the caller's client.
  HttpClient capped = client;
  capped.max_body_bytes = MAX_MANIFEST_BYTES;
  auto response = http_get(capped, url);
  if (!response) return std::move(response).take_error();
  auto text = read_body_text(*response);
  if (!text) return std::move(text).take_error();
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string(parse_error_prefix) + e.what());
  }
}

std::optional<std::string> manifest_version(const nlohmann::json& manifest) {
  const std::string* version = json_text_member(manifest, "version");
  if (!version) return std::nullopt;
  std::string_view v = *version;
  while (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

std::optional<std::string> copy_min_version(const std::string* text) {
  if (!text) return std::nullopt;
  return *text;
}

Result<ReleaseRecord> read_release(const nlohmann::json& manifest, std::string_view platform,
                                   const ManifestTexts& texts) {
  std::optional<std::string> version = manifest_version(manifest);
  if (!version) return make_error(texts.no_version);
  const nlohmann::json* platforms = json_member(manifest, "platforms");
  const nlohmann::json* entry =
      platforms ? json_member(*platforms, std::string(platform).c_str()) : nullptr;
  // A missing "platforms" and a missing or non-object entry give the same no_entry text.
  if (!entry || !entry->is_object()) return make_error(texts.no_entry);
  const std::string* url = json_text_member(*entry, "url");
  if (!url) return make_error(texts.no_url);
  const std::string* signature = json_text_member(*entry, "signature");
  if (!signature) return make_error(texts.no_signature);

  ReleaseRecord release{std::move(*version), *url, *signature, std::nullopt, std::nullopt};
  release.min_version = copy_min_version(json_text_member(manifest, "min_version"));
  // notes stays empty when absent or not a text, as min_version does.
  if (const std::string* notes = json_text_member(manifest, "notes")) release.notes = *notes;
  return release;
}

Result<HttpResponse> request_package(const HttpClient& client, std::string_view url) {
  HttpClient capped = client;
  capped.max_body_bytes = MAX_PACKAGE_BYTES;
  return http_get(capped, url);
}

Result<ReleasePackage> receive_package(HttpResponse& response,
                                       const PackageChunkCallback& on_chunk) {
  std::optional<uint64_t> total = response.declared_length;
  ReleasePackage package;
  // One allocation when the size is known (the client has refused a size above the cap).
  if (total) reserve_claimed(package.bytes, *total);
  BufferPrefault prefault;
  start_prefault(prefault, package.bytes);
  // Hashed while it arrives, so the signature check need not read the package again.
  PackageHash hash;
  // The helper runs only when the size is known and the buffer reserved; otherwise every chunk is
  // hashed on this thread.
  if (total) start_background_hash(hash, package.bytes);
  while (true) {
    auto chunk = next_body_chunk(response);
    if (!chunk) return std::move(chunk).take_error();
    if (!chunk->has_value()) break;
    // Growing moves the buffer from under the helper.
    if (package.bytes.size() + (*chunk)->size() > package.bytes.capacity()) {
      end_background_hash(hash);
    }
    append_prefaulted(prefault, package.bytes, **chunk);
    hash_appended(hash, package.bytes, **chunk);
    if (on_chunk) on_chunk((*chunk)->size(), package.bytes.size(), total);
  }
  // Every published byte must be hashed before the digest is finished.
  end_background_hash(hash);
  package.hash = finish_minisign_hash(hash.hasher);
  stop_prefault(prefault);
  return package;
}

Result<std::string> decode_base64_text(std::string_view text) {
  auto bytes = decode_base64(trim_unicode_whitespace(text));
  if (!bytes) return std::move(bytes).take_error();
  std::string checked = utf8_lossy(*bytes);
  // utf8_lossy changes a string only at invalid UTF-8, so the first differing byte is reported:
  // "ab" followed by byte 0xFF reports byte 2.
  if (checked != *bytes) {
    size_t at = 0;
    while (at < bytes->size() && at < checked.size() && (*bytes)[at] == checked[at]) ++at;
    return make_error("base64 解码失败: invalid UTF-8 at byte " + std::to_string(at));
  }
  return std::move(bytes).value();
}

// Each step stops at the first failure; nothing is returned only when verify_minisign accepts the
// package.
std::optional<PackageCheckFailure> check_package(std::string_view pubkey,
                                                 std::string_view signature,
                                                 const ReleasePackage& package) {
  using Step = PackageCheckStep;
  auto key_text = decode_base64_text(pubkey);
  if (!key_text) return PackageCheckFailure{Step::KeyText, std::move(key_text).take_error()};
  auto signature_text = decode_base64_text(signature);
  if (!signature_text) {
    return PackageCheckFailure{Step::SignatureText, std::move(signature_text).take_error()};
  }
  auto key = decode_minisign_public_key(*key_text);
  if (!key) return PackageCheckFailure{Step::Key, std::move(key).take_error()};
  auto sig = decode_minisign_signature(*signature_text);
  if (!sig) return PackageCheckFailure{Step::Signature, std::move(sig).take_error()};
  Status verified = verify_minisign(*key, *sig, package.bytes, package.hash);
  if (!verified.ok()) return PackageCheckFailure{Step::Match, std::move(verified).take_error()};
  return std::nullopt;
}

}  // namespace plumora
