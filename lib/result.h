// Error values with a display text, and the result type every fallible step returns.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace plumora {

// An owned error carrying the text that a dialog, a console line or a fatal message shows.
struct BoxedError {
  std::string text;
  const std::string& display() const { return text; }
};

inline BoxedError make_error(std::string text) {
  return BoxedError{std::move(text)};
}

// A value or an error. Deliberately small: no monadic helpers, callers branch.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(BoxedError error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const BoxedError& error() const { return std::get<1>(data_); }
  BoxedError take_error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, BoxedError> data_;
};

// Success, or the error that stopped a step. Reads like Result: true means success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(BoxedError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const BoxedError& error() const { return *error_; }
  BoxedError take_error() && { return std::move(*error_); }

 private:
  std::optional<BoxedError> error_;
};

inline Status success() {
  return {};
}
inline Status failure(std::string text) {
  return BoxedError{std::move(text)};
}

// Declares `name` from a Result or a Status and returns its error from the enclosing function
// when it failed.
#define PLUMORA_TRY(name, expr) \
  auto name = (expr);           \
  if (!name) return std::move(name).take_error()

}  // namespace plumora
