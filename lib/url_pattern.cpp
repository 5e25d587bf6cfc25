// URL patterns in the WHATWG URL Pattern constructor-string form, as the command grants use them.
//
// The text is tokenized and split into components by the standard's constructor-string parser,
// and each component's pattern into parts. Matching walks the parts over the address's
// component with a set of reachable positions instead of a regular expression: the result is
// the same as the standard's generated expression, and a long page address cannot exhaust the
// stack the way a backtracking engine can. Custom regular-expression groups are refused.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/url_pattern.h"

#include "lib/text.h"
#include "lib/url.h"
#include "lib/url_text.h"

namespace plumora {

namespace {

// ---- tokens ----

enum class TokenType {
  Open,
  Close,
  Regexp,
  Name,
  Char,
  EscapedChar,
  OtherModifier,
  Asterisk,
  End,
  InvalidChar
};

// One token per lexical unit. `index` is where the whole unit starts, including a leading ':', '('
// or '\'. `value` is only the meaningful text: the name without ':', the group body without its
// parentheses, or the code point after a backslash.
struct Token {
  TokenType type;
  size_t index;  // byte offset in the input
  std::string value;
};

// Length of the UTF-8 sequence at `at`; bytes that are not UTF-8 count as one code point per
// ill-formed part.
size_t code_point_length(std::string_view s, size_t at) {
  return decode_utf8(s, at).length;
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Names follow identifier rules; every non-ASCII code point is taken as an identifier letter.
bool is_name_code_point(std::string_view cp, bool first) {
  // Only the first byte is looked at. Any lead byte of 0x80 or above makes the whole multi-byte
  // code point a name character, so ":é" yields the name "é".
  char c = cp[0];
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (is_ascii_alpha(c) || c == '$' || c == '_') return true;
  return !first && is_ascii_digit(c);
}

// Each pass of the loop emits exactly one token and moves `index` past it, code point by code
// point. A final End token is always appended. Lenient mode is used for the whole constructor
// string; strict mode is used for each component's pattern.
Result<std::vector<Token>> tokenize(std::string_view input, bool lenient) {
  std::vector<Token> tokens;
  size_t index = 0;
  // The token is recorded at the current `index`, but its value may be a sub-range. For example,
  // ":id" at offset 0 becomes a Name token with index 0 and value "id", and `index` then moves to
  // 3.
  auto add = [&](TokenType type, size_t next, size_t value_pos, size_t value_len) {
    tokens.push_back(Token{type, index, std::string(input.substr(value_pos, value_len))});
    index = next;
  };
  // Strict parsing refuses the pattern; lenient parsing keeps the text as an invalid character.
  auto error = [&](size_t next, size_t value_pos) -> bool {
    if (!lenient) return false;
    add(TokenType::InvalidChar, next, value_pos, next - value_pos);
    return true;
  };
  // The offset reported is `index`, the start of the token being read when scanning stopped.
  auto refuse = [&]() {
    return make_error("invalid URL pattern \"" + std::string(input) + "\" at offset " +
                      std::to_string(index));
  };

  while (index < input.size()) {
    size_t next = index + code_point_length(input, index);
    char c = input[index];
    if (c == '*') {
      add(TokenType::Asterisk, next, index, next - index);
    } else if (c == '+' || c == '?') {
      add(TokenType::OtherModifier, next, index, next - index);
    } else if (c == '\\') {
      // A backslash as the last byte has nothing to escape.
      if (next >= input.size()) {
        if (!error(next, index)) return refuse();
        continue;
      }
      // The escaped code point becomes the token's value, while the token spans the backslash as
      // well.
      size_t escaped = next;
      size_t after = escaped + code_point_length(input, escaped);
      add(TokenType::EscapedChar, after, escaped, after - escaped);
    } else if (c == '{') {
      add(TokenType::Open, next, index, next - index);
    } else if (c == '}') {
      add(TokenType::Close, next, index, next - index);
    } else if (c == ':') {
      // The name runs while characters follow identifier rules. A digit cannot come first, so ":1"
      // yields an empty name and is refused, or in lenient mode the lone ':' becomes InvalidChar.
      size_t start = next, pos = next;
      while (pos < input.size()) {
        size_t len = code_point_length(input, pos);
        if (!is_name_code_point(input.substr(pos, len), pos == start)) break;
        pos += len;
      }
      if (pos <= start) {
        if (!error(start, index)) return refuse();
        continue;
      }
      add(TokenType::Name, pos, start, pos - start);
    } else if (c == '(') {
      // Scans a "(...)" group body, with `depth` counting open parentheses. The scan fails on any
      // byte of 0x80 or above, on '?' as the first body byte, on a backslash that ends the text or
      // escapes a non-ASCII byte, and on a nested '(' not followed by '?'.
      size_t depth = 1, start = next, pos = next;
      bool failed = false;
      while (pos < input.size()) {
        char r = input[pos];
        if (static_cast<unsigned char>(r) >= 0x80 || (pos == start && r == '?')) {
          failed = true;
          break;
        }
        if (r == '\\') {
          if (pos + 1 >= input.size() || static_cast<unsigned char>(input[pos + 1]) >= 0x80) {
            failed = true;
            break;
          }
          // Skipping two bytes keeps an escaped ')' or '(' from changing the depth.
          pos += 2;
          continue;
        }
        if (r == ')') {
          if (--depth == 0) {
            ++pos;
            break;
          }
        } else if (r == '(') {
          ++depth;
          // Only non-capturing groups may nest.
          if (pos + 1 >= input.size() || input[pos + 1] != '?') {
            failed = true;
            break;
          }
          // Steps over the '?' together with the '('.
          ++pos;
        }
        ++pos;
      }
      // `pos - start - 1` is the body length without the closing ')', so "()" is refused. A
      // nonzero depth means the group was never closed.
      if (failed || depth != 0 || pos - start - 1 == 0) {
        if (!error(start, index)) return refuse();
        continue;
      }
      // The value excludes the closing ')'. For example, the text "(abc)" gives the value "abc".
      add(TokenType::Regexp, pos, start, pos - start - 1);
    } else {
      add(TokenType::Char, next, index, next - index);
    }
  }
  // The End token sits at offset input.size(). ConstructorParser relies on it as the last element
  // when it reads past the end through safe_token.
  tokens.push_back(Token{TokenType::End, input.size(), ""});
  return tokens;
}

// ---- parts of one component ----

enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };
// Fixed matches literal text. SegmentWildcard matches one or more bytes containing no delimiter.
// FullWildcard matches any run of bytes, including an empty one.
enum class PartType { Fixed, SegmentWildcard, FullWildcard };

// `value` is used only by Fixed parts. `name`, `prefix` and `suffix` are used only by wildcard
// parts, and the prefix and suffix are already encoded by the component's encoder.
struct Part {
  PartType type = PartType::Fixed;
  Modifier modifier = Modifier::None;
  std::string value;  // fixed text
  std::string name;
  std::string prefix;
  std::string suffix;
};

// `delimiter` bounds a segment wildcard. `prefix` is the one character that, written just before a
// name or wildcard, becomes that part's prefix instead of fixed text. In the path, "/:id?"
// therefore makes the slash optional along with the segment.
struct ComponentOptions {
  std::string delimiter;  // "" for none
  std::string prefix;
};

using Encoder = Result<std::string> (*)(std::string_view);

// Builds the text of the segment-wildcard expression, so an explicit "(...)" group can be
// recognised as exactly that expression. For the path delimiter "/" the result is "[^\/]+?".
std::string escape_regexp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, const ComponentOptions& options, Encoder encode)
      : tokens_(std::move(tokens)),
        options_(options),
        encode_(encode),
        segment_wildcard_("[^" + escape_regexp(options.delimiter) + "]+?") {}

