// How the local origin answers a request: the request path becomes an asset key, with the
// fallbacks that let "/" and unknown paths land on the splash page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/url.h"

namespace plumora {

// The local origin's host: resolves to loopback in the web engine. The configuration checks at
// compile time that it lies under no service domain (host_under_domain, lib/url.h), so a local
// page never passes for a service page, nor a service page for a local one.
inline constexpr std::string_view LOCAL_ORIGIN_HOST = "plumora-app.localhost";

struct AssetEntry {
  std::string_view key;
  std::basic_string_view<uint8_t> stored;  // compressed bytes
};

// The desktop's embedded-asset interface: the local origin serves from it, and the page store
// (pages/asset_store.h) implements it.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup() {}
  virtual std::optional<std::vector<uint8_t>> get_asset(std::string_view key) const = 0;
  virtual std::vector<AssetEntry> list_assets() const = 0;
  virtual std::vector<std::string> asset_csp_hashes(std::string_view page_key) const = 0;
};

struct LocalResponse {
  std::string key;           // the asset key that answered
  std::string content_type;  // from the key's extension
  std::vector<uint8_t> body;
};

// "/" followed by the path's components joined with "/"; "\" separates components too.
std::string asset_key_for_path(std::string_view path);

// The content type served for a key ("/index.html" -> "text/html; charset=utf-8").
std::string content_type_for_key(std::string_view key);

// request_path: the path of the request URL as it arrived (still percent-encoded, no query).
// Nothing means not found.
std::optional<LocalResponse> serve_local_request(const AssetProvider& assets,
                                                 std::string_view request_path);

}  // namespace plumora
