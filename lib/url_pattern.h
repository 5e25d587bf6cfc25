// WHATWG URL Pattern matching (constructor-string form), for the permission grants' origins.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace plumora {

// A compiled WHATWG URL Pattern (constructor-string form).
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view constructor_string);
  bool matches(std::string_view url_text) const;
  const std::string& text() const { return text_; }

  struct Compiled;  // per-component matchers

 private:
  std::string text_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace plumora
