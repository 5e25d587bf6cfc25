// Base64: only text in the standard alphabet decodes; whatever decodes encodes back to a text that
// decodes to the same bytes, and bytes encoded by libsodium decode to themselves.
#include <sodium.h>

#include <cstdint>
#include <string>

#include "lib/base64.h"
#include "tests/fuzz/fuzz_check.h"

using plumora::decode_base64;

namespace {

std::string encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz_text(data, size);
  if (auto bytes = decode_base64(input)) {
    for (char c : input) {
      FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/' || c == '=');
    }
    FUZZ_CHECK(bytes->size() <= input.size() / 4 * 3);
    auto again = decode_base64(encode(*bytes));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *bytes);
  } else {
    FUZZ_CHECK(!bytes.error().text.empty());
  }
  auto round = decode_base64(encode(input));
  FUZZ_CHECK(round.ok());
  FUZZ_CHECK(*round == input);
  return 0;
}
