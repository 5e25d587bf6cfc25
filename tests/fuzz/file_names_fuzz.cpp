// File names from outside: what safe_file_name and download_file_name give has no separator, no
// control character, valid UTF-8, no leading dot and no surrounding space, fits the byte limit,
// and is its own safe name; a numbered name of it is not hidden either.
#include <cstdint>
#include <string>

#include "lib/file_names.h"
#include "lib/text.h"
#include "tests/fuzz/fuzz_check.h"

using plumora::decode_utf8;
using plumora::download_file_name;
using plumora::numbered_file_name;
using plumora::safe_file_name;

namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

void check_safe(const std::string& name, size_t max_bytes) {
  FUZZ_CHECK(name.size() <= max_bytes);
  FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
  for (size_t at = 0; at < name.size();) {
    auto c = decode_utf8(name, at);
    FUZZ_CHECK(c.valid);
    FUZZ_CHECK(!is_control(c.value));
    at += c.length;
  }
  if (name.empty()) return;
  FUZZ_CHECK(name.front() != '.');
  FUZZ_CHECK(name.front() != ' ' && name.back() != ' ');
  FUZZ_CHECK(safe_file_name(name, max_bytes) == name);
  FUZZ_CHECK(numbered_file_name(name, 1).front() != '.');
}

}  // namespace

// Input: the raw name; its first byte also picks a small byte limit for a second pass.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw = fuzz_text(data, size);
  check_safe(safe_file_name(raw), plumora::SAFE_FILE_NAME_MAX_BYTES);
  if (size > 0) {
    size_t small = 1 + data[0] % 32;
    check_safe(safe_file_name(raw, small), small);
  }
  std::string address = "http://www.plumora.localhost/files/" + std::string(raw);
  std::string name = download_file_name(raw, address);
  FUZZ_CHECK(!name.empty());
  check_safe(name, plumora::SAFE_FILE_NAME_MAX_BYTES);
  name = download_file_name("", address);
  FUZZ_CHECK(!name.empty());
  check_safe(name, plumora::SAFE_FILE_NAME_MAX_BYTES);
  return 0;
}
