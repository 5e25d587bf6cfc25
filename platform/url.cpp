/*
 * Turns absolute address text into a ParsedUrl whose text field is the canonical form built from
 * its parts. parse_url_text cleans the input, checks and lowercases the scheme, then sends the
 * special schemes to parse_special and every other scheme to parse_other. parse_special encodes
 * user info, path, query and fragment itself and lets curl's URL parser check host, port and path,
 * with the host then passed through domain_to_ascii. parse_other keeps the host as written apart
 * from a character check and encoding. Both end in serialise.
 */
#include "platform/url.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/url_text.h"

namespace plumora {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Bytes below 0x20 or from 0x7f up are encoded in every set; Userinfo adds signs to Path's, which
// adds to Query's, while Fragment leaves '#' and '?' as they are.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c >= 0x7f) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

}  // namespace

// Each byte to encode becomes '%' and two uppercase hex digits, high nibble first: with Path, "a
// b" gives "a%20b" and the UTF-8 bytes C3 A9 give "%C3%A9". '%' is in no set, so text already
// encoded passes through unchanged.
std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Code points a domain may not hold once decoded.
bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
  }
  return false;
}

// An all-ASCII host is only lowercased, so "Example.COM" becomes "example.com"; any other goes
// through libidn2 with nontransitional processing and NFC input, then is lowercased. The empty and
// forbidden-character checks run on the result either way.
Result<std::string> domain_to_ascii(std::string_view host) {
  bool ascii = std::all_of(host.begin(), host.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out = to_lower(host);
  } else {
    std::string input(host);
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
      return make_error("invalid international host name: " + std::string(idn2_strerror(rc)));
    }
    out = to_lower(converted);
    idn2_free(converted);
  }
  if (out.empty()) return make_error("empty host");
  for (char c : out) {
    if (forbidden_in_domain(static_cast<unsigned char>(c)))
      return make_error("forbidden character in host");
  }
  return out;
}

namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The engine drops leading and trailing controls and spaces, and every tab and newline.
std::string clean_input(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// "%2e" counts as "." in dot segments; curl only removes literal ones.
std::string normalise_dot_segments(std::string_view path) {
  // Rewrites only whole slash-separated segments, case-insensitively: "/a/%2E%2e/b" becomes
  // "/a/../b", while "/a%2e/" stays. A trailing slash leaves an empty last segment, so it is kept.
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    std::string low = to_lower(seg);
    if (low == "%2e") {
      out += ".";
    } else if (low == "%2e%2e" || low == ".%2e" || low == "%2e.") {
      out += "..";
    } else {
      out += seg;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Owns one CURLU handle, null if curl_url could not allocate it. get copies curl's string and
// frees it, or yields nothing when curl reports an error or no value.
struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr)
      return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  }
};

struct Split {
  std::string before;  // everything before "?" and "#"
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// The fragment is cut at the first '#' before the query is looked for, so "/p?x#y?z" gives query
// "x" and fragment "y?z". A bare '?' or '#' leaves an empty but present part.
Split split_query_fragment(std::string_view rest) {
  Split s;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    s.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    s.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  s.before = std::string(rest);
  return s;
}

// Writes the scheme and ':', then with an authority "//", user info with '@', host and ":port",
// then path, "?query" and "#fragment"; empty but present parts keep their sign.
void serialise(ParsedUrl& url, std::string_view userinfo, bool authority) {
  url.text = url.scheme + ":";
  if (authority) {
    url.text += "//";
    if (!userinfo.empty()) url.text += std::string(userinfo) + "@";
    url.text += url.host;
    if (url.port) url.text += ":" + std::to_string(*url.port);
  }
  url.text += url.path;
  if (url.query) url.text += "?" + *url.query;
  if (url.fragment) url.text += "#" + *url.fragment;
}

Result<ParsedUrl> parse_special(ParsedUrl url, std::string_view rest, std::string_view original) {
  auto fail = [&](std::string why) {
    return make_error("invalid address \"" + std::string(original) + "\": " + why);
  };
  Split split = split_query_fragment(rest);
  // Special schemes read "\" as "/" and any run of slashes before the host as "//".
  std::replace(split.before.begin(), split.before.end(), '\\', '/');
  size_t host_start = split.before.find_first_not_of('/');
  if (host_start == std::string::npos) return fail("no host");
  std::string_view after_slashes = std::string_view(split.before).substr(host_start);
  size_t auth_end = after_slashes.find('/');
  std::string_view authority = after_slashes.substr(0, auth_end);
  std::string path(auth_end == std::string_view::npos ? std::string_view("/")
                                                      : after_slashes.substr(auth_end));

  // The last "@" ends the user info; earlier ones belong to it.
  std::string userinfo_in;
  std::string_view hostport = authority;
  // "a@b@host" gives user info "a@b" and host "host"; the Userinfo set then encodes the inner '@'
  // as "%40".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo_in = std::string(authority.substr(0, at));
    hostport = authority.substr(at + 1);
  }
  if (hostport.empty()) return fail("no host");

