#include <gtest/gtest.h>

#include <string>

#include "platform/command_authority.h"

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

TEST(LabelPattern, GlobOverTheWholeLabel) {
  struct Case {
    const char* glob;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "update-progress", true},
      {"m*", "main", true},
      {"m*", "splash", false},
      {"*-progress", "update-progress", true},
      {"ma?n", "main", true},
      {"ma?n", "man", false},
      {"*a*a*", "banana", true},
      {"*a*a*", "ban", false},
  };
  for (const auto& c : cases) {
    auto pattern = LabelPattern::parse(c.glob);
    ASSERT_TRUE(pattern.ok());
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.glob << " on " << c.label;
  }
}

// The framework's rule on a small table of its own.
class CommandCheck : public ::testing::Test {
 protected:
  static LabelPattern label(const char* glob) { return LabelPattern::parse(glob).value(); }

  void SetUp() override {
    authority.allowed["plugin:a|local"].push_back({LocalOrigin{}, {label("main")}, {}, {}});
    authority.allowed["plugin:a|remote"].push_back(
        {RemoteOrigin{UrlPattern::parse("https://*.example.com/*").value()},
         {label("main")},
         {},
         {}});
    authority.allowed["plugin:a|webview"].push_back({LocalOrigin{}, {}, {label("panel-*")}, {}});
    authority.allowed["plugin:a|denied"].push_back({LocalOrigin{}, {label("*")}, {}, {}});
    authority.denied["plugin:a|denied"].push_back({LocalOrigin{}, {label("main")}, {}, {}});
  }

  Status check(const char* key, const char* window, const char* webview, CallOrigin origin) {
    return check_command(authority, key, window, webview, origin);
  }

  CommandAuthority authority;
  const CallOrigin local{true, ""};
};

TEST_F(CommandCheck, AppliesOriginWindowAndWebviewPatterns) {
  EXPECT_FALSE(check("plugin:a|local", "main", "main", local));
  EXPECT_TRUE(check("plugin:a|local", "splash", "splash", local));
  EXPECT_TRUE(check("plugin:a|local", "main", "main", {false, "https://www.example.com/"}));

  EXPECT_FALSE(check("plugin:a|remote", "main", "main", {false, "https://www.example.com/x"}));
  EXPECT_TRUE(check("plugin:a|remote", "main", "main", {false, "https://example.com/"}));
  EXPECT_TRUE(check("plugin:a|remote", "main", "main", {false, "not an address"}));
  EXPECT_TRUE(check("plugin:a|remote", "main", "main", local));

  // A web-view pattern alone is enough.
  EXPECT_FALSE(check("plugin:a|webview", "main", "panel-left", local));
  EXPECT_TRUE(check("plugin:a|webview", "panel-left", "main", local));
}

TEST_F(CommandCheck, DeniedGrantsWinAndRefusalNamesTheKey) {
  EXPECT_FALSE(check("plugin:a|denied", "other", "other", local));
  auto refused = check("plugin:a|denied", "main", "main", local);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "Command plugin:a|denied not allowed by ACL");
  auto unknown = check("plugin:window|close", "main", "main", local);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->text, "Command plugin:window|close not allowed by ACL");
}

}  // namespace
}  // namespace plumora
