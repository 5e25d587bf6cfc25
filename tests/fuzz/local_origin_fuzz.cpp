// Local-origin requests: whatever the request path, the answer is one of the embedded pages,
// with that page's bytes and type; nothing outside the store is ever named or read.
#include <cstdint>
#include <map>
#include <string>

#include "page_api/local_origin.h"
#include "tests/fuzz/fuzz_check.h"

using namespace plumora;

namespace {

// The program's four pages, each with bytes of its own.
struct FourPages : AssetProvider {
  std::map<std::string, std::vector<uint8_t>, std::less<>> pages{
      {"/index.html", {'s'}},
      {"/error.html", {'e'}},
      {"/update-progress.html", {'u'}},
      {"/logo-white.png", {'l'}},
  };
  std::optional<std::vector<uint8_t>> get_asset(std::string_view key) const override {
    auto it = pages.find(key);
    if (it == pages.end()) return std::nullopt;
    return it->second;
  }
  std::vector<AssetEntry> list_assets() const override { return {}; }
  std::vector<std::string> asset_csp_hashes(std::string_view) const override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FourPages store;
  auto response = serve_local_request(store, fuzz_text(data, size));
  FUZZ_CHECK(response.has_value());
  auto page = store.pages.find(response->key);
  FUZZ_CHECK(page != store.pages.end());
  FUZZ_CHECK(response->body == page->second);
  FUZZ_CHECK(response->content_type == content_type_for_key(response->key));
  return 0;
}
