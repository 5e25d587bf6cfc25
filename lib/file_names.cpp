/*
 * Turns outside text into one safe file name. safe_file_name filters code points, drops leading
 * dots and spaces, and cuts long names while keeping a short extension. file_name_from_address
 * takes the last path segment of an http, https or file address. download_file_name tries the
 * suggested name, then the address's name, then "download". numbered_file_name inserts " (n)"
 * before the extension, and free_file_name probes those names through the caller's taken().
 */
#include "lib/file_names.h"

#include <algorithm>
#include <cctype>

#include "lib/text.h"

namespace plumora {

namespace {

constexpr std::string_view FALLBACK_NAME = "download";
// An extension longer than this is part of the name when a long name is cut.
constexpr size_t KEPT_EXTENSION_BYTES = 16;

bool is_control(char32_t c) {
  // C0 controls, DEL and the C1 range, plus the Unicode line and paragraph separators.
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

void trim_spaces(std::string& text) {
  // Only space and tab; other whitespace stays in the name.
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  text.erase(0, start);
}

// The longest prefix of text, no more than max_bytes, that ends at a character boundary.
std::string_view cut_at_boundary(std::string_view text, size_t max_bytes) {
  size_t at = 0;
  while (at < text.size()) {
    size_t length = decode_utf8(text, at).length;
    // Stops before a character that would overflow, so a multi-byte character is never split.
    if (at + length > max_bytes) break;
    at += length;
  }
  return text.substr(0, at);
}

// Where the extension starts ("." included); npos when there is none.
size_t extension_start(std::string_view name) {
  size_t dot = name.rfind('.');
  // ".bashrc" and "notes." both count as having no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return std::string_view::npos;
  }
  return dot;
}

}  // namespace

std::string safe_file_name(std::string_view raw, size_t max_bytes) {
  std::string name;
  for (size_t at = 0; at < raw.size();) {
    Utf8CodePoint c = decode_utf8(raw, at);
    std::string_view bytes = raw.substr(at, c.length);
    at += c.length;
    // Invalid sequences are skipped by their decoded length, not copied.
    if (!c.valid || is_control(c.value)) continue;
    if (c.value == '/' || c.value == '\\') {
      name += '_';
    } else {
      name += bytes;
    }
  }
  // Dots and spaces go together, after everything else that goes: no hidden file, and never
  // "." or "..", whatever stood between the dots.
  name.erase(0, std::min(name.find_first_not_of(". "), name.size()));
  // " . report.pdf " becomes "report.pdf".
  trim_spaces(name);
  if (name.size() <= max_bytes) return name;

  std::string_view whole = name;
  size_t dot = extension_start(whole);
  std::string_view extension;
  // The extension is kept only at 16 bytes or fewer and strictly shorter than max_bytes, so at
  // least one byte remains for the stem.
  if (dot != std::string_view::npos && whole.size() - dot <= KEPT_EXTENSION_BYTES &&
      whole.size() - dot < max_bytes) {
    extension = whole.substr(dot);
  }
  std::string_view stem = whole.substr(0, whole.size() - extension.size());
  // With max_bytes 200 and ".pdf", the stem is cut to at most 196 bytes and the result is at most
  // 200.
  std::string cut(cut_at_boundary(stem, max_bytes - extension.size()));
  trim_spaces(cut);
  // No room for one character of the stem: the extension alone would be a hidden name.
  if (cut.empty()) {
    // Falls back to cutting the whole name, extension included, as plain text.
    cut = cut_at_boundary(whole, max_bytes);
    trim_spaces(cut);
    return cut;
  }
  return cut + std::string(extension);
}

std::string file_name_from_address(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(address.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The scheme is compared in lowercase, so "HTTPS:" is accepted.
  if (scheme != "http" && scheme != "https" && scheme != "file") return {};
  std::string_view rest = address.substr(colon + 1);
  // The query and the fragment never become part of the name.
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  if (rest.starts_with("//")) {
    size_t path = rest.find('/', 2);
    if (path == std::string_view::npos) return {};
    rest = rest.substr(path);
  }
  size_t slash = rest.rfind('/');
  return percent_decode(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

std::string download_file_name(std::string_view suggested, std::string_view address) {
  if (std::string name = safe_file_name(suggested); !name.empty()) return name;
  if (std::string name = safe_file_name(file_name_from_address(address)); !name.empty()) {
    return name;
  }
  return std::string(FALLBACK_NAME);
}

std::string numbered_file_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  size_t dot = extension_start(name);
  // The last dot splits, so "archive.tar.gz" with n = 2 becomes "archive.tar (2).gz".
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

std::optional<std::string> free_file_name(std::string_view name,
                                          const std::function<bool(const std::string&)>& taken) {
  // n = 0 tries the name itself first; taken() is called at most FREE_FILE_NAME_TRIES times.
  for (unsigned n = 0; n < FREE_FILE_NAME_TRIES; ++n) {
    std::string candidate = numbered_file_name(name, n);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace plumora
