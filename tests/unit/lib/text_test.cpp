/*
 * Tests UTF-8 decoding of one code point at a given offset, lossy conversion that swaps ill-formed
 * bytes for U+FFFD, and the text made for an OS error number. For ill-formed input, decode_utf8
 * reports how many bytes form the ill-formed part, and utf8_lossy relies on that count to replace
 * each part once.
 */
#include "lib/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace plumora {
namespace {

// Each case decodes at offset 0. A byte that cannot start a sequence, or whose next byte is out of
// the allowed range (overlong, surrogate, above U+10FFFF), gives length 1. A valid prefix cut
// short gives the prefix's length: 2 or 3.
TEST(Utf8, DecodesWellFormedCodePointsAndMeasuresIllFormedParts) {
  struct Case {
    const char* name;
    std::string_view bytes;
    Utf8CodePoint expected;
  };
  const Case cases[] = {
      {"ASCII", "A", {U'A', 1, true}},
      {"two bytes", "\xC3\xA9", {U'\u00E9', 2, true}},
      {"three bytes", "\xE4\xB8\xAD", {U'\u4E2D', 3, true}},
      {"four bytes", "\xF0\x9F\x98\x80", {U'\U0001F600', 4, true}},
      {"highest code point", "\xF4\x8F\xBF\xBF", {U'\U0010FFFF', 4, true}},
      {"stray continuation byte", "\x80", {0, 1, false}},
      {"overlong lead byte", "\xC0\xAF", {0, 1, false}},
      {"overlong three bytes", "\xE0\x80\xAF", {0, 1, false}},
      {"surrogate", "\xED\xA0\x80", {0, 1, false}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {0, 1, false}},
      {"lead byte past F4", "\xF5\x80\x80\x80", {0, 1, false}},
      {"cut off after two of three", "\xE4\xB8", {0, 2, false}},
      {"broken after two of four",
       "\xF0\x9F"
       "A",
       {0, 2, false}},
      {"broken after three of four",
       "\xF0\x9F\x98"
       "A",
       {0, 3, false}},
  };
  for (const auto& c : cases) {
    const Utf8CodePoint got = decode_utf8(c.bytes, 0);
    EXPECT_EQ(got.valid, c.expected.valid) << c.name;
    EXPECT_EQ(got.length, c.expected.length) << c.name;
    // The value is only meaningful for valid input, so it is compared only then.
    if (c.expected.valid) EXPECT_EQ(got.value, c.expected.value) << c.name;
  }
  // Decoding starts at the given offset.
  EXPECT_EQ(decode_utf8("a\xC3\xA9", 1).value, U'\u00E9');
}

TEST(Utf8, LossyTextReplacesEachIllFormedPartOnce) {
  EXPECT_EQ(utf8_lossy("plain \xE4\xB8\xAD"), "plain \xE4\xB8\xAD");
  // Unicode's example: one U+FFFD per maximal ill-formed subpart.
  EXPECT_EQ(utf8_lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD"
            "d");
  // A surrogate lead is ill-formed at length 1, as in the decode test, so each of the three bytes
  // becomes its own U+FFFD.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy(""), "");
}

TEST(OsErrorText, NamesTheReasonAndTheNumber) {
  // The system's message followed by the number; ENOENT is 2 on Linux.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace plumora
