// GLib errors as the display texts of a Status or Result; each call takes the error (frees it).
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace plumora::gtk {

// The error's message; "unknown error" without an error.
inline std::string take_error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// What failed, then ": " and the error's message; what alone without an error.
inline std::string take_error_text(std::string_view what, GError* error) {
  std::string text(what);
  if (error) text += std::string(": ") + error->message;
  g_clear_error(&error);
  return text;
}

}  // namespace plumora::gtk
