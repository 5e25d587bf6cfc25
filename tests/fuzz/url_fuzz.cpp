// Address parsing: a parsed address holds no byte that could end a C string or change what a
// later reader sees, and parsing its own text gives it back unchanged.
#include <cstdint>
#include <string>

#include "lib/url.h"
#include "tests/fuzz/fuzz_check.h"

using plumora::parse_url_text;

namespace {

bool is_control(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 || u == 0x7f) && c != '\t' && c != '\n' && c != '\r';
}

// Whether the host and port of a web address's text hold a control. The rules drop tabs and line
// breaks and refuse any other control there, NUL above all; leading and trailing controls and
// blanks belong to no part.
bool host_holds_control(std::string_view input) {
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && edge(input.front())) input.remove_prefix(1);
  while (!input.empty() && edge(input.back())) input.remove_suffix(1);
  size_t colon = input.find(':');
  if (colon == input.npos) return false;
  std::string scheme;
  for (char c : input.substr(0, colon)) scheme += c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp")
    return false;
  std::string_view rest = input.substr(colon + 1);
  size_t start = rest.find_first_not_of("/\\\t\n\r");
  if (start == rest.npos) return false;
  rest = rest.substr(start);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // User info keeps its controls percent-encoded; the host and port may hold none.
  std::string_view host = authority.substr(authority.rfind('@') + 1);
  for (char c : host) {
    if (is_control(c)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = parse_url_text(fuzz_text(data, size));
  if (!url) return 0;
  FUZZ_CHECK(!host_holds_control(fuzz_text(data, size)));
  bool web = url->scheme == "http" || url->scheme == "https";
  for (char c : url->text) {
    auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7f);
    // Only an opaque path of another scheme keeps its blanks.
    if (web) FUZZ_CHECK(u != 0x20);
  }
  for (char c : url->host) {
    auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u != 0x7f && c != '/' && c != '?' && c != '#' && c != '@');
  }
  FUZZ_CHECK(url->text.starts_with(url->scheme + ":"));
  if (web) {
    FUZZ_CHECK(!url->host.empty());
    FUZZ_CHECK(url->path.starts_with("/"));
  }

  auto again = parse_url_text(url->text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->text == url->text);
  FUZZ_CHECK(again->scheme == url->scheme);
  FUZZ_CHECK(again->host == url->host);
  FUZZ_CHECK(again->port == url->port);
  FUZZ_CHECK(again->path == url->path);
  FUZZ_CHECK(again->query == url->query);
  FUZZ_CHECK(again->fragment == url->fragment);
  return 0;
}