  // Each iteration tries three forms in turn. First, an optional char followed by a name, regexp
  // or '*'. Second, plain or escaped text, which is collected in `pending_`. Third, a "{...}"
  // group. Anything else, such as a stray '}' or modifier, must be End after the pending text is
  // flushed, or parsing fails.
  Result<std::vector<Part>> run() {
    while (index_ < tokens_.size()) {
      const Token* char_token = consume(TokenType::Char);
      const Token* name_token = consume(TokenType::Name);
      const Token* wildcard = consume_regexp_or_wildcard(name_token);
      if (name_token || wildcard) {
        // The preceding character is kept as the part's prefix only if it equals the component's
        // prefix option. Otherwise it joins the fixed text before the part; in a hostname, for
        // example, the 'a' of "a:x" stays fixed text.
        std::string prefix = char_token ? char_token->value : "";
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        // Flushing first keeps earlier fixed text in front of the new part.
        if (auto status = flush_pending(); !status.ok()) return std::move(status).take_error();
        const Token* modifier = consume_modifier();
        if (auto status = add_part(prefix, name_token, wildcard, "", modifier); !status.ok())
          return std::move(status).take_error();
        continue;
      }
      // A char token already consumed on the first line of the iteration is reused here rather
      // than read again.
      const Token* fixed = char_token ? char_token : consume(TokenType::EscapedChar);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      // A group has the form "{prefix name-or-wildcard suffix}modifier". For example, "{/:id}?"
      // gives the prefix "/", the name "id", an empty suffix and Optional.
      if (consume(TokenType::Open)) {
        std::string prefix = consume_text();
        const Token* group_name = consume(TokenType::Name);
        const Token* group_wildcard = consume_regexp_or_wildcard(group_name);
        std::string suffix = consume_text();
        if (!consume(TokenType::Close)) return make_error("unclosed group in URL pattern");
        const Token* modifier = consume_modifier();
        if (auto status = add_part(prefix, group_name, group_wildcard, suffix, modifier);
            !status.ok())
          return std::move(status).take_error();
        continue;
      }
      if (auto status = flush_pending(); !status.ok()) return std::move(status).take_error();
      // Consuming End moves `index_` past the last token, which ends the loop.
      if (!consume(TokenType::End)) return make_error("unexpected character in URL pattern");
    }
    return std::move(parts_);
  }

