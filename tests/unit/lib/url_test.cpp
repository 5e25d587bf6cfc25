#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/url.h"

namespace plumora {
namespace {

// Expected host and serialisation are what Node's WHATWG URL (v20) answers for each input;
// a row without them is an input that Node refuses.
struct UrlRow {
  const char* input;
  const char* host = nullptr;
  const char* text = nullptr;
};

const UrlRow kRows[] = {
    {"HTTPS://WWW.Plumora.COM/New-Web/UserLogin", "www.plumora.com",
     "https://www.plumora.com/New-Web/UserLogin"},
    {"https://www.plumora.com./x", "www.plumora.com.", "https://www.plumora.com./x"},
    {"https://user:pass@www.plumora.com/", "www.plumora.com", "https://user:pass@www.plumora.com/"},
    {"https://www.plumora.com@evil.example/", "evil.example",
     "https://www.plumora.com@evil.example/"},
    {"https://evil.example@www.plumora.com/", "www.plumora.com",
     "https://evil.example@www.plumora.com/"},
    {"https://a@b@www.plumora.com/p", "www.plumora.com", "https://a%40b@www.plumora.com/p"},
    {"https://evil.example\\@www.plumora.com/", "evil.example",
     "https://evil.example/@www.plumora.com/"},
    {"https://www.plumora.com\\evil.example/", "www.plumora.com",
     "https://www.plumora.com/evil.example/"},
    {"https://%77ww.%50lumora.com/", "www.plumora.com", "https://www.plumora.com/"},
    {"https://ex%41mple.com/", "example.com", "https://example.com/"},
    {"https://münchen.example/", "xn--mnchen-3ya.example", "https://xn--mnchen-3ya.example/"},
    {"https://XN--MNCHEN-3YA.example/", "xn--mnchen-3ya.example",
     "https://xn--mnchen-3ya.example/"},
    {"https://faß.example/", "xn--fa-hia.example", "https://xn--fa-hia.example/"},
    {"https://例子.测试/路径?q=值#片", "xn--fsqu00a.xn--0zwm56d",
     "https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84?q=%E5%80%BC#%E7%89%87"},
    {"https://www.plumora.com:8443/a", "www.plumora.com", "https://www.plumora.com:8443/a"},
    {"https://www.plumora.com:443/a", "www.plumora.com", "https://www.plumora.com/a"},
    {"http://www.plumora.com:80/", "www.plumora.com", "http://www.plumora.com/"},
    {"https://www.plumora.com.evil.example/", "www.plumora.com.evil.example",
     "https://www.plumora.com.evil.example/"},
    {"https://plumora.com.cn/", "plumora.com.cn", "https://plumora.com.cn/"},
    {"http:\\\\www.plumora.com\\a\\b", "www.plumora.com", "http://www.plumora.com/a/b"},
    {"https:///www.plumora.com/", "www.plumora.com", "https://www.plumora.com/"},
    {"https://www.plumora.com/a/./b/../c", "www.plumora.com", "https://www.plumora.com/a/c"},
    {"https://www.plumora.com/%2e%2e/x", "www.plumora.com", "https://www.plumora.com/x"},
    {"https://www.plumora.com/a b?c d#e f", "www.plumora.com",
     "https://www.plumora.com/a%20b?c%20d#e%20f"},
    {"https://www.plumora.com/?", "www.plumora.com", "https://www.plumora.com/?"},
    {"https://www.plumora.com/#", "www.plumora.com", "https://www.plumora.com/#"},
    {" https://www.plumora.com/ ", "www.plumora.com", "https://www.plumora.com/"},
    {"https://www.plu\tmora.com/", "www.plumora.com", "https://www.plumora.com/"},
    {"http://0x7f.1/", "127.0.0.1", "http://127.0.0.1/"},
    {"https://[0:0:0:0:0:0:0:1]:8080/", "[::1]", "https://[::1]:8080/"},
    {"HTTP://127.0.0.1:18780/PlumoraAPP/latest.json", "127.0.0.1",
     "http://127.0.0.1:18780/PlumoraAPP/latest.json"},
    {"plumora://Open/Page?x=1", "Open", "plumora://Open/Page?x=1"},
    {"about:blank", "", "about:blank"},
    {"mailto:Someone@Example.com", "", "mailto:Someone@Example.com"},
    {"data:text/html,<b>x</b>", "", "data:text/html,<b>x</b>"},
    {"http://2130706433/", "127.0.0.1", "http://127.0.0.1/"},
    {"http://0300.0250.1.1/", "192.168.1.1", "http://192.168.1.1/"},
    {"http://1.2.3.4./", "1.2.3.4", "http://1.2.3.4/"},
    {"http://0x.1.1.1/", "0.1.1.1", "http://0.1.1.1/"},
    {"http://1.2.3.256/"},
    {"http://1.2.3.4.5/"},
    {"http://08.1.1.1/"},
    {"http://foo.09/"},
    {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]", "http://[::ffff:102:304]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", "http://[1:0:0:2::3]/"},
    {"http://[0:0:1:0:0:1:0:0]/", "[::1:0:0:1:0:0]", "http://[::1:0:0:1:0:0]/"},
    {"http://[::1/"},
    {"//www.plumora.com/"},
    {"/new-web/userlogin"},
    {"www.plumora.com"},
    {""},
    {"https://"},
    {"https://exa mple.com/"},
    {"https://www.plumora.com:65536/"},
    {"https://user@/"},
    {"https://exa%25mple.com/"},
};

TEST(ParseUrlText, MatchesTheWebEngineOnTrickyInputs) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.input);
    auto url = parse_url_text(row.input);
    if (row.host == nullptr) {
      EXPECT_FALSE(url.ok()) << "parsed as " << url->text;
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error().text;
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->text, row.text);
  }
}

TEST(ParseUrlText, SplitsTheParts) {
  auto url = parse_url_text("HTTPS://User:Pw@WWW.Plumora.COM:8443/a/b?x=1&y#top");
  ASSERT_TRUE(url.ok()) << url.error().text;
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "www.plumora.com");
  EXPECT_EQ(url->port, std::optional<uint16_t>(8443));
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, std::optional<std::string>("x=1&y"));
  EXPECT_EQ(url->fragment, std::optional<std::string>("top"));
  EXPECT_EQ(url->full_text(), "https://User:Pw@www.plumora.com:8443/a/b?x=1&y#top");

  auto bare = parse_url_text("http://www.plumora.com");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);

  // An empty query or fragment is kept apart from an absent one.
  auto empty = parse_url_text("https://www.plumora.com/?#");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->query, std::optional<std::string>(""));
  EXPECT_EQ(empty->fragment, std::optional<std::string>(""));
}

TEST(ParseUrlText, RefusalSaysWhichAddress) {
  auto url = parse_url_text("new-web/userlogin");
  ASSERT_FALSE(url.ok());
  EXPECT_NE(url.error().text.find("new-web/userlogin"), std::string::npos);
}

}  // namespace
}  // namespace plumora
