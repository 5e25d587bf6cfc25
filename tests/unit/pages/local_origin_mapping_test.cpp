/*
 * Tests how serve_local_request maps a request path to an asset key and answers with that asset's
 * body and a content type. The path is percent-decoded, invalid UTF-8 is replaced, and the path is
 * split on "/" and "\" with empty components dropped. The resulting key is tried as it is, then
 * with ".html" added, then with "/index.html" added, and last of all "/index.html" alone is tried.
 * RecordingAssets is a provider over a plain map that logs every key it is asked for, which shows
 * the order of these tries. The real embedded store shows the mapping end to end.
 */
#include "page_api/local_origin.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pages/asset_store.h"

namespace plumora {
namespace {

std::string as_text(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Plain bytes by key, remembering every key it was asked for.
struct RecordingAssets final : AssetProvider {
  // std::less<> lets find take the string_view key without building a std::string.
  std::map<std::string, std::string, std::less<>> files;
  // This is mutable because get_asset is const but must still log each key.
  mutable std::vector<std::string> asked;

  RecordingAssets(std::initializer_list<std::pair<const std::string, std::string>> f) : files(f) {}
  std::optional<std::vector<uint8_t>> get_asset(std::string_view key) const override {
    // The key is logged before the lookup, so misses are recorded too.
    asked.emplace_back(key);
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return std::vector<uint8_t>(it->second.begin(), it->second.end());
  }
  // The mapping never uses the listing or the hashes, so both answer empty.
  std::vector<AssetEntry> list_assets() const override { return {}; }
  std::vector<std::string> asset_csp_hashes(std::string_view) const override { return {}; }
};

TEST(LocalOrigin, RequestPathsOfTheRealStore) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // "/nothing" and "/Index.html" reach "/index.html" only through the last fallback, and
  // "/update-progress" is found by the ".html" try. In "/x/../error.html" the ".." stays a
  // component, so every try except the last one misses.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/error.html", "/error.html"},
      {"/error.html/", "/error.html"},
      {"/update-progress.html", "/update-progress.html"},
      {"/update-progress", "/update-progress.html"},
      {"/logo-white.png", "/logo-white.png"},
      {"/nothing", "/index.html"},
      {"/Index.html", "/index.html"},    // case matters: found only by the last fallback
      {"/error.html//", "/error.html"},  // the second "/" ends an empty component
      {"/%65rror.html", "/error.html"},  // percent-decoded
      {"/error%2Ehtml", "/error.html"},
      {"/error.html%2F", "/error.html"},  // a decoded "/" closes an empty component
      {"\\error.html", "/error.html"},    // "\" separates like "/"
      {"/%5Cerror.html", "/error.html"},
      {"//logo-white.png", "/logo-white.png"},  // empty components vanish
      {"/x/../error.html", "/index.html"},      // no dot-segment resolution here
  };
  auto store = make_embedded_asset_store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = serve_local_request(*store, c.path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, c.key);
    // The body must equal a fresh lookup of the expected key, so it is exactly that asset's bytes.
    EXPECT_EQ(response->body, store->get_asset(c.key));
  }
}

TEST(LocalOrigin, ContentTypeFollowsTheServedKey) {
  auto store = make_embedded_asset_store();
  auto png = serve_local_request(*store, "/logo-white.png");
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->content_type, "image/png");
  // The first eight bytes must be the PNG file signature. A body of eight bytes or fewer is
  // compared as the empty string and fails.
  EXPECT_EQ(png->body.size() > 8 ? as_text({png->body.begin(), png->body.begin() + 8}) : "",
            "\x89PNG\r\n\x1a\n");
  // An unknown path lands on the splash page, so it is served as HTML.
  auto fallback = serve_local_request(*store, "/nothing.png");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->content_type, "text/html; charset=utf-8");

  // content_type_for_key goes by the key's extension, and case matters: ".HTML" and no extension
  // both get octet-stream. Folders before the name play no part.
  const std::pair<std::string_view, std::string_view> types[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/a/b.png", "image/png"},
      {"/style.css", "text/css; charset=utf-8"},   {"/app.js", "text/javascript; charset=utf-8"},
      {"/data.json", "application/json"},          {"/icon.svg", "image/svg+xml"},
      {"/README", "application/octet-stream"},     {"/page.HTML", "application/octet-stream"},
  };
  for (const auto& [key, type] : types) EXPECT_EQ(content_type_for_key(key), type) << key;
}

