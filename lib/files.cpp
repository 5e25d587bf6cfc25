#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/files.h"

namespace plumora {

namespace {
std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}
}  // namespace

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure(os_error_text(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return failure(os_error_text(code));
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return failure(os_error_text(errno));
  return success();
}

Status replace_file_by_rename(const std::filesystem::path& path, std::string_view bytes) {
  // mkostemp creates the file anew (O_EXCL, mode 0600): it never opens an existing entry.
  std::string temp = path.native() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failure(os_error_text(errno));
  size_t written = 0;
  int code = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return failure(os_error_text(code));
  }
  return success();
}

Status delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return failure(os_error_text(errno));
  return success();
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

Status create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return failure(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return success();
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    // Maximal subpart rule: a truncated or broken sequence becomes one U+FFFD per bad start.
    size_t j = 1;
    uint32_t cp = len ? (c & (0xFF >> (len + 1))) : 0;
    bool good = len != 0;
    for (; good && j < len; ++j) {
      if (i + j >= n || (s[i + j] & 0xC0) != 0x80) {
        good = false;
        break;
      }
      cp = (cp << 6) | (s[i + j] & 0x3F);
      if (j == 1) {
        // Reject overlongs and surrogates as early as the second byte allows.
        if ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] > 0x9F) ||
            (c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] > 0x8F)) {
          good = false;
          break;
        }
      }
    }
    if (good && cp >= min) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += (len == 0) ? 1 : std::max<size_t>(j, 1);
    }
  }
  return out;
}

std::string path_display(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace plumora
