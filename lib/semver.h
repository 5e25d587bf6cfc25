// Semantic versions (SemVer 2.0.0) with build metadata as the last tie-break of the order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace plumora {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty when none
  std::vector<std::string> build;        // dot-separated identifiers, empty when none

  // Canonical text: major.minor.patch, then "-pre" and "+build" when present.
  std::string text() const;
};

// Strict SemVer 2.0.0: no leading "v", no white space, no leading zeros in numeric parts,
// no empty identifiers. The error text says what is wrong.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Major, minor, patch; pre-release precedence; then build metadata identifier by identifier.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);
inline bool operator<(const SemanticVersion& a, const SemanticVersion& b) {
  return compare_versions(a, b) < 0;
}
inline bool operator>(const SemanticVersion& a, const SemanticVersion& b) {
  return compare_versions(a, b) > 0;
}
inline bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
  return compare_versions(a, b) == 0;
}

}  // namespace plumora
