// URL patterns: the grants' any-subdomain pattern lets through only https addresses whose host
// lies under the domain, whatever the address text; a fuzzed pattern that compiles judges an
// address and its parsed form alike.
#include <cstdint>
#include <string>

#include "lib/url.h"
#include "lib/url_pattern.h"
#include "tests/fuzz/fuzz_check.h"

using plumora::parse_url_text;
using plumora::UrlPattern;

namespace {

const UrlPattern& any_subdomain() {
  static const UrlPattern pattern = *UrlPattern::parse("https://*.plumora.example/*");
  return pattern;
}

// "*" may match nothing, so ".plumora.example" passes too, as the standard has it.
bool under_domain(const std::string& host) {
  return host.ends_with(".plumora.example");
}

}  // namespace

// Input: a pattern text, a NUL byte, an address text (without the NUL: only the address).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz_text(data, size);
  size_t nul = input.find('\0');
  std::string_view address = nul == input.npos ? input : input.substr(nul + 1);

  auto url = parse_url_text(address);
  if (any_subdomain().matches(address)) {
    FUZZ_CHECK(url.ok());
    FUZZ_CHECK(url->scheme == "https");
    FUZZ_CHECK(under_domain(url->host));
  }
  if (nul == input.npos) return 0;

  auto pattern = UrlPattern::parse(input.substr(0, nul));
  if (!pattern) return 0;
  bool matched = pattern->matches(address);
  if (matched) FUZZ_CHECK(url.ok());
  if (url) FUZZ_CHECK(pattern->matches(url->text) == matched);
  return 0;
}
