/*
 * Tests the embedded asset store. Each key must decode from its brotli stream to the exact bytes
 * of its file on disk, and every lookup must decode into a new buffer. Keys must match exactly,
 * the listing must keep table order and hold the still-compressed streams, and no content-security
 * hashes are given. The BrokenTable fixture builds an EmbeddedAssetStore over hand-made streams,
 * showing that a corrupt stream answers nothing and that serve_local_request moves on past it. The
 * built error page is also checked for its filled-in login address.
 */
#include "pages/asset_store.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "page_api/local_origin.h"

namespace plumora {
namespace {

// Reads a whole file as bytes. If the file can't be opened, the test fails and the result is
// empty, which callers then reject.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string as_text(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Compresses at quality 11 with a window of 22. The buffer is first sized to the encoder's
// worst-case bound, then shrunk to the length the encoder writes back through size.
std::vector<uint8_t> brotli(std::string_view text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// The view borrows the vector's storage, so every vector must outlive the table entries built from
// it; BrokenTable declares the vectors before the table for this reason.
std::basic_string_view<uint8_t> view(const std::vector<uint8_t>& bytes) {
  return {bytes.data(), bytes.size()};
}

struct SourceFile {
  std::string key;
  std::string path;
};

// Table order, each key with the file it must decode to byte for byte.
const std::vector<SourceFile>& source_files() {
  // The order must match the store's table, because the listing test compares by index and index 3
  // supplies the path for "/index.html". error.html is read from the build directory, where its
  // placeholders have been filled.
  static const std::vector<SourceFile> files = {
      {"/logo-white.png", PLUMORA_SOURCE_DIR "/pages/logo-white.png"},
      {"/update-progress.html", PLUMORA_SOURCE_DIR "/pages/update-progress.html"},
      {"/error.html", PLUMORA_BINARY_DIR "/pages/error.html"},
      {"/index.html", PLUMORA_SOURCE_DIR "/pages/index.html"},
  };
  return files;
}

TEST(EmbeddedAssetStore, EachKeyDecodesToItsFile) {
  auto store = make_embedded_asset_store();
  for (const SourceFile& file : source_files()) {
    SCOPED_TRACE(file.key);
    auto bytes = store->get_asset(file.key);
    ASSERT_TRUE(bytes.has_value());
    std::vector<uint8_t> expected = read_bytes(file.path);
    // An empty expected file would let an empty answer pass the comparison, so it is refused.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(*bytes, expected);
  }
}

TEST(EmbeddedAssetStore, DecodesAfreshIntoOwnBuffers) {
  auto store = make_embedded_asset_store();
  auto first = store->get_asset("/index.html");
  ASSERT_TRUE(first.has_value());
  // After the first answer is overwritten with zeros, the second lookup must still equal the file,
  // so answers share no storage.
  first->assign(first->size(), 0);
  EXPECT_EQ(store->get_asset("/index.html"), read_bytes(source_files()[3].path));
}

TEST(EmbeddedAssetStore, ErrorPageHoldsTheLoginAddressTwice) {
  std::string page = as_text(read_bytes(PLUMORA_BINARY_DIR "/pages/error.html"));
  // The login address is the frontend origin from the build settings followed by
  // "/new-web/userlogin". It must appear both as a link's href and as the script's TARGET
  // constant.
  std::string target = std::string(build_settings::FRONTEND_ORIGIN) + "/new-web/userlogin";
  EXPECT_NE(page.find("href=\"" + target + "\""), std::string::npos);
  EXPECT_NE(page.find("const TARGET = \"" + target + "\";"), std::string::npos);
  // Any "@" left in the page counts as an unfilled placeholder, so the page may contain none at
  // all.
  EXPECT_EQ(page.find('@'), std::string::npos) << "a placeholder was left unfilled";
}

TEST(EmbeddedAssetStore, LookupIsExact) {
  auto store = make_embedded_asset_store();
  // Near misses of "/index.html": no leading slash, a capital letter, a trailing slash, a shorter
  // suffix, empty, the root, and a doubled slash. The store itself does no normalising.
  for (std::string_view key :
       {"index.html", "/Index.html", "/index.html/", "/index.htm", "", "/", "//index.html"}) {
    EXPECT_FALSE(store->get_asset(key).has_value()) << key;
  }
  using namespace std::string_view_literals;
  // The sv literal keeps the trailing NUL inside the key, so the lookup must compare whole lengths
  // instead of stopping at the NUL.
  EXPECT_FALSE(store->get_asset("/index.html\0"sv).has_value());
}

TEST(EmbeddedAssetStore, ListKeepsTableOrderWithCompressedBytes) {
  auto store = make_embedded_asset_store();
  std::vector<AssetEntry> entries = store->list_assets();
  // Four entries, one for each file in source_files, in the same order.
  ASSERT_EQ(entries.size(), 4u);
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(source_files()[i].key);
    EXPECT_EQ(entries[i].key, source_files()[i].key);
    std::vector<uint8_t> file = read_bytes(source_files()[i].path);
    // The listed bytes are the stream itself, and they are smaller than what they decode to.
    EXPECT_LT(entries[i].stored.size(), file.size());
    // Decoding the listed bytes must give the file back, which shows the listing holds the stream
    // and not already-decoded bytes.
    EXPECT_EQ(decode_brotli_stream(entries[i].stored), file);
  }
}

TEST(EmbeddedAssetStore, HasNoContentSecurityHashes) {
  auto store = make_embedded_asset_store();
  for (std::string_view key :
       {"/index.html", "/error.html", "/update-progress.html", "/logo-white.png", "/nothing"}) {
    // An unknown key also answers an empty list instead of failing.
    EXPECT_TRUE(store->asset_csp_hashes(key).empty()) << key;
  }
}

// A table of its own: one good stream and the ways a stream can be broken.
struct BrokenTable : ::testing::Test {
  std::vector<uint8_t> good = brotli("<p>good</p>");
  // Dropping the last two bytes cuts the stream short of its end.
  std::vector<uint8_t> truncated = std::vector<uint8_t>(good.begin(), good.end() - 2);
  // One extra byte after a complete stream must also make the entry fail.
  std::vector<uint8_t> trailing = [this] {
    auto bytes = good;
    bytes.push_back(0x42);
    return bytes;
  }();
  std::vector<uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37};
  std::vector<uint8_t> empty;
  // 300000 repeated characters compress to fewer than 1000 bytes (checked below), so decoding must
  // grow its output far past the stored size.
  std::vector<uint8_t> big_text = brotli(std::string(300000, 'x'));
  // "/index.html" points at the garbage bytes, so the local origin's last fallback finds a key
  // that exists but fails to decode.
  std::vector<AssetEntry> table = {
      {"/good.html", view(good)},         {"/truncated.html", view(truncated)},
      {"/trailing.html", view(trailing)}, {"/garbage.html", view(garbage)},
      {"/empty.html", view(empty)},       {"/big.txt", view(big_text)},
      {"/index.html", view(garbage)},
  };
  // table is declared before store and so is filled first; the store is built over the finished
  // table.
  EmbeddedAssetStore store{table};
};

TEST_F(BrokenTable, CorruptStreamsAnswerNothing) {
  auto good_bytes = store.get_asset("/good.html");
  ASSERT_TRUE(good_bytes.has_value());
  EXPECT_EQ(as_text(*good_bytes), "<p>good</p>");
  for (std::string_view key :
       {"/truncated.html", "/trailing.html", "/garbage.html", "/empty.html", "/index.html"}) {
    // A truncated stream, a stream with trailing bytes, garbage, an empty stream and the corrupt
    // index each give no value at all, not partial bytes.
    EXPECT_FALSE(store.get_asset(key).has_value()) << key;
  }
}

TEST_F(BrokenTable, DecodeGrowsFarBeyondTheStoredSize) {
  auto bytes = store.get_asset("/big.txt");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_LT(big_text.size(), 1000u);
  EXPECT_EQ(as_text(*bytes), std::string(300000, 'x'));
}

TEST_F(BrokenTable, LocalOriginGoesOnPastACorruptStream) {
  // "/good" misses, "/good.html" answers; a corrupt "/index.html" leaves the root unanswered.
  auto good = serve_local_request(store, "/good");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->key, "/good.html");
  // The root maps to "/index.html", whose stream is corrupt, so the request gets nothing.
  EXPECT_FALSE(serve_local_request(store, "/").has_value());
  // "/truncated.html" fails to decode, "/truncated.html.html" and "/truncated.html/index.html"
  // miss, and the final "/index.html" is corrupt, so the answer is nothing.
  EXPECT_FALSE(serve_local_request(store, "/truncated.html").has_value());
}

}  // namespace
}  // namespace plumora
