/*
 * Tests two things: glob matching of labels, and the command authority's decision for a command
 * key, a window label, a web-view label and the call's origin. LabelPattern::parse turns a glob
 * into a pattern whose matches() must cover the whole label. The CommandCheck fixture fills an
 * authority's allowed and denied maps, keyed by command string, with grants built from such
 * patterns, and check_command is judged against that table. A denied grant overrides an allowed
 * one, and an unknown key is refused with the same message form.
 */
#include <gtest/gtest.h>

#include <string>

#include "page_api/command_authority.h"

namespace plumora {
namespace {

// Every case matches against the whole label: "main" refuses both "main2" and "xmain", so neither
// end is left open. "*" matches even the empty label, and "?" takes exactly one character, so
// "ma?n" refuses the three-letter "man".
TEST(LabelPattern, GlobOverTheWholeLabel) {
  struct Case {
    const char* glob;
    const char* label;
    bool matches;
  };
  // "*a*a*" on "banana" needs the stars to skip over letters and retry at later a's; "ban" has
  // only one a, so it fails.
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
    // The ASSERT ends the test before a failed parse is dereferenced on the next line.
    ASSERT_TRUE(pattern.ok());
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.glob << " on " << c.label;
  }
}

// The command authority's rule on a small table of its own.
class CommandCheck : public ::testing::Test {
 protected:
  // value() is taken directly, so every glob used by the fixture must parse.
  static LabelPattern label(const char* glob) { return LabelPattern::parse(glob).value(); }

  // Each grant lists, in this order, an origin, the window patterns, the web-view patterns and a
  // fourth part that is left empty in every grant here.
  void SetUp() override {
    authority.allowed["plugin:a|local"].push_back({LocalOrigin{}, {label("main")}, {}, {}});
    authority.allowed["plugin:a|remote"].push_back(
        {RemoteOrigin{UrlPattern::parse("https://*.example.com/*").value()},
         {label("main")},
         {},
         {}});
    authority.allowed["plugin:a|webview"].push_back({LocalOrigin{}, {}, {label("panel-*")}, {}});
    authority.allowed["plugin:a|denied"].push_back({LocalOrigin{}, {label("*")}, {}, {}});
    // Under the same key and origin, the denied side names "main", so main is refused even though
    // "*" on the allowed side takes it.
    authority.denied["plugin:a|denied"].push_back({LocalOrigin{}, {label("main")}, {}, {}});
  }

  Status check(const char* key, const char* window, const char* webview, CallOrigin origin) {
    return check_command(authority, key, window, webview, origin);
  }

  CommandAuthority authority;
  // Local calls pass true with an empty address; the remote calls below pass false with the page's
  // address.
  const CallOrigin local{true, ""};
};

TEST_F(CommandCheck, AppliesOriginWindowAndWebviewPatterns) {
  EXPECT_TRUE(check("plugin:a|local", "main", "main", local));
  EXPECT_FALSE(check("plugin:a|local", "splash", "splash", local));
  // A local grant does not cover a remote call, even one from an address that the remote grant
  // would accept.
  EXPECT_FALSE(check("plugin:a|local", "main", "main", {false, "https://www.example.com/"}));

  EXPECT_TRUE(check("plugin:a|remote", "main", "main", {false, "https://www.example.com/x"}));
  EXPECT_FALSE(check("plugin:a|remote", "main", "main", {false, "https://example.com/"}));
  EXPECT_FALSE(check("plugin:a|remote", "main", "main", {false, "not an address"}));
  EXPECT_FALSE(check("plugin:a|remote", "main", "main", local));

  // A web-view pattern alone is enough.
  EXPECT_TRUE(check("plugin:a|webview", "main", "panel-left", local));
  // The web-view grant looks only at the web-view label, so "panel-left" given as the window label
  // does not count.
  EXPECT_FALSE(check("plugin:a|webview", "panel-left", "main", local));
}

TEST_F(CommandCheck, DeniedGrantsWinAndRefusalNamesTheKey) {
  EXPECT_TRUE(check("plugin:a|denied", "other", "other", local));
  auto refused = check("plugin:a|denied", "main", "main", local);
  ASSERT_FALSE(refused);
  // Both refusals use the same text with the key filled in, so a denied grant cannot be told from
  // an absent key by its message.
  EXPECT_EQ(refused.error().text, "Command plugin:a|denied not allowed by ACL");
  auto unknown = check("plugin:window|close", "main", "main", local);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Command plugin:window|close not allowed by ACL");
}

}  // namespace
}  // namespace plumora
