/*
 * Decodes standard base64. Every character is first screened against the alphabet, then the text
 * goes to libsodium's decoder, which must consume all of it. An error gives the offset where
 * decoding stopped, or says the text ended early or has wrong padding.
 */
#include "lib/base64.h"

#include <sodium.h>

namespace plumora {

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // libsodium's decoder reads some bytes above 0x7f as letters of the alphabet.
  for (size_t i = 0; i < text.size(); ++i) {
    if (!in_alphabet(text[i]))
      return make_error("invalid base64: unexpected character at offset " + std::to_string(i));
  }
  if (sodium_init() < 0) return make_error("base64 decoder could not be initialised");
  // Three bytes per four characters, plus three spare: 8 characters get 9 bytes of room, at most 6
  // of them written.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t written = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), nullptr, &written, &end, sodium_base64_VARIANT_ORIGINAL);
  // end marks the first character the decoder did not consume; its distance from the start is the
  // reported offset.
  size_t stopped = end ? static_cast<size_t>(end - text.data()) : 0;
  if (rc != 0 || stopped != text.size()) {
    if (stopped < text.size()) {
      return make_error("invalid base64: unexpected character at offset " +
                        std::to_string(stopped));
    }
    // Every character was consumed but decoding still failed, which leaves only the length or the
    // padding.
    return make_error("invalid base64: the text ends early or its padding is wrong");
  }
  out.resize(written);
  return out;
}

}  // namespace plumora
