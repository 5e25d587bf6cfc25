// Text helpers every layer shares: the display text of an operating-system error, and the one
// UTF-8 decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace plumora {

// The system's text for an errno value, then the number: "No such file or directory (os error 2)".
// Inline, so that the small stand-in programs use it without linking the library.
inline std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// One decoded code point. Bytes that are not UTF-8 (a bad lead byte, an overlong form, a
// surrogate, a value above U+10FFFF, a cut-off sequence) decode as not valid, with a length that
// covers the maximal ill-formed subpart, at least one byte: stepping by length replaces each with
// one U+FFFD, as Unicode recommends.
struct Utf8CodePoint {
  char32_t value = 0;
  size_t length = 0;
  bool valid = false;
};
// at < bytes.size().
Utf8CodePoint decode_utf8(std::string_view bytes, size_t at);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes each "%" and two hex digits to its byte; a "%" not followed by two hex digits stays
// as it is.
std::string percent_decode(std::string_view text);

// Lower-case hex of the given number of bytes from the system's random source.
std::string random_hex_token(size_t bytes);

}  // namespace plumora