 private:
  // Advances only when the type matches. The returned pointer stays valid because `tokens_` is
  // never changed after construction.
  const Token* consume(TokenType type) {
    if (index_ < tokens_.size() && tokens_[index_].type == type) return &tokens_[index_++];
    return nullptr;
  }
  const Token* consume_modifier() {
    const Token* t = consume(TokenType::OtherModifier);
    return t ? t : consume(TokenType::Asterisk);
  }
  // '*' counts as a wildcard only when no name precedes it. After a name it is left for
  // consume_modifier, so ":x*" means zero or more repeats of :x.
  const Token* consume_regexp_or_wildcard(const Token* name_token) {
    const Token* t = consume(TokenType::Regexp);
    if (!name_token && !t) t = consume(TokenType::Asterisk);
    return t;
  }
  // Collects the fixed text inside braces, stopping at the first token that is neither a char nor
  // an escaped char.
  std::string consume_text() {
    std::string out;
    while (true) {
      const Token* t = consume(TokenType::Char);
      if (!t) t = consume(TokenType::EscapedChar);
      if (!t) return out;
      out += t->value;
    }
  }
  // All pending fixed text is encoded once into a single Fixed part. If encoding fails, `pending_`
  // is left as it was and the error is returned.
  Status flush_pending() {
    if (pending_.empty()) return success();
    auto encoded = encode_(pending_);
    if (!encoded) return std::move(encoded).take_error();
    pending_.clear();
    parts_.push_back(Part{.value = std::move(encoded).value()});
    return success();
  }
  Status add_part(const std::string& prefix, const Token* name_token, const Token* wildcard,
                  const std::string& suffix, const Token* modifier_token) {
    // A '?' maps to Optional and a '*' to ZeroOrMore; any other modifier token, which can only be
    // '+', maps to OneOrMore.
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      modifier = modifier_token->value == "?"   ? Modifier::Optional
                 : modifier_token->value == "*" ? Modifier::ZeroOrMore
                                                : Modifier::OneOrMore;
    }
    // A group holding only text and no modifier is plain text, so "{abc}" parses the same as
    // "abc".
    if (!name_token && !wildcard && modifier == Modifier::None) {
      pending_ += prefix;
      return success();
    }
    if (auto status = flush_pending(); !status.ok()) return status;
    if (!name_token && !wildcard) {
      if (prefix.empty()) return success();
      auto encoded = encode_(prefix);
      if (!encoded) return std::move(encoded).take_error();
      parts_.push_back(Part{.modifier = modifier, .value = std::move(encoded).value()});
      return success();
    }
    Part part;
    part.modifier = modifier;
    // A name with no regexp matches one segment.
    if (!wildcard) {
      part.type = PartType::SegmentWildcard;
    } else if (wildcard->type == TokenType::Asterisk || wildcard->value == ".*") {
      part.type = PartType::FullWildcard;
    } else if (wildcard->value == segment_wildcard_) {
      part.type = PartType::SegmentWildcard;
    } else {
      return make_error("regular-expression groups are not supported in URL patterns");
    }
    // Unnamed wildcards are numbered 0, 1 and so on in order. Names matter here only for the
    // duplicate check below.
    part.name = name_token ? name_token->value : std::to_string(next_numeric_name_++);
    for (const auto& other : parts_) {
      if (other.type != PartType::Fixed && other.name == part.name)
        return make_error("duplicate group name in URL pattern");
    }
    auto encoded_prefix = encode_(prefix);
    if (!encoded_prefix) return std::move(encoded_prefix).take_error();
    auto encoded_suffix = encode_(suffix);
    if (!encoded_suffix) return std::move(encoded_suffix).take_error();
    part.prefix = std::move(encoded_prefix).value();
    part.suffix = std::move(encoded_suffix).value();
    parts_.push_back(std::move(part));
    return success();
  }

  // `index_` is the next token to read. `pending_` holds fixed text not yet turned into a part.
  // `parts_` is the result returned by run.
  std::vector<Token> tokens_;
  ComponentOptions options_;
  Encoder encode_;
  std::string segment_wildcard_;
  size_t index_ = 0;
  std::string pending_;
  size_t next_numeric_name_ = 0;
  std::vector<Part> parts_;
};

