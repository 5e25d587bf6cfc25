// The program's four local files, built in as Brotli streams and handed out decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page_api/local_origin.h"

namespace plumora {

// The tables the build writes (embedded_assets.cpp in the build tree), in table order:
// "/logo-white.png", "/update-progress.html", "/error.html", "/index.html".
std::span<const AssetEntry> builtin_asset_table();

// A page key with that page's own content-security-policy hashes.
struct PageCspHashes {
  std::string_view page_key;
  std::span<const std::string_view> hashes;
};

// Read-only once made and safe to read from several threads: every lookup decodes into a
// buffer of its own. It only refers to the tables, which last for the whole run.
struct EmbeddedAssetStore final : AssetProvider {
  std::span<const AssetEntry> assets;
  std::span<const std::string_view> global_csp_hashes;
  std::span<const PageCspHashes> page_csp_hashes;

  explicit EmbeddedAssetStore(std::span<const AssetEntry> table) : assets(table) {}

  // Exact, byte-for-byte key match; nothing when the key is absent or its stream is corrupt.
  std::optional<std::vector<uint8_t>> get_asset(std::string_view key) const override;
  std::vector<AssetEntry> list_assets() const override;
  std::vector<std::string> asset_csp_hashes(std::string_view page_key) const override;
};

// The store over the built-in tables, ready to move into the context thread.
std::shared_ptr<const AssetProvider> make_embedded_asset_store();

// One complete Brotli stream decoded, or nothing when it does not decode.
std::optional<std::vector<uint8_t>> decode_brotli_stream(std::basic_string_view<uint8_t> stored);

}  // namespace plumora