  std::string userinfo;
  {
    // Split at the first colon, each side encoded: "u:p:q" gives "u:p%3Aq". Both empty drops the
    // user info and its '@'; an empty password drops only the colon.
    size_t colon = userinfo_in.find(':');
    std::string user = percent_encode(userinfo_in.substr(0, colon), EncodeSet::Userinfo);
    std::string pass = colon == std::string::npos
                           ? std::string()
                           : percent_encode(userinfo_in.substr(colon + 1), EncodeSet::Userinfo);
    if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass);
  }

  path = percent_encode(normalise_dot_segments(path), EncodeSet::Path);
  if (split.query) split.query = percent_encode(*split.query, EncodeSet::SpecialQuery);
  if (split.fragment) split.fragment = percent_encode(*split.fragment, EncodeSet::Fragment);

  // curl splits host and port, checks them, normalises IPv4 and IPv6 forms and decodes the host.
  std::string for_curl = url.scheme + "://" + std::string(hostport) + path;
  // Only scheme, host, port and path reach curl; user info, query and fragment were encoded above
  // and go straight to serialise.
  CurlUrl curl;
  if (curl.handle == nullptr) return fail("out of memory");
  CURLUcode rc = curl_url_set(curl.handle, CURLUPART_URL, for_curl.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  auto host = curl.get(CURLUPART_HOST);
  if (!host || host->empty()) return fail("no host");
  // A host starting with '[' is only lowercased; domain_to_ascii would refuse its brackets and
  // colons as forbidden.
  if (host->front() == '[') {
    url.host = to_lower(*host);
  } else {
    auto ascii = domain_to_ascii(*host);
    if (!ascii) return fail(ascii.error().text);
    url.host = std::move(ascii).value();
  }
  if (auto port_text = curl.get(CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] =
        std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
    if (ec != std::errc() || end != port_text->data() + port_text->size() || value > 65535)
      return fail("invalid port");
    if (value != default_port(url.scheme)) url.port = static_cast<uint16_t>(value);
  }
  url.path = curl.get(CURLUPART_PATH).value_or("/");
  if (url.path.empty()) url.path = "/";
  url.query = std::move(split.query);
  url.fragment = std::move(split.fragment);
  serialise(url, userinfo, true);
  return url;
}

// Other schemes keep their host as written and, without "//", an opaque path.
Result<ParsedUrl> parse_other(ParsedUrl url, std::string_view rest, std::string_view original) {
  Split split = split_query_fragment(rest);
  std::string_view before = split.before;
  std::string userinfo;
  bool authority = before.substr(0, 2) == "//";
  if (authority) {
    before.remove_prefix(2);
    size_t end = before.find('/');
    std::string_view auth = before.substr(0, end);
    // Unlike special schemes, an authority with no slash after it leaves the path empty, not "/".
    before = end == std::string_view::npos ? std::string_view() : before.substr(end);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      // Encoded with the Path set, so a ':' inside the user info is kept.
      userinfo = percent_encode(auth.substr(0, at), EncodeSet::Path);
      auth = auth.substr(at + 1);
    }
    std::string_view host = auth;
    if (size_t colon = auth.rfind(':');
        colon != std::string_view::npos && auth.find(']') == auth.npos) {
      host = auth.substr(0, colon);
      std::string_view port = auth.substr(colon + 1);
      if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
          return make_error("invalid address \"" + std::string(original) + "\": invalid port");
        url.port = static_cast<uint16_t>(value);
      }
    }
    for (char c : host) {
      auto u = static_cast<unsigned char>(c);
      // '%' may stay in the host here; every other forbidden byte refuses the address.
      if (u != '%' && forbidden_in_domain(u))
        return make_error("invalid address \"" + std::string(original) +
                          "\": forbidden character in host");
    }
    // Not lowercased or converted; bytes from 0x80 up are encoded, so "hé" becomes "h%C3%A9".
    url.host = percent_encode(host, EncodeSet::Fragment);
    url.path = percent_encode(normalise_dot_segments(before), EncodeSet::Path);
  } else {
    // An opaque path keeps its dot segments: "mailto:a b" gives path "a%20b".
    url.path = percent_encode(before, EncodeSet::Fragment);
  }
  if (split.query) url.query = percent_encode(*split.query, EncodeSet::Query);
  if (split.fragment) url.fragment = percent_encode(*split.fragment, EncodeSet::Fragment);
  serialise(url, userinfo, authority);
  return url;
}

}  // namespace

Result<ParsedUrl> parse_url_text(std::string_view text) {
  std::string input = clean_input(text);
  size_t colon = input.find(':');
  // The scheme must start with a letter and run to the first colon in letters, digits, '+', '-' or
  // '.': "1http:x" and ":x" are refused.
  bool scheme_ok = colon != std::string::npos && colon > 0 && is_alpha(input[0]);
  for (size_t i = 1; scheme_ok && i < colon; ++i) {
    char c = input[i];
    scheme_ok = is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return make_error("not an absolute address: \"" + std::string(text) + "\"");
  ParsedUrl url;
  url.scheme = to_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (is_special(url.scheme)) return parse_special(std::move(url), rest, text);
  return parse_other(std::move(url), rest, text);
}

}  // namespace plumora
