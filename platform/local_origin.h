// How the local origin answers a request: the request path becomes an asset key, with the
// fallbacks that let "/" and unknown paths land on the splash page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"

namespace plumora {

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
