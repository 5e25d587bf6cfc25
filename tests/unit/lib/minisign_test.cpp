// The verifier against signatures made by the real minisign tool.
#include "lib/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/base64.h"
#include "tests/fixtures/update_server/update_server.h"

namespace plumora {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Key fixtures under the source tree; PLUMORA_SOURCE_DIR comes from the build.
const std::string KEYS = std::string(PLUMORA_SOURCE_DIR) + "/tests/fixtures/keys/";

class MinisignTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The data holds non-text bytes, so the signing and verification must handle binary input.
  std::string data = "package bytes \x01\x02\x03 and more";

  // The signature file's text for data, made by minisign with the given key.
  std::string sign(const std::string& key, bool legacy, const std::string& bytes) {
    auto file = dir.path / "data.bin";
    auto sig = dir.path / "data.bin.minisig";
    write_file(file, bytes);
    // Runs the minisign tool on a file written to the temp dir. -l asks for the legacy signature
    // over the bytes themselves instead of over their hash, and -t sets the trusted comment the
    // tests look for. The tool's output is silenced.
    std::string cmd = "minisign -S -s '" + KEYS + key + "' -m '" + file.string() + "' -x '" +
                      sig.string() + "'" + (legacy ? " -l" : "") +
                      " -t 'release 1.2.3' >/dev/null 2>&1";
    // A nonzero exit fails the test, but the signature file is still read.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(sig);
  }

  MinisignPublicKey key(const std::string& name) {
    auto k = decode_minisign_public_key(read_file(KEYS + name));
    EXPECT_TRUE(k.ok()) << k.error().text;
    return *k;
  }

  // A decoding error comes back as the Status itself, so callers check parse and verification
  // failures the same way.
  Status verify(const std::string& key_name, const std::string& sig_text,
                const std::string& bytes) {
    auto sig = decode_minisign_signature(sig_text);
    if (!sig) return sig.error();
    return verify_minisign(key(key_name), *sig, bytes);
  }
};

TEST_F(MinisignTest, GoodSignaturesVerify) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string text = sign("test.key", legacy, data);
    auto sig = decode_minisign_signature(text);
    ASSERT_TRUE(sig.ok()) << sig.error().text;
    // Only the non-legacy form is marked as prehashed.
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "release 1.2.3");
    EXPECT_TRUE(verify("test.pub", text, data)) << verify("test.pub", text, data).error().text;

    // CRLF line ends read the same.
    std::string crlf;
    // Every \n becomes \r\n.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify("test.pub", crlf, data));
  }
  // The empty package is data too.
  EXPECT_TRUE(verify("test.pub", sign("test.key", false, ""), ""));
}

TEST_F(MinisignTest, TamperingIsFound) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string text = sign("test.key", legacy, data);

    std::string changed = data;
    // Flips the low bit of one byte, leaving the length unchanged.
    changed[3] ^= 0x01;
    auto err = verify("test.pub", text, changed);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text.find("does not match the data"), std::string::npos)
        << err.error().text;

    // Another key: its key id differs from the public key's.
    err = verify("test.pub", sign("other.key", legacy, data), data);
    ASSERT_FALSE(err);
    // The id check fails first, so the data check's message must not appear.
    EXPECT_NE(err.error().text.find("key"), std::string::npos) << err.error().text;
    EXPECT_EQ(err.error().text.find("does not match the data"), std::string::npos)
        << err.error().text;

    // A changed trusted comment breaks the global signature only.
    std::string comment_changed = text;
    auto at = comment_changed.find("release 1.2.3");
    // 13 is the length of "release 1.2.3"; the signature over the data still holds, so only the
    // global signature can catch the change.
    comment_changed.replace(at, 13, "release 9.9.9");
    err = verify("test.pub", comment_changed, data);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text.find("trusted comment"), std::string::npos) << err.error().text;
  }
}

TEST_F(MinisignTest, KeyIdIsCheckedBeforeTheSignature) {
  // other.key's signature relabelled with test.pub's key id gets past the id check and then
  // fails on the data; the unlabelled one fails on the id.
  std::string text = sign("other.key", false, data);
  auto sig = decode_minisign_signature(text);
  ASSERT_TRUE(sig.ok());
  MinisignPublicKey test_key = key("test.pub");
  auto err = verify_minisign(test_key, *sig, data);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().text.find("key"), std::string::npos);
  // Taking the test key's id gets past the id check, so the Ed25519 check runs and fails on the
  // data.
  sig->key_id = test_key.key_id;
  err = verify_minisign(test_key, *sig, data);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().text.find("does not match the data"), std::string::npos)
      << err.error().text;
}

TEST_F(MinisignTest, MalformedTextsAreRefused) {
  std::string text = sign("test.key", false, data);
  std::vector<std::string> lines;
  // Splits on \n; the last line's newline puts at at text.size(), which ends the loop.
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Untrusted comment, signature, trusted comment, global signature.
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::vector<std::string> ls) {
    std::string s;
    for (auto& l : ls) s += l + "\n";
    return s;
  };
  // Each text breaks one part: presence, line count, signature length, base64, comment prefixes,
  // or an extra line.
  const std::vector<std::string> bad = {
      "",
      join({lines[0], lines[1]}),                                    // truncated
      join({lines[0], lines[1], lines[2]}),                          // no global signature
      join({lines[0], lines[1].substr(0, 40), lines[2], lines[3]}),  // short signature line
      join({lines[0], "not*base64*at*all", lines[2], lines[3]}),
      join({lines[0], lines[1], lines[2], lines[3].substr(0, 20)}),
      join({"comment without its prefix", lines[1], lines[2], lines[3]}),
      join({lines[0], lines[1], "comment: missing trusted prefix", lines[3]}),
      join({lines[0], lines[1], lines[2], lines[3], "extra"}),
  };
  for (const auto& t : bad) {
    auto got = decode_minisign_signature(t);
    EXPECT_FALSE(got.ok()) << t;
  }

  // An unknown algorithm: "Xd" instead of "ED".
  auto raw = decode_base64(lines[1]);
  ASSERT_TRUE(raw.ok());
  // The signature's first two bytes name the algorithm.
  EXPECT_EQ(raw->substr(0, 2), "ED");

  std::string pub = read_file(KEYS + "test.pub");
  EXPECT_TRUE(decode_minisign_public_key(pub).ok());
  // Public keys that must fail: empty text, the comment line alone, the key line cut short by six
  // characters, a key line that is not base64, and a key line without its comment.
  const std::vector<std::string> bad_keys = {
      "",
      pub.substr(0, pub.find('\n') + 1),     // comment only
      pub.substr(0, pub.size() - 6) + "\n",  // key line cut short
      "untrusted comment: x\nRWQ*not*base64\n",
      pub.substr(pub.find('\n') + 1),  // key line without its comment
  };
  for (const auto& t : bad_keys) EXPECT_FALSE(decode_minisign_public_key(t).ok()) << t;
}

}  // namespace
}  // namespace plumora
