#include <gtest/gtest.h>

#include <string>

#include "lib/url_pattern.h"

namespace plumora {
namespace {

UrlPattern compile(const char* text) {
  auto pattern = UrlPattern::parse(text);
  EXPECT_TRUE(pattern.ok()) << text << ": " << pattern.error().text;
  return pattern.ok() ? pattern.value() : UrlPattern{};
}

// Where the grants' rule goes beyond the standard (checked against the polyfill in
// tests/urlpattern): an empty or missing query, fragment or path, and a path of "/", match any.
TEST(UrlPattern, EmptyQueryFragmentAndRootPathMatchAnything) {
  struct Case {
    const char* pattern;
    const char* address;
    bool matches;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/a/b?q=1#f", true},
      {"https://example.com/", "https://example.com/a/b", true},
      {"https://example.com/*#top", "https://example.com/x?lang=zh#top", true},
      {"https://example.com/*#top", "https://example.com/x?lang=zh#bottom", false},
      {"https://example.com/*?#", "https://example.com/x?q#f", true},
      {"https://example.com/x?q=1", "https://example.com/x?q=1#anything", true},
      {"https://example.com/x?q=1", "https://example.com/x?q=2", false},
      {"https://example.com/a", "https://example.com/a?q#f", true},
      {"https://example.com/a", "https://example.com/b", false},
      // No port in the pattern: the default port only.
      {"https://example.com/*", "https://example.com:8443/", false},
      {"https://example.com/*", "https://example.com:443/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.address);
    EXPECT_EQ(compile(c.pattern).matches(c.address), c.matches);
  }
}

TEST(UrlPattern, RefusesTextsThatDoNotCompile) {
  for (const char* text :
       {"", "/new-web/*", "*.example.com/*", "https://example.com/(", "https://example.com/{a",
        "https://example.com/:a/:a", "https://example.com/(\\d+)", "https://exa mple.com/*",
        "https://example.com:99999/*", "ht tps://example.com/*"}) {
    auto pattern = UrlPattern::parse(text);
    EXPECT_FALSE(pattern.ok()) << text;
    if (!pattern.ok()) {
      EXPECT_NE(pattern.error().text.find("URL pattern"), std::string::npos);
    }
  }
}

// A NUL in a host is refused, never read as the host's end: neither an address nor a pattern
// passes for one of the service's.
TEST(UrlPattern, NulInAHostIsRefused) {
  using namespace std::string_literals;
  auto any_subdomain = compile("https://*.example.com/*");
  EXPECT_TRUE(any_subdomain.matches("https://www.example.com/"));
  EXPECT_FALSE(any_subdomain.matches("https://www.example.com\0.evil.test/"s));
  EXPECT_FALSE(any_subdomain.matches("https://www.example.com%00.evil.test/"));
  for (const char* text :
       {"https://b\xc3\xbcx%00.evil.test/*", "https://www.example.com%00.evil/*"})
    EXPECT_FALSE(UrlPattern::parse(text).ok()) << text;
}

TEST(UrlPattern, LongAddressesAreMatchedWithoutRecursion) {
  auto any_subdomain = compile("https://*.example.com/*");
  const std::string long_part(1 << 20, 'a');
  EXPECT_TRUE(any_subdomain.matches("https://www.example.com/" + long_part + "?" + long_part));
  EXPECT_FALSE(any_subdomain.matches("https://www.example.org/" + long_part));
  auto segments = compile("https://example.com/:segs+");
  EXPECT_TRUE(segments.matches("https://example.com/" + std::string(200000, 'b')));
}

TEST(UrlPattern, KeepsItsText) {
  EXPECT_EQ(compile("https://*.example.com/*").text(), "https://*.example.com/*");
  EXPECT_FALSE(UrlPattern{}.matches("https://example.com/"));
}

}  // namespace
}  // namespace plumora
