// Signatures: no fuzzed signature text verifies the package unless it decodes to exactly one of
// the two that minisign made for it.
#include <cstdint>

#include "lib/minisign.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/minisign_fixture.h"

using namespace plumora;

namespace {

bool same(const MinisignSignature& a, const MinisignSignature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MinisignPublicKey key = *decode_minisign_public_key(FUZZ_PUBLIC_KEY);
  static const MinisignSignature genuine[] = {*decode_minisign_signature(FUZZ_SIGNATURES[0]),
                                              *decode_minisign_signature(FUZZ_SIGNATURES[1])};
  auto sig = decode_minisign_signature(fuzz_text(data, size));
  if (!sig) return 0;
  Status verified = verify_minisign(key, *sig, FUZZ_PACKAGE);
  if (verified.ok()) FUZZ_CHECK(same(*sig, genuine[0]) || same(*sig, genuine[1]));
  // Verified piece by piece with the hash taken on the way, the answer is the same.
  MinisignHasher hasher = start_minisign_hash();
  update_minisign_hash(hasher, FUZZ_PACKAGE.substr(0, 5));
  update_minisign_hash(hasher, FUZZ_PACKAGE.substr(5));
  FUZZ_CHECK(verify_minisign(key, *sig, FUZZ_PACKAGE, finish_minisign_hash(hasher)).ok() ==
             verified.ok());
  return 0;
}
