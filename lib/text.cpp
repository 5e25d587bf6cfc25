/*
 * Decodes UTF-8 one code point at a time. On that decoder it builds a lossy copy that puts one
 * U+FFFD in place of each ill-formed run. It also holds a percent decoder and a hex token drawn
 * from getrandom.
 */
#include "lib/text.h"

#include <sys/random.h>

#include <vector>

namespace plumora {

Utf8CodePoint decode_utf8(std::string_view bytes, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  size_t continuation = 0;
  char32_t value = 0;
  // The second byte's range also rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  size_t length = 1;
  // The loop stops at the first byte out of range, or at the end of the input, without taking that
  // byte, so the byte starts the next decode. "\xE2\x41" gives an invalid length of 1 followed by
  // "A". A cut-off "\xE2\x82" at the end gives one invalid length of 2.
  while (length <= continuation && at + length < bytes.size()) {
    const unsigned char b = byte(length);
    if (b < (length == 1 ? low : 0x80) || b > (length == 1 ? high : 0xBF)) break;
    value = (value << 6) | (b & 0x3F);
    ++length;
  }
  if (length == continuation + 1) return {value, length, true};
  return {0, length, false};
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // The reserve is a floor only, since each replaced byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const Utf8CodePoint cp = decode_utf8(bytes, at);
    if (cp.valid) {
      out.append(bytes.substr(at, cp.length));
    } else {
      out.append(kReplacement);
    }
    at += cp.length;
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "%41" decodes to "A". "%%41" decodes to "%A", because the first "%" is kept and the second
    // starts an escape. The result may hold any byte, NUL included.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string random_hex_token(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  size_t got = 0;
  // getrandom may fill fewer bytes than asked, or return -1; the loop calls it again until every
  // byte is set.
  while (got < random.size()) {
    ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes * 2);
  // High nibble first, so byte 0xA5 becomes "a5"; a count of 0 gives an empty token.
  for (unsigned char b : random) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

}  // namespace plumora