TEST(LocalOrigin, FallbacksAreTriedInOrder) {
  // Only "/index.html" exists, so all four tries are made and the last one answers.
  RecordingAssets assets{{"/index.html", "splash"}};
  auto response = serve_local_request(assets, "/nothing");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(as_text(response->body), "splash");
  EXPECT_EQ(assets.asked, (std::vector<std::string>{"/nothing", "/nothing.html",
                                                    "/nothing/index.html", "/index.html"}));
}

TEST(LocalOrigin, FolderIndexIsTheThirdTry) {
  RecordingAssets assets{{"/docs/index.html", "docs"}, {"/index.html", "splash"}};
  // "/docs/" loses its trailing slash and becomes "/docs". That key misses, then "/docs.html"
  // misses, and "/docs/index.html" answers before the root fallback is reached.
  auto response = serve_local_request(assets, "/docs/");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->key, "/docs/index.html");
  EXPECT_EQ(as_text(response->body), "docs");
}

TEST(LocalOrigin, NothingFoundAnswersNotFound) {
  RecordingAssets assets{{"/other.html", "x"}};
  // The root maps to the key "/index.html", which is then extended like any other key before the
  // final "/index.html" try. With none of them present, the answer is nothing.
  EXPECT_FALSE(serve_local_request(assets, "/").has_value());
  EXPECT_EQ(assets.asked, (std::vector<std::string>{"/index.html", "/index.html.html",
                                                    "/index.html/index.html", "/index.html"}));
}

TEST(LocalOrigin, PercentDecodingAndInvalidUtf8) {
  struct Case {
    std::string_view path;
    std::string_view first_key;
  };
  // Each row gives the first key tried for a path that finds nothing. Valid multibyte sequences
  // pass unchanged, and invalid bytes become replacement characters: one for a cut sequence, one
  // per byte for a surrogate or an overlong form. A "%" without two hex digits stays literal, a
  // decoded "\" or "/" separates, and a decoded ".." is not resolved.
  const Case cases[] = {
      {"/caf%C3%A9.html", "/caf\xC3\xA9.html"},
      {"/%E5%8A%A0%E8%BD%BD", "/\xE5\x8A\xA0\xE8\xBD\xBD"},
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
      {"/%FF.html", "/\xEF\xBF\xBD.html"},                      // a lone invalid byte
      {"/%C3%28", "/\xEF\xBF\xBD("},                            // a lead byte without its tail
      {"/%E2%82", "/\xEF\xBF\xBD"},                             // one replacement per cut sequence
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no character
      {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong "/" stays no separator
      {"/\xFF", "/\xEF\xBF\xBD"},                // raw bytes are checked too
      {"/%zz%4", "/%zz%4"},                      // malformed escapes stay as they are
      {"/100%", "/100%"},
      {"/a%20b", "/a b"},
      {"/%2e%2E", "/.."},
      {"/a%5Cb%2Fc", "/a/b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The provider is empty, so every try misses and the log holds all of them; only the first
    // entry matters here.
    RecordingAssets assets{};
    EXPECT_FALSE(serve_local_request(assets, c.path).has_value());
    ASSERT_FALSE(assets.asked.empty());
    EXPECT_EQ(assets.asked.front(), c.first_key);
  }
}

TEST(LocalOrigin, AssetKeyForPath) {
  // asset_key_for_path adds a leading "/", turns "\" into "/", and drops empty components,
  // including a trailing slash. An empty path gives "/".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "/index.html"},
      {"a/b.html", "/a/b.html"},
      {"a\\b.html", "/a/b.html"},
      {"a//b/", "/a/b"},
      {"\\\\x", "/x"},
      {"", "/"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key_for_path(path), key) << path;
}

}  // namespace
}  // namespace plumora
