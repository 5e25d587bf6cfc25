#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/semver.h"

namespace plumora {
namespace {

SemanticVersion v(const char* text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error().text;
  return parsed.ok() ? parsed.value() : SemanticVersion{};
}

TEST(SemanticVersion, ParsesPartsAndPrintsCanonicalText) {
  auto full = v("1.20.300-rc.1.x-y+build.007.sha-5");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.minor, 20u);
  EXPECT_EQ(full.patch, 300u);
  EXPECT_EQ(full.pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"build", "007", "sha-5"}));
  EXPECT_EQ(full.text(), "1.20.300-rc.1.x-y+build.007.sha-5");
  EXPECT_EQ(v("0.2.15").text(), "0.2.15");
  EXPECT_EQ(v("0.2.15+1").text(), "0.2.15+1");
  EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615ull);
}

TEST(SemanticVersion, RefusesWhatSemVerForbids) {
  const char* bad[] = {
      "",          "v1.2.3",
      "1.2",       "1.2.3.4",
      " 1.2.3",    "1.2.3 ",
      "01.2.3",    "1.02.3",
      "1.2.03",    "1.2.3-",
      "1.2.3+",    "1.2.3-a..b",
      "1.2.3-01",  "1.2.3+a..b",
      "1.2.3-a_b", "1.2.3+a+b",
      "1.-2.3",    "1.2.x",
      "a.b.c",     "1..3",
      "1.2.3-é",   "18446744073709551616.0.0",
      "+1.2.3",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_semantic_version(text).ok()) << text;
  }
  // Leading zeros are fine in alphanumeric pre-release identifiers and anywhere in build data.
  for (const char* text : {"1.2.3-0a", "1.2.3-0", "1.2.3+001", "1.2.3-x.0+0.00"}) {
    EXPECT_TRUE(parse_semantic_version(text).ok()) << text;
  }
}

// Each list is strictly ascending.
TEST(SemanticVersion, OrdersBySemVerThenBuildMetadata) {
  const std::vector<std::vector<const char*>> chains = {
      // SemVer 2.0.0's own example, then the numeric parts.
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0"},
      // Numbers compare by value, even past 64 bits.
      {"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
      // Build metadata last: none lowest, numbers by value, more leading zeros greater,
      // numbers below words, words byte by byte, a prefix below its extension.
      {"0.2.15", "0.2.15+1", "0.2.15+01", "0.2.15+001", "0.2.15+2", "0.2.15+10", "0.2.15+10.a",
       "0.2.15+A", "0.2.15+a", "0.2.15+b", "0.2.16-rc"},
      {"1.0.0-rc+9", "1.0.0-rc.1", "1.0.0"},
  };
  for (const auto& chain : chains) {
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
      auto lo = v(chain[i]), hi = v(chain[i + 1]);
      EXPECT_TRUE(lo < hi);
      EXPECT_TRUE(hi > lo);
      EXPECT_FALSE(lo == hi);
      EXPECT_EQ(compare_versions(hi, lo), std::strong_ordering::greater);
    }
  }
  EXPECT_TRUE(v("1.2.3-rc.1+b.2") == v("1.2.3-rc.1+b.2"));
  EXPECT_FALSE(v("0.2.15") == v("0.2.15+0"));
}

}  // namespace
}  // namespace plumora
