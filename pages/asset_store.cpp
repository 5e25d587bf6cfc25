/*
 * Serves built-in assets stored as Brotli streams, decoding each one afresh on every lookup, and
 * merges content-security-policy hashes from a global list with a page's own.
 */
#include "pages/asset_store.h"

#include <brotli/decode.h>

#include <algorithm>

namespace plumora {

std::optional<std::vector<uint8_t>> decode_brotli_stream(std::basic_string_view<uint8_t> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;

  // The stored size is the first guess at the decoded size; the buffer doubles as needed.
  std::vector<uint8_t> out(std::max<size_t>(stored.size(), 1));
  size_t total = 0;
  const uint8_t* next_in = stored.data();
  size_t available_in = stored.size();
  BrotliDecoderResult result;
  for (;;) {
    // The buffer doubles when full: a 100-byte stream that decodes to 350 bytes grows 100, 200,
    // 400, then is trimmed to 350.
    if (total == out.size()) out.resize(out.size() * 2);
    size_t available_out = out.size() - total;
    uint8_t* next_out = out.data() + total;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // Recomputed from what the decoder left unused, so total counts every byte written so far.
    total = out.size() - available_out;
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
  }
  out.resize(total);
  // Trailing bytes after the end of the stream make it as unusable as a truncated one.
  bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  // The decoder is destroyed on both the success and the failure path before returning.
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> EmbeddedAssetStore::get_asset(std::string_view key) const {
  for (const AssetEntry& entry : assets) {
    // A linear scan where the first entry with an equal key wins; a corrupt stream yields nothing
    // rather than trying later entries.
    if (entry.key == key) return decode_brotli_stream(entry.stored);
  }
  return std::nullopt;
}

std::vector<AssetEntry> EmbeddedAssetStore::list_assets() const {
  return {assets.begin(), assets.end()};
}

std::vector<std::string> EmbeddedAssetStore::asset_csp_hashes(std::string_view page_key) const {
  std::vector<std::string> hashes(global_csp_hashes.begin(), global_csp_hashes.end());
  // Global hashes come first, then those of every page entry whose key matches; duplicates are
  // kept as is.
  for (const PageCspHashes& page : page_csp_hashes) {
    if (page.page_key == page_key)
      hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  }
  return hashes;
}

std::shared_ptr<const AssetProvider> make_embedded_asset_store() {
  return std::make_shared<const EmbeddedAssetStore>(builtin_asset_table());
}

}  // namespace plumora
