/*
 * Parses absolute address text into a ParsedUrl and writes its canonical text. parse_once drops
 * surrounding controls and every tab and newline, then reads the scheme. It hands the rest to
 * parse_special for http, https, ws, wss and ftp, or to parse_other otherwise. parse_special
 * percent-encodes the user info, path, query and fragment itself, and lets curl's URL parser split
 * host and port and resolve dot segments. It then rewrites the host through libidn2 or its own
 * IPv4 and IPv6 forms, while parse_other keeps the host as written. parse_url_text keeps a result
 * only when parsing it again gives the same text.
 */
#include "lib/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

#include "lib/url_text.h"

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

bool needs_encoding(unsigned char c, EncodeSet set) {
  // Controls, DEL and non-ASCII bytes are encoded in every set, and each set adds printable
  // characters. Path holds all of Query and Fragment, Userinfo holds all of Path, and SpecialQuery
  // adds "'" to Query.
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

std::string percent_encode(std::string_view s, EncodeSet set) {
  // Each byte is encoded on its own in upper-case hex, so "é" (C3 A9) becomes "%C3%A9". "%" is in
  // no set, so escapes already in the text pass through unchanged.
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
  // Bytes up to the space, DEL and the listed ASCII characters are refused. "." and bytes from
  // 0x80 are not, so non-ASCII labels reach the name conversion.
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

Result<std::string> domain_to_ascii(std::string_view host) {
  // ASCII passes the name mapping unchanged (but for case), so a forbidden one is refused before
  // the host meets a C-string call, where a NUL would cut it short.
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && forbidden_in_domain(u)) return make_error("forbidden character in host");
  }
  // ASCII hosts are only lower-cased. Any other host goes to libidn2 for nontransitional UTS #46
  // processing of NFC-normalised input, and its result is lower-cased too.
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
    // to_lower copies converted into a std::string before idn2_free releases libidn2's buffer.
    out = to_lower(converted);
    idn2_free(converted);
  }
  if (out.empty()) return make_error("empty host");
  // The converted name is checked again, because the mapping can turn a non-ASCII code point into
  // a forbidden ASCII one.
  for (char c : out) {
    if (forbidden_in_domain(static_cast<unsigned char>(c)))
      return make_error("forbidden character in host");
  }
  return out;
}

namespace {

// The host code points the URL rules forbid, but for ":" and the brackets, which still separate
// the port and enclose an IPv6 address in the text between "@" and the path.
bool forbidden_in_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case '<':
    case '>':
    case '?':
    case '@':
    case '\\':
    case '^':
    case '|':
      return true;
  }
  return false;
}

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

// ---- IP addresses, as the engine writes them ----

