/*
 * Parses strict SemVer text into three 64-bit numbers and two identifier lists, writes it back as
 * text, and orders two versions. parse_semantic_version cuts off the build part at the first "+"
 * and then the pre-release part at the first "-" before it. It checks the core numbers with
 * parse_core_number and each identifier list with parse_identifiers, and quotes the whole input in
 * any error. compare_versions compares the numbers, then the pre-release and build lists through
 * compare_lists and compare_identifier. Versions that differ only in build metadata are therefore
 * not equal under operator==.
 */
#include "lib/semver.h"

#include <algorithm>
#include <charconv>

namespace plumora {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

Result<uint64_t> parse_core_number(std::string_view part, std::string_view what) {
  // The checks run in this order so that "", "1a" and "01" each get their own message. The text is
  // all digits by then, so from_chars fails only on a value above 2^64 − 1.
  if (part.empty()) return make_error(std::string(what) + " version is empty");
  if (!all_digits(part)) return make_error(std::string(what) + " version is not a number");
  if (part.size() > 1 && part[0] == '0')
    return make_error(std::string(what) + " version has a leading zero");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return make_error(std::string(what) + " version is too large");
  return value;
}

// Splits at "." and checks each identifier; leading zeros are refused in pre-release numbers.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  // Every dot starts a new identifier, so a leading, trailing or doubled dot yields an empty one
  // and is refused, as is an empty text after "-" or "+". Build identifiers such as "007" keep
  // their zeros, and a pre-release "0a" passes since it is not all digits.
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view id =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return make_error(std::string("empty ") + what + " identifier");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return make_error(std::string("invalid character in ") + what + " identifier");
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return make_error("pre-release number has a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers compare by value without a size limit: strip zeros, then length, then digits.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // After the zeros are stripped, comparing by length and then by digit orders values of any size.
  // "0010" against "9" becomes "10" against "9", and the longer one is greater. An all-zero string
  // strips to empty, so "0" equals "000".
  auto strip = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
  };
  std::string_view va = strip(a), vb = strip(b);
  if (va.size() != vb.size()) return va.size() <=> vb.size();
  if (auto c = va.compare(vb); c != 0) return c <=> 0;
  return std::strong_ordering::equal;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool build) {
  // Numeric identifiers rank below alphanumeric ones, and two alphanumeric ones compare byte by
  // byte, so "Z" ranks below "a". Only build identifiers can differ in leading zeros, since the
  // parser refuses them in pre-release ones; there "007" ranks above "7".
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    auto c = compare_numeric(a, b);
    if (c != 0 || !build) return c;
    // Equal values: more leading zeros is greater.
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, bool build) {
  // On an equal common prefix the longer list wins, so "alpha" ranks below "alpha.1" and an empty
  // list ranks below any other.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i], build); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::string SemanticVersion::text() const {
  // The numbers print without leading zeros and the identifiers are stored as written, so any text
  // that parse_semantic_version accepted comes back unchanged.
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (text.empty()) return make_error("empty version text");
  std::string_view rest = text;
  std::string_view build_text, pre_text;
  bool has_build = false, has_pre = false;
  // "+" is searched first because build metadata may itself hold "-": in "1.0.0+b-c" the build is
  // "b-c" and there is no pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if (i < 2) {
      if (dot == std::string_view::npos)
        return make_error("version must have major.minor.patch: \"" + std::string(text) + "\"");
      parts[i] = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
    } else {
      if (dot != std::string_view::npos)
        return make_error("version has more than three numbers: \"" + std::string(text) + "\"");
      parts[i] = rest;
    }
  }

  SemanticVersion v;
  const char* names[3] = {"major", "minor", "patch"};
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_core_number(parts[i], names[i]);
    if (!n) return make_error(n.error().text + ": \"" + std::string(text) + "\"");
    *fields[i] = *n;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true);
    if (!ids) return make_error(ids.error().text + ": \"" + std::string(text) + "\"");
    v.pre_release = std::move(ids).value();
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false);
    if (!ids) return make_error(ids.error().text + ": \"" + std::string(text) + "\"");
    v.build = std::move(ids).value();
  }
  return v;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release itself.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Two empty lists compare equal, so two releases with the same numbers are ordered by build
  // metadata: "1.0.0+a" ranks below "1.0.0+b".
  if (auto c = compare_lists(a.pre_release, b.pre_release, false); c != 0) return c;
  return compare_lists(a.build, b.build, true);
}

}  // namespace plumora
