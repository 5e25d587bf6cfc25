// The freedesktop.org places and file forms the Linux components share: XDG base folders,
// desktop-entry quoting and whole-file replacement. Header-only so the stand-ins can use it too;
// the replacement itself is lib's.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/files.h"
#include "lib/result.h"
#include "lib/text.h"

namespace plumora::gtk {

inline std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The XDG rule: the variable when it holds an absolute path, otherwise the fallback under home.
inline std::filesystem::path xdg_base_directory(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  return home_directory() / fallback;
}

inline std::filesystem::path xdg_config_home() {
  return xdg_base_directory("XDG_CONFIG_HOME", ".config");
}
inline std::filesystem::path xdg_data_home() {
  return xdg_base_directory("XDG_DATA_HOME", ".local/share");
}
inline std::filesystem::path xdg_cache_home() {
  return xdg_base_directory("XDG_CACHE_HOME", ".cache");
}

// One argument of an Exec line, quoted only when the Desktop Entry rules ask for it: an empty
// argument, or one that holds a reserved character or a control. Launchers that split the line
// by blanks (xdg-open without a desktop of its own) read an unquoted program path as it is, and
// a quoted one as a name with quotes in it. Inside quotes the characters the rule reserves are
// escaped; "%" is doubled either way, so that no field code appears by accident.
inline std::string desktop_exec_argument(std::string_view arg) {
  constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
  // Controls are quoted too: quoting is always allowed, and no launcher splits inside quotes.
  bool quote = arg.empty() || arg.find_first_of(RESERVED) != std::string_view::npos ||
               std::any_of(arg.begin(), arg.end(), [](char c) {
                 return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
               });
  std::string out = quote ? "\"" : "";
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

// The string-value escapes of a key file, applied over the Exec quoting.
inline std::string desktop_entry_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Replaces the file whole (a reader sees the old or the new content, never a part), flushed to
// disk: desktop files are read by other programs, and after a crash too.
inline Status replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                    mode_t mode = 0644) {
  auto status = replace_file_by_rename(path, bytes, {.mode = mode, .flush_to_disk = true});
  if (!status.ok()) return failure(path.string() + ": " + status.error().text);
  return status;
}

inline Status ensure_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failure(dir.string() + ": " + ec.message());
  return success();
}

// True when the path is a regular file (links followed) that holds exactly these bytes.
inline bool file_holds(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) == bytes.size();
  char chunk[16384];
  size_t at = 0;
  while (same && at < bytes.size()) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, bytes.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = false;
      break;
    }
    same = std::memcmp(chunk, bytes.data() + at, static_cast<size_t>(n)) == 0;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return same;
}

// Replaces the file (and makes its folder) only when it does not hold these bytes already, so
// that a start on an unchanged home writes nothing and a read-only one is no failure.
inline Status write_file_if_different(const std::filesystem::path& path, std::string_view bytes,
                                      mode_t mode = 0644) {
  if (file_holds(path, bytes)) return success();
  if (auto status = ensure_directory(path.parent_path()); !status.ok()) return status;
  return replace_file_contents(path, bytes, mode);
}

}  // namespace plumora::gtk