// One part of an IPv4 address: decimal, "0x" hex or "0" octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // A "0" followed by more characters reads as octal, and a bare "0x" reads as zero because the
  // loop then sees no digit. A non-hex character maps to 99, above every radix, and is refused.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = is_digit(c)                            ? c - '0'
                : (lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10
                                                       : 99;
    if (digit >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // Clamping at 2^32 keeps a long input from wrapping the 64-bit value while it still counts as
    // too large for any part.
    if (value > 0xffffffffull) value = 0x100000000ull;  // too large either way
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  // The result always has at least one part: "a." gives "a" and an empty last part, and "" gives
  // one empty part.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A host whose last label is a number is an IPv4 address or nothing.
bool ends_in_number(std::string_view host) {
  // One trailing dot is ignored, so "1.2.3.4." counts. A last label such as "0x1f" or "017" counts
  // through ipv4_number. "foo.09" counts too, and then fails in ipv4_text because "foo" is not a
  // number.
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> ipv4_text(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return make_error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return make_error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return make_error("invalid IPv4 address");
  }
  uint64_t address = numbers.back();
  if (address >= (1ull << (8 * (5 - numbers.size())))) return make_error("invalid IPv4 address");
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// "[...]" in its shortest form: lower-case hex, the first longest run of zero pieces as "::".
Result<std::string> ipv6_text(std::string_view bracketed) {
  // The text comes from curl with its brackets, and inner drops the first and last byte. A NUL is
  // refused before inet_pton reads the text as a C string, and inet_pton fills the 16 bytes in
  // network order.
  std::string inner(bracketed.substr(1, bracketed.size() - 2));
  unsigned char bytes[16];
  if (bracketed.back() != ']' || inner.find('\0') != std::string::npos ||
      inet_pton(AF_INET6, inner.c_str(), bytes) != 1)
    return make_error("invalid IPv6 address");
  uint16_t pieces[8];
  for (int i = 0; i < 8; ++i)
    pieces[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // best_len starts at 1 and only a strictly longer run replaces the best. So a single zero piece
  // stays "0", and of two equal runs the first one is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run already ended with ":", so one more gives "::", and a run at the
      // start writes both. Skipping to the end of the run means a run that reaches the last piece
      // ends the text, as in "[1::]" and "[::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// "%2e" counts as "." in dot segments; curl only removes literal ones.
std::string normalise_dot_segments(std::string_view path) {
  // Encoded dots are rewritten as literal ones, so "/a/%2E%2e/b" becomes "/a/../b". Every slash is
  // kept, so a leading or trailing slash gives an empty segment that is copied as it is.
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

// An address as an error text shows it: controls percent-encoded, so that a NUL cannot cut the
// text short where it is shown.
std::string shown(std::string_view address) {
  std::string out;
  // Only controls and DEL are escaped, a NUL as "%00"; other bytes, non-ASCII ones included, are
  // kept.
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? percent_encode(std::string_view(&c, 1), EncodeSet::C0Control)
                                 : std::string(1, c);
  }
  return out;
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    // A part curl does not hold, such as an absent port, gives nullopt. A value curl returns is
    // copied and then freed with curl_free.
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

Split split_query_fragment(std::string_view rest) {
  Split s;
  // The fragment is cut first, at the first "#", so a "?" after it stays in the fragment: "a#b?c"
  // has fragment "b?c" and no query.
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

void serialise(ParsedUrl& url, std::string_view userinfo, bool authority) {
  // A query or fragment that is present but empty still writes its "?" or "#". Without an
  // authority the text is the scheme, ":" and the path.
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
    return make_error("invalid address \"" + shown(original) + "\": " + why);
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
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo_in = std::string(authority.substr(0, at));
    hostport = authority.substr(at + 1);
  }
  if (hostport.empty()) return fail("no host");
  // curl reads the host as a C string and would cut it at a NUL: the code points a host may not
  // hold (and controls, which no domain holds) are refused before curl sees them.
  for (char c : hostport) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || forbidden_in_host(u)) return fail("forbidden character in host");
  }

  std::string userinfo;
  {
    // User and password are split at the first ":", and each is encoded with the user-info set,
    // which escapes "@" and ":". An empty password drops its colon, so "u:@h" keeps only "u".
    size_t colon = userinfo_in.find(':');
    std::string user = percent_encode(userinfo_in.substr(0, colon), EncodeSet::Userinfo);
    std::string pass = colon == std::string::npos
                           ? std::string()
                           : percent_encode(userinfo_in.substr(colon + 1), EncodeSet::Userinfo);
    if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass);
  }

  path = percent_encode(normalise_dot_segments(path), EncodeSet::Path);
  // Special schemes also escape "'" in the query; parse_other leaves it as it is.
  if (split.query) split.query = percent_encode(*split.query, EncodeSet::SpecialQuery);
  if (split.fragment) split.fragment = percent_encode(*split.fragment, EncodeSet::Fragment);

  // curl splits host and port, checks them, normalises IPv4 and IPv6 forms and decodes the host.
  std::string for_curl = url.scheme + "://" + std::string(hostport) + path;
  // curl sees only the scheme, host, port and path. The user info, query and fragment were
  // prepared above, and serialise adds them back.
  CurlUrl curl;
  if (curl.handle == nullptr) return fail("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it does not serve itself. Setting a whole
  // URL also resolves literal "." and ".." segments in the path.
  CURLUcode rc = curl_url_set(curl.handle, CURLUPART_URL, for_curl.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  auto host = curl.get(CURLUPART_HOST);
  if (!host || host->empty()) return fail("no host");
  if (host->front() == '[') {
    auto ip = ipv6_text(*host);
    if (!ip) return fail(ip.error().text);
    url.host = std::move(ip).value();
  } else {
    auto ascii = domain_to_ascii(*host);
    if (!ascii) return fail(ascii.error().text);
    url.host = std::move(ascii).value();
    if (ends_in_number(url.host)) {
      auto ip = ipv4_text(url.host);
      if (!ip) return fail(ip.error().text);
      url.host = std::move(ip).value();
    }
  }
  if (auto port_text = curl.get(CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] =
        std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
    if (ec != std::errc() || end != port_text->data() + port_text->size() || value > 65535)
      return fail("invalid port");
    if (value != default_port(url.scheme)) url.port = static_cast<uint16_t>(value);
  }
  // curl returns the path with its dot segments resolved; an empty one becomes "/".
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
  // Only a "//" right after the scheme gives an authority, and backslashes stay as they are.
  // Without "//" the rest is an opaque path, such as "a@b" in "mailto:a@b", with only controls and
  // non-ASCII bytes encoded.
  bool authority = before.substr(0, 2) == "//";
  if (authority) {
    before.remove_prefix(2);
    size_t end = before.find('/');
    std::string_view auth = before.substr(0, end);
    before = end == std::string_view::npos ? std::string_view() : before.substr(end);
    // The last "@" ends the user info, which is encoded whole with the path set and not split at
    // ":".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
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
          return make_error("invalid address \"" + shown(original) + "\": invalid port");
        url.port = static_cast<uint16_t>(value);
      }
    }
    for (char c : host) {
      auto u = static_cast<unsigned char>(c);
      // Unlike in special hosts, "%" is allowed here, so escapes in the host are kept. The host is
      // not lower-cased, and its remaining '"', "`" and non-ASCII bytes are encoded with the
      // fragment set.
      if (u != '%' && forbidden_in_domain(u))
        return make_error("invalid address \"" + shown(original) +
                          "\": forbidden character in host");
    }
    url.host = percent_encode(host, EncodeSet::Fragment);
    url.path = percent_encode(normalise_dot_segments(before), EncodeSet::Path);
  } else {
    url.path = percent_encode(before, EncodeSet::C0Control);
  }
  if (split.query) url.query = percent_encode(*split.query, EncodeSet::Query);
  if (split.fragment) url.fragment = percent_encode(*split.fragment, EncodeSet::Fragment);
  serialise(url, userinfo, authority);
  return url;
}

Result<ParsedUrl> parse_once(std::string_view text) {
  std::string input = clean_input(text);
  size_t colon = input.find(':');
  // The scheme runs to the first ":", starts with a letter and holds only letters, digits, "+",
  // "-" and ".". So "C:\x" reads as scheme "c", while "1a:b" and ":x" are refused.
  bool scheme_ok = colon != std::string::npos && colon > 0 && is_alpha(input[0]);
  for (size_t i = 1; scheme_ok && i < colon; ++i) {
    char c = input[i];
    scheme_ok = is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return make_error("not an absolute address: \"" + shown(text) + "\"");
  ParsedUrl url;
  url.scheme = to_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (is_special(url.scheme)) return parse_special(std::move(url), rest, text);
  return parse_other(std::move(url), rest, text);
}

}  // namespace

Result<ParsedUrl> parse_url_text(std::string_view text) {
  auto url = parse_once(text);
  if (!url) return url;
  // A name can map onto characters that the host rules refuse in the ASCII form it maps to
  // (fullwidth "｀" becomes "`"): the address would then be one that no later reader accepts
  // again, so it is refused now, and every address given out reads back as itself.
  auto again = parse_once(url->text);
  // The address is refused when the second parse fails, as well as when its text differs.
  if (!again || again->text != url->text) {
    return make_error("invalid address \"" + shown(text) + "\": it normalises to \"" +
                      shown(url->text) + "\", which does not read back as itself");
  }
  return url;
}

std::string origin_of(const ParsedUrl& url) {
  std::string origin = url.scheme + "://" + url.host;
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

}  // namespace plumora
