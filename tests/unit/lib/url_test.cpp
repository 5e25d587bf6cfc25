#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/url.h"

namespace plumora {
namespace {

// url_cases.json: for each input, the host and serialisation that Node's WHATWG URL (v20)
// answers; a row without them is an input that Node refuses. The test url_whatwg_reference
// holds the table itself against Node.
struct UrlRow {
  std::string input;
  std::optional<std::string> host;
  std::optional<std::string> href;
};

std::vector<UrlRow> load_rows() {
  std::ifstream in(PLUMORA_SOURCE_DIR "/tests/unit/lib/url_cases.json");
  auto table = nlohmann::json::parse(in);
  std::vector<UrlRow> rows;
  for (const auto& row : table) {
    UrlRow r{row.at("input").get<std::string>(), std::nullopt, std::nullopt};
    if (row.contains("host")) {
      r.host = row.at("host").get<std::string>();
      r.href = row.at("href").get<std::string>();
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Controls shown as escapes, so a trace line names an input with a NUL in it.
std::string shown(const std::string& text) {
  return nlohmann::json(text).dump();
}

TEST(ParseUrlText, MatchesTheWebEngineOnTrickyInputs) {
  const auto rows = load_rows();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(shown(row.input));
    auto url = parse_url_text(row.input);
    if (!row.host) {
      EXPECT_FALSE(url.ok()) << "parsed as " << shown(url->text);
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error().text;
    EXPECT_EQ(url->host, *row.host);
    EXPECT_EQ(url->text, *row.href);
  }
}

// A refused address is named in its error with its controls percent-encoded: the text reaches
// dialogs and console lines whole.
TEST(ParseUrlText, RefusalShowsControlsEncoded) {
  using namespace std::string_literals;
  auto url = parse_url_text("https://www.plumora.com\0.evil.com/"s);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().text.find('\0'), std::string::npos);
  EXPECT_NE(url.error().text.find("www.plumora.com%00.evil.com"), std::string::npos)
      << url.error().text;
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

// Fullwidth and small forms map onto ASCII in the host. What they map onto must be a host this
// parser takes itself: an address is accepted only when its text reads back as itself.
TEST(ParseUrlText, HostsMappedFromFullwidthFormsReadBackOrAreRefused) {
  struct Case {
    const char* input;
    const char* host;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://\uff50\uff4f\uff52\uff54\uff41\uff4c.com/", "portal.com"},
      {"https://www\uff0eplumora\uff0ecom/", "www.plumora.com"},
      {"https://\uff50\uff4f\uff52\uff40.com/", nullptr},  // fullwidth "`"
      {"https://a\uff5db.com/", nullptr},                  // fullwidth "}"
      {"https://a\ufe50b.com/", nullptr},                  // small ","
      {"https://a\uff0cb.com/", nullptr},                  // fullwidth ","
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url_text(c.input);
    if (!c.host) {
      ASSERT_FALSE(url.ok()) << "parsed as " << url->text;
      EXPECT_NE(url.error().text.find(c.input), std::string::npos) << url.error().text;
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error().text;
    EXPECT_EQ(url->host, c.host);
    auto again = parse_url_text(url->text);
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ(again->text, url->text);
  }
}

TEST(ParseUrlText, RefusalSaysWhichAddress) {
  auto url = parse_url_text("new-web/userlogin");
  ASSERT_FALSE(url.ok());
  EXPECT_NE(url.error().text.find("new-web/userlogin"), std::string::npos);
}

// The service-domain rule: the domain itself or a subdomain, compared byte for byte.
TEST(HostUnderDomain, TheDomainAndItsSubdomainsOnly) {
  struct Case {
    const char* host;
    const char* domain;
    bool under;
  };
  const Case cases[] = {
      {"plumora.localhost", "plumora.localhost", true},
      {"app.plumora.localhost", "plumora.localhost", true},
      {"a.b.plumora.localhost", "plumora.localhost", true},
      {"xplumora.localhost", "plumora.localhost", false},
      {"plumora-app.localhost", "plumora.localhost", false},
      {"localhost", "plumora.localhost", false},
      {"plumora.localhost.evil.example", "plumora.localhost", false},
      {"plumora.localhost.", "plumora.localhost", false},
      {"APP.PLUMORA.LOCALHOST", "plumora.localhost", false},
      {"", "plumora.localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_under_domain(c.host, c.domain), c.under) << c.host << " / " << c.domain;
  }
}

}  // namespace
}  // namespace plumora
