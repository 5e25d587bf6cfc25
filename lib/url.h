// Absolute URLs, parsed the way the web engine reads them for http and https.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace plumora {

struct ParsedUrl {
  std::string scheme;  // lower case, without ":"
  std::string host;    // lower case, ASCII (international names as punycode); may be empty
  std::optional<uint16_t> port;         // only when given and not the scheme's default
  std::string path;                     // "/" at least for http and https
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string text;                     // the whole address, serialised

  const std::string& full_text() const { return text; }
};

// Absolute URLs only. Scheme and host lower-cased, IDN hosts to ASCII, "\" read as "/" in
// http and https, user info never part of the host.
Result<ParsedUrl> parse_url_text(std::string_view text);

// "scheme://host[:port]" of an address: two addresses of one origin give the same text.
std::string origin_of(const ParsedUrl& url);

// Whether a host is the domain or one of its subdomains: it equals the domain or ends with "."
// and the domain, byte for byte (a parsed host is already lower case). The one rule for what is
// the service's; the configure step's check of the build settings (CMakeLists.txt) mirrors it.
constexpr bool host_under_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace plumora