// ---- matching one component ----

// reach[i]: some way through the parts so far ends at byte i.
using Reach = std::vector<char>;

// Reach has text.size()+1 entries, one for each byte boundary. Matching starts from the set {0},
// maps the set through each part in turn, and succeeds if the end is reachable. For example, the
// parts [Fixed "/a", FullWildcard] on "/ab" give {2} and then {2,3}, which contains 3, so the text
// matches.
struct Component {
  std::vector<Part> parts;
  std::string delimiter;

  bool matches(std::string_view text) const {
    Reach reach(text.size() + 1, 0);
    reach[0] = 1;
    for (const auto& part : parts) {
      reach = apply(part, reach, text);
      // Once no position is reachable, no later part can reach one either.
      if (std::find(reach.begin(), reach.end(), 1) == reach.end()) return false;
    }
    return reach[text.size()] != 0;
  }

 private:
  // Each reachable position where the literal occurs moves forward by its length. An empty literal
  // leaves the set unchanged, which is how an absent prefix or suffix behaves.
  static Reach literal(const Reach& in, std::string_view text, std::string_view lit) {
    Reach out(in.size(), 0);
    if (lit.empty()) return in;
    for (size_t p = 0; p + lit.size() <= text.size(); ++p) {
      if (in[p] && text.compare(p, lit.size(), lit) == 0) out[p + lit.size()] = 1;
    }
    return out;
  }
  Reach wildcard(PartType type, const Reach& in, std::string_view text) const {
    Reach out(in.size(), 0);
    // A full wildcard reaches every position from the first reachable one onward. For example, in
    // = {1} on a three-byte text gives {1,2,3}.
    if (type == PartType::FullWildcard) {
      bool seen = false;
      for (size_t i = 0; i < in.size(); ++i) out[i] = seen = seen || in[i];
      return out;
    }
    // One or more characters, none of them the delimiter.
    bool carry = false;
    // `carry` means some reachable start lies before i with no delimiter byte in between. Position
    // i is reached only if the byte at i-1 is not the delimiter. For "a/b" with the delimiter "/"
    // and in = {0}, only position 1 is reached. A start never reaches itself, so at least one byte
    // is taken.
    for (size_t i = 1; i < in.size(); ++i) {
      carry = (carry || in[i - 1]) &&
              (delimiter.empty() || text.compare(i - 1, delimiter.size(), delimiter) != 0);
      out[i] = carry;
    }
    return out;
  }
  // Position-by-position union of two sets of equal size.
  static Reach unite(Reach a, const Reach& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] = a[i] || b[i];
    return a;
  }
  // Repeats `step` from `start` until no new position is reached.
  template <class Step>
  static Reach closure(Reach start, Step step) {
    // Stops as soon as one round adds nothing. Sets only grow, so this takes at most text.size()+1
    // rounds.
    while (true) {
      Reach next = unite(start, step(start));
      if (next == start) return start;
      start = std::move(next);
    }
  }
  // A fixed part is matched once, then repeated to a fixed point for '*' and '+'. A wildcard is
  // matched as prefix, wildcard, suffix. Optional and ZeroOrMore also keep the input set, which
  // allows zero occurrences. For example, the path "/:id*" on "/a/b" gives a body of {2}, the
  // closure adds {4}, and the union with {0} contains the end at 4.
  Reach apply(const Part& part, const Reach& in, std::string_view text) const {
    Reach once;
    if (part.type == PartType::Fixed) {
      auto step = [&](const Reach& r) { return literal(r, text, part.value); };
      once = step(in);
      if (part.modifier == Modifier::ZeroOrMore || part.modifier == Modifier::OneOrMore)
        once = closure(once, step);
    } else {
      auto inner = [&](const Reach& r) { return wildcard(part.type, r, text); };
      bool repeated = part.modifier == Modifier::ZeroOrMore || part.modifier == Modifier::OneOrMore;
      Reach body = inner(literal(in, text, part.prefix));
      if (repeated) {
        // prefix inner (suffix prefix inner)* suffix
        body = closure(body, [&](const Reach& r) {
          return inner(literal(literal(r, text, part.suffix), text, part.prefix));
        });
      }
      once = literal(body, text, part.suffix);
    }
    if (part.modifier == Modifier::Optional || part.modifier == Modifier::ZeroOrMore)
      return unite(once, in);
    return once;
  }
};

