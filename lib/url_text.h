// Pieces of address parsing that the URL pattern matcher shares with parse_url_text.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace plumora {

// The engine's percent-encode sets: controls and non-ASCII bytes always, plus each set's own.
enum class EncodeSet { Path, Query, SpecialQuery, Fragment, Userinfo, C0Control };

std::string percent_encode(std::string_view text, EncodeSet set);

// Code points a domain may not hold once decoded.
bool forbidden_in_domain(unsigned char c);

// A decoded host to its ASCII form: lower case, international labels as punycode.
Result<std::string> domain_to_ascii(std::string_view host);

}  // namespace plumora
