/*
 * Turns a local-origin request path into an asset key and serves that asset. The path is decoded
 * and tried under four candidate keys in order, and the first key the AssetProvider holds answers,
 * typed by its extension.
 */
#include "page_api/local_origin.h"

#include <array>

#include "lib/text.h"

namespace plumora {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string asset_key_for_path(std::string_view path) {
  std::string key;
  size_t start = 0;
  // Runs once past the last separator so the final component is kept. Empty components are
  // dropped, so "a//b\c/" becomes "/a/b/c" and an empty path becomes "/".
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty()) {
      key += '/';
      key += component;
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

std::string content_type_for_key(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Kind, 9> kinds{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".png", "image/png"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The first suffix in table order wins, compared case-sensitively, so ".PNG" falls through to
  // the octet-stream default.
  for (const Kind& kind : kinds) {
    if (ends_with(key, kind.extension)) return std::string(kind.type);
  }
  return "application/octet-stream";
}

std::optional<LocalResponse> serve_local_request(const AssetProvider& assets,
                                                 std::string_view request_path) {
  if (ends_with(request_path, "/")) request_path.remove_suffix(1);
  // Invalid UTF-8 becomes U+FFFD, so every decoded key is valid text.
  std::string path = utf8_lossy(percent_decode(request_path));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // For "/about" the keys tried are "/about", "/about.html", "/about/index.html", then
  // "/index.html". An unknown path therefore gets the splash page, and nothing is returned only
  // when "/index.html" is missing too.
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                              "index.html"};
  for (const std::string& candidate : candidates) {
    std::string key = asset_key_for_path(candidate);
    if (auto body = assets.get_asset(key)) {
      LocalResponse response;
      response.content_type = content_type_for_key(key);
      response.key = std::move(key);
      response.body = std::move(*body);
      return response;
    }
  }
  return std::nullopt;
}

}  // namespace plumora