// ---- canonical forms of fixed text, per component ----

char lower(char c) {
  // Lower-cases ASCII letters only; every other byte is returned unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Accepts only ASCII letters, digits, '+', '-' and '.', and lower-cases them, so "HTTPS" becomes
// "https". Empty text gives an empty result.
Result<std::string> encode_protocol(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
      return make_error("invalid scheme in URL pattern");
    out += lower(c);
  }
  return out;
}

Result<std::string> encode_userinfo(std::string_view v) {
  return percent_encode(v, EncodeSet::Userinfo);
}

// Returns -1 for any byte that is not a hex digit.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

Result<std::string> encode_hostname(std::string_view v) {
  // Empty text skips conversion, so an empty hostname pattern stays empty.
  if (v.empty()) return std::string();
  std::string decoded;
  for (size_t i = 0; i < v.size(); ++i) {
    // Each '%' followed by two hex digits becomes that byte before ASCII conversion, so
    // "ex%61mple" becomes "example".
    if (v[i] == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2]));
      i += 2;
    } else {
      decoded += v[i];
    }
  }
  auto ascii = domain_to_ascii(decoded);
  // The error text from domain_to_ascii is carried into the message.
  if (!ascii) return make_error("invalid host in URL pattern: " + ascii.error().text);
  return ascii;
}

Result<std::string> encode_ipv6_hostname(std::string_view v) {
  std::string out;
  // Accepts only hex digits, brackets and colons, lower-casing them, as in "[::1]".
  for (char c : v) {
    if (hex_value(c) < 0 && c != '[' && c != ']' && c != ':')
      return make_error("invalid IPv6 host in URL pattern");
    out += lower(c);
  }
  return out;
}

Result<std::string> encode_port(std::string_view v) {
  // An empty port stays empty, which matches an address whose port is absent.
  if (v.empty()) return std::string();
  unsigned long value = 0;
  for (char c : v) {
    if (!is_ascii_digit(c)) return make_error("invalid port in URL pattern");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checking after each digit keeps `value` small and refuses anything above 65535, such as
    // "65536".
    if (value > 65535) return make_error("invalid port in URL pattern");
  }
  // Re-printing the number drops leading zeros, so "0080" becomes "80".
  return std::to_string(value);
}

Result<std::string> encode_pathname(std::string_view v) {
  return percent_encode(v, EncodeSet::Path);
}
Result<std::string> encode_opaque_pathname(std::string_view v) {
  return percent_encode(v, EncodeSet::C0Control);
}
Result<std::string> encode_search(std::string_view v) {
  return percent_encode(v, EncodeSet::Query);
}
Result<std::string> encode_hash(std::string_view v) {
  return percent_encode(v, EncodeSet::Fragment);
}

// Component patterns are tokenized strictly, so bad syntax here is refused rather than kept as
// InvalidChar.
Result<Component> compile_component(std::string_view pattern, const ComponentOptions& options,
                                    Encoder encode) {
  auto tokens = tokenize(pattern, false);
  if (!tokens) return std::move(tokens).take_error();
  auto parts = PatternParser(std::move(tokens).value(), options, encode).run();
  if (!parts) return std::move(parts).take_error();
  return Component{std::move(parts).value(), options.delimiter};
}

constexpr std::array<std::string_view, 6> SPECIAL_SCHEMES = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};

// The check is made against the pattern, not a single scheme. Any protocol pattern that matches
// one of the six schemes counts, so both "*" and "http*" are special.
bool matches_special_scheme(const Component& protocol) {
  for (auto scheme : SPECIAL_SCHEMES) {
    if (protocol.matches(scheme)) return true;
  }
  return false;
}

