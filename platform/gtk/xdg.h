// The freedesktop.org places and file forms the Linux components share: XDG base folders,
// desktop-entry quoting and whole-file replacement. Header-only so the stand-ins can use it too.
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

// One argument of an Exec line: always quoted, with the characters the quoting rule reserves
// escaped, and "%" doubled so that no field code appears by accident.
inline std::string desktop_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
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

// Writes the file whole into a temporary neighbour and renames it over the target, so that a
// reader sees the old or the new content, never a part.
inline Status replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                    mode_t mode = 0644) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failure(path.string() + ": " + os_error_text(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return failure(path.string() + ": " + os_error_text(code));
    }
    written += static_cast<size_t>(n);
  }
  int code = 0;
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return failure(path.string() + ": " + os_error_text(code));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return failure(path.string() + ": " + os_error_text(code));
  }
  return success();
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
