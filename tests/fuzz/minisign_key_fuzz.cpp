// Public keys: a decoded key is the key line's bytes, and only the key that signed the package
// verifies its signature.
#include <sodium.h>

#include <cstdint>
#include <string>

#include "lib/minisign.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/minisign_fixture.h"

using namespace plumora;

namespace {

// Rebuilds a public key file from a decoded key: "Ed", the key id and the key bytes,
// base64-encoded with libsodium under a fresh comment line, so whatever the decoder accepted must
// decode again from its own re-encoding.
std::string key_file(const MinisignPublicKey& key) {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  std::string line(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(line.data(), line.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  // ENCODED_LEN counts the NUL that sodium_bin2base64 writes; dropping it keeps the NUL out of the
  // key line.
  line.resize(line.size() - 1);
  return "untrusted comment: re-encoded\n" + line + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the fixture key and both signatures are decoded once per run.
  static const MinisignPublicKey real = *decode_minisign_public_key(FUZZ_PUBLIC_KEY);
  static const MinisignSignature signatures[] = {*decode_minisign_signature(FUZZ_SIGNATURES[0]),
                                                 *decode_minisign_signature(FUZZ_SIGNATURES[1])};
  auto key = decode_minisign_public_key(fuzz_text(data, size));
  if (!key) return 0;
  auto again = decode_minisign_public_key(key_file(*key));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->key_id == key->key_id && again->key == key->key);
  // A key equal to the fixture key in id and bytes must verify both the prehashed and legacy
  // signature; any other key must fail both.
  bool is_real = key->key_id == real.key_id && key->key == real.key;
  for (const auto& sig : signatures)
    FUZZ_CHECK(verify_minisign(*key, sig, FUZZ_PACKAGE).ok() == is_real);
  return 0;
}