// Default ports as text, for comparison with a pattern's port text.
std::optional<std::string_view> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

// ---- the constructor string ----

enum Field { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, FieldCount };

struct PatternInit {
  // nullopt means the constructor string never reached that component. The index is a Field value.
  std::array<std::optional<std::string>, FieldCount> fields;
};

class ConstructorParser {
  // Scanning is a state machine over tokens. `component_start_` marks the first token of the
  // current component, change_state saves the text from there up to `index_`, and rewind restarts
  // scanning at `component_start_` in a new state.
  enum class State {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done
  };

 public:
  ConstructorParser(std::string_view input, std::vector<Token> tokens)
      : input_(input), tokens_(std::move(tokens)) {}

  Result<PatternInit> run() {
    while (index_ < tokens_.size()) {
      // The main loop adds `increment_` to `index_` after each token. change_state and rewind set
      // it to 0, so the token they stop on is examined again in the new state.
      increment_ = 1;
      if (tokens_[index_].type == TokenType::End) {
        // No ':' was found before the end, so the whole text is read again as a path, search or
        // hash. parse then refuses the result for having no scheme.
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else {
            change_state(State::Pathname, 0);
          }
          index_ += increment_;
          continue;
        }
        if (state_ == State::Authority) {
          rewind();
          state_ = State::Hostname;
          index_ += increment_;
          continue;
        }
        // Saves the text of the last component.
        change_state(State::Done, 0);
        break;
      }
      if (tokens_[index_].type == TokenType::Open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[index_].type == TokenType::Close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      if (auto status = step(); !status.ok()) return std::move(status).take_error();
      index_ += increment_;
    }
    // A hostname with no port gets the port pattern "", which matches only an address whose port
    // is absent.
    if (result_.fields[Hostname] && !result_.fields[Port]) result_.fields[Port] = "";
    return result_;
  }

 private:
  Status step() {
    switch (state_) {
      case State::Init:
        // The first ':' shows that a scheme is present. The text is rewound so the Protocol state
        // collects it from the start.
        if (is_char(index_, ":")) {
          rewind();
          state_ = State::Protocol;
        }
        break;
      case State::Protocol:
        if (is_char(index_, ":")) {
          auto special = protocol_is_special();
          if (!special) return std::move(special).take_error();
          State next = State::Pathname;
          size_t skip = 1;
          // "://" leads to the authority, skipping all three tokens. A special scheme without "//"
          // still has an authority. Any other scheme continues with the path.
          if (is_char(index_ + 1, "/") && is_char(index_ + 2, "/")) {
            next = State::Authority;
            skip = 3;
          } else if (*special) {
            next = State::Authority;
          }
          change_state(next, skip);
        }
        break;
      case State::Authority:
        // Whichever of these separators comes first wins. An '@' means userinfo, and the authority
        // is rewound to read the username from its start.
        if (is_char(index_, "@")) {
          rewind();
          state_ = State::Username;
        } else if (is_char(index_, "/") || is_search_prefix() || is_hash_prefix()) {
          rewind();
          state_ = State::Hostname;
        }
        break;
      case State::Username:
        if (is_char(index_, ":")) {
          change_state(State::Password, 1);
        } else if (is_char(index_, "@")) {
          change_state(State::Hostname, 1);
        }
        break;
      case State::Password:
        if (is_char(index_, "@")) change_state(State::Hostname, 1);
        break;
      case State::Hostname:
        // Bracket depth keeps the colons of an IPv6 host from starting the port.
        if (is_char(index_, "[")) {
          ++ipv6_depth_;
        } else if (is_char(index_, "]")) {
          --ipv6_depth_;
        } else if (is_char(index_, ":") && ipv6_depth_ == 0) {
          change_state(State::Port, 1);
        } else if (is_char(index_, "/")) {
          // A skip of 0 keeps the '/' as the first character of the path.
          change_state(State::Pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::Search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::Hash, 1);
        }
        break;
      case State::Port:
        if (is_char(index_, "/")) {
          change_state(State::Pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::Search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::Hash, 1);
        }
        break;
      case State::Pathname:
        if (is_search_prefix()) {
          change_state(State::Search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::Hash, 1);
        }
        break;
      case State::Search:
        if (is_hash_prefix()) change_state(State::Hash, 1);
        break;
      case State::Hash:
      case State::Done:
        break;
    }
    return success();
  }

