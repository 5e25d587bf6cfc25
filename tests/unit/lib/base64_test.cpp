#include "lib/base64.h"

#include <gtest/gtest.h>

namespace plumora {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"+/+/", "\xfb\xff\xbf"},
      {"aGVsbG8", std::nullopt},         // padding missing
      {"aGVsbG8==", std::nullopt},       // too much padding
      {"aGVs!G8=", std::nullopt},        // not in the alphabet
      {"-_-_", std::nullopt},            // URL-safe alphabet
      {"QU\xff\xff", std::nullopt},      // bytes above 0x7f
      {"aGVs\u200bbG8=", std::nullopt},  // a zero-width space inside
      {"\x80\x80\x80\x80", std::nullopt},
      {" aGVsbG8=", std::nullopt},  // white space is the caller's to trim
      {"aGVsbG8=\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_base64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text;
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_FALSE(got.error().text.empty());
    }
  }
}

}  // namespace
}  // namespace plumora
