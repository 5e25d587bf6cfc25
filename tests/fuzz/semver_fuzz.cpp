// Versions: a parsed version's canonical text parses back to the same version, and the order
// is antisymmetric and agrees with equality of the canonical text.
#include <cstdint>
#include <string>

#include "lib/semver.h"
#include "tests/fuzz/fuzz_check.h"

using plumora::compare_versions;
using plumora::parse_semantic_version;

// Input: one version text, or two separated by a NUL byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz_text(data, size);
  size_t nul = input.find('\0');
  auto a = parse_semantic_version(input.substr(0, nul));
  if (a) {
    std::string text = a->text();
    FUZZ_CHECK(text == input.substr(0, nul));  // strict: only canonical texts parse
    auto again = parse_semantic_version(text);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(compare_versions(*a, *again) == 0);
    FUZZ_CHECK(again->text() == text);
  }
  if (nul == input.npos || !a) return 0;
  auto b = parse_semantic_version(input.substr(nul + 1));
  if (!b) return 0;
  auto ab = compare_versions(*a, *b);
  auto ba = compare_versions(*b, *a);
  FUZZ_CHECK((ab < 0) == (ba > 0));
  FUZZ_CHECK((ab == 0) == (ba == 0));
  FUZZ_CHECK((ab == 0) == (a->text() == b->text()));
  return 0;
}