  // Init, Authority and Done have no component of their own.
  static std::optional<Field> field_of(State s) {
    switch (s) {
      case State::Protocol:
        return Protocol;
      case State::Username:
        return Username;
      case State::Password:
        return Password;
      case State::Hostname:
        return Hostname;
      case State::Port:
        return Port;
      case State::Pathname:
        return Pathname;
      case State::Search:
        return Search;
      case State::Hash:
        return Hash;
      default:
        return std::nullopt;
    }
  }

  void change_state(State next, size_t skip) {
    if (auto field = field_of(state_)) result_.fields[*field] = component_text();
    auto before = [&](std::initializer_list<State> states) {
      for (State s : states) {
        if (state_ == s) return true;
      }
      return false;
    };
    auto next_in = [&](std::initializer_list<State> states) {
      for (State s : states) {
        if (next == s) return true;
      }
      return false;
    };
    if (state_ != State::Init && next != State::Done) {
      if (before({State::Protocol, State::Authority, State::Username, State::Password}) &&
          next_in({State::Port, State::Pathname, State::Search, State::Hash}) &&
          !result_.fields[Hostname]) {
        result_.fields[Hostname] = "";
      }
      if (before({State::Protocol, State::Authority, State::Username, State::Password,
                  State::Hostname, State::Port}) &&
          next_in({State::Search, State::Hash}) && !result_.fields[Pathname]) {
        result_.fields[Pathname] = protocol_special_ ? "/" : "";
      }
      if (before({State::Protocol, State::Authority, State::Username, State::Password,
                  State::Hostname, State::Port, State::Pathname}) &&
          next == State::Hash && !result_.fields[Search]) {
        result_.fields[Search] = "";
      }
    }
    state_ = next;
    // `skip` counts the separator tokens that belong to neither component, such as the three
    // tokens of "://".
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  // The token at `component_start_` is examined again in the state just set by the caller.
  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }

  // Any index past the end maps to the End token, so lookahead such as `index_ + 2` never reads
  // outside the vector.
  const Token& safe_token(size_t i) const {
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  // Only literal tokens count as separators. A ':' that begins a Name token, for example, never
  // ends a component.
  bool is_char(size_t i, std::string_view value) const {
    const Token& t = safe_token(i);
    if (t.value != value) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar ||
           t.type == TokenType::InvalidChar;
  }
  // A '?' tokenized as a modifier starts the search unless it follows a name, a regexp, '}' or
  // '*'. In those positions it makes that part optional, so "/:id?" has no search while "/a?x=1"
  // does.
  bool is_search_prefix() const {
    if (is_char(index_, "?")) return true;
    if (tokens_[index_].value != "?") return false;
    if (index_ == 0) return true;
    TokenType prev = safe_token(index_ - 1).type;
    return !(prev == TokenType::Name || prev == TokenType::Regexp || prev == TokenType::Close ||
             prev == TokenType::Asterisk);
  }
  bool is_hash_prefix() const { return is_char(index_, "#"); }

  // Tokens carry their start offsets, so the text runs from the component's first token to the
  // start of the current token. For example, a Name token's offset includes its ':'.
  std::string component_text() const {
    size_t start = safe_token(component_start_).index;
    size_t end = safe_token(index_).index;
    return std::string(input_.substr(start, end - start));
  }

  Result<bool> protocol_is_special() {
    // The scheme text is compiled as a pattern, and `protocol_special_` is kept for the default
    // path in change_state.
    auto protocol = compile_component(component_text(), {}, encode_protocol);
    if (!protocol) return std::move(protocol).take_error();
    protocol_special_ = matches_special_scheme(*protocol);
    return protocol_special_;
  }

  // A view into the caller's text; that text must outlive the parser.
  std::string_view input_;
  std::vector<Token> tokens_;
  PatternInit result_;
  State state_ = State::Init;
  size_t index_ = 0;
  size_t increment_ = 1;
  size_t component_start_ = 0;
  int group_depth_ = 0;
  int ipv6_depth_ = 0;
  bool protocol_special_ = false;
};

bool looks_like_ipv6(std::string_view host) {
  // A bracket may also open a group or be escaped, hence "{[" and "\[".
  return host.substr(0, 1) == "[" || host.substr(0, 2) == "{[" || host.substr(0, 2) == "\\[";
}

// username and password of a parsed address, read back from its serialisation.
std::pair<std::string, std::string> userinfo_of(const ParsedUrl& url) {
  std::string_view text = url.text;
  std::string_view lead = std::string_view(text).substr(url.scheme.size());
  if (lead.substr(0, 3) != "://") return {};
  std::string_view authority = lead.substr(3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return {std::string(info), ""};
  return {std::string(info.substr(0, colon)), std::string(info.substr(colon + 1))};
}

}  // namespace

// One compiled component per Field, indexed by Field. Copies of a UrlPattern share it through the
// shared pointer.
struct UrlPattern::Compiled {
  std::array<Component, FieldCount> components;
};

// The whole text is tokenized leniently, split into components, given defaults, and then each
// component is compiled strictly with its own delimiter and encoder.
Result<UrlPattern> UrlPattern::parse(std::string_view constructor_string) {
  auto fail = [&](const std::string& why) {
    return make_error("invalid URL pattern \"" + std::string(constructor_string) + "\": " + why);
  };
  auto tokens = tokenize(constructor_string, true);
  if (!tokens) return fail(tokens.error().text);
  auto init = ConstructorParser(constructor_string, std::move(tokens).value()).run();
  if (!init) return fail(init.error().text);
  auto& fields = init->fields;
  if (!fields[Protocol]) return fail("no scheme");

  // Components the text leaves out match anything.
  for (auto& field : fields) {
    if (!field) field = "*";
  }
  // The grants' own rule: no query, fragment or path means any.
  if (fields[Search]->empty()) fields[Search] = "*";
  if (fields[Hash]->empty()) fields[Hash] = "*";
  if (fields[Pathname]->empty() || *fields[Pathname] == "/") fields[Pathname] = "*";
  if (auto port = special_default_port(*fields[Protocol]); port && *fields[Port] == *port)
    fields[Port] = "";

  auto compiled = std::make_shared<Compiled>();
  auto compile = [&](Field field, const ComponentOptions& options, Encoder encode) -> Status {
    auto component = compile_component(*fields[field], options, encode);
    if (!component) return std::move(component).take_error();
    compiled->components[field] = std::move(component).value();
    return success();
  };
  const ComponentOptions none{};
  if (auto status = compile(Protocol, none, encode_protocol); !status.ok())
    return fail(status.error().text);
  if (auto status = compile(Username, none, encode_userinfo); !status.ok())
    return fail(status.error().text);
  if (auto status = compile(Password, none, encode_userinfo); !status.ok())
    return fail(status.error().text);
  // The "." delimiter makes ":sub" match one label, and with no prefix character every name is
  // plain.
  if (auto status =
          compile(Hostname, {".", ""},
                  looks_like_ipv6(*fields[Hostname]) ? encode_ipv6_hostname : encode_hostname);
      !status.ok())
    return fail(status.error().text);
  if (auto status = compile(Port, none, encode_port); !status.ok())
    return fail(status.error().text);
  // Whether the path is special depends on the compiled scheme pattern. Special paths use "/" as
  // both delimiter and prefix; other paths are treated as opaque text.
  bool special = matches_special_scheme(compiled->components[Protocol]);
  if (auto status = special ? compile(Pathname, {"/", "/"}, encode_pathname)
                            : compile(Pathname, none, encode_opaque_pathname);
      !status.ok())
    return fail(status.error().text);
  if (auto status = compile(Search, none, encode_search); !status.ok())
    return fail(status.error().text);
  if (auto status = compile(Hash, none, encode_hash); !status.ok())
    return fail(status.error().text);

  UrlPattern pattern;
  pattern.text_ = std::string(constructor_string);
  pattern.compiled_ = std::move(compiled);
  return pattern;
}

bool UrlPattern::matches(std::string_view url_text) const {
  // A default-constructed pattern, or text that does not parse as an address, matches nothing.
  if (!compiled_) return false;
  auto url = parse_url_text(url_text);
  if (!url) return false;
  auto [username, password] = userinfo_of(*url);
  // The port is empty when the address omits it, which pairs with the "" port set at parse time.
  const std::string port = url->port ? std::to_string(*url->port) : "";
  // The order must follow Field, because component i is matched against values[i]. An absent query
  // or fragment is matched as "", which "*" accepts.
  const std::array<std::string_view, FieldCount> values = {
      url->scheme,
      username,
      password,
      url->host,
      port,
      url->path,
      url->query ? std::string_view(*url->query) : std::string_view(),
      url->fragment ? std::string_view(*url->fragment) : std::string_view()};
  for (size_t i = 0; i < FieldCount; ++i) {
    if (!compiled_->components[i].matches(values[i])) return false;
  }
  return true;
}

}  // namespace plumora
