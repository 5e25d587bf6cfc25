#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/files.h"
#include "lib/text.h"

namespace plumora {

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

namespace {

bool is_temp_suffix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ".name.XXXXXX": what mkostemp makes of the pattern replace_file_by_rename gives it.
bool is_replacement_of(std::string_view entry, std::string_view name) {
  constexpr size_t SUFFIX = 6;
  if (entry.size() != name.size() + 2 + SUFFIX || entry.front() != '.' ||
      entry.substr(1, name.size()) != name || entry[name.size() + 1] != '.')
    return false;
  std::string_view suffix = entry.substr(name.size() + 2);
  return std::all_of(suffix.begin(), suffix.end(), is_temp_suffix_char);
}

// How long ago a file last changed; a time in the future (the clock was set back) counts the
// same distance.
std::chrono::nanoseconds unchanged_for(const timespec& changed, const timespec& now) {
  auto at = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  auto since = at(now) - at(changed);
  return since < since.zero() ? -since : since;
}

}  // namespace

Status replace_file_by_rename(const std::filesystem::path& path, std::string_view bytes,
                              ReplaceOptions options) {
  std::filesystem::path folder = path.parent_path();
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file anew (O_EXCL, mode 0600): it never opens an existing entry.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failure(os_error_text(errno));
  // Held until the file is in place, not only while it is written: a sweep for leftovers leaves
  // it alone, and once renamed it no longer has a leftover's name. The lock is on the open file,
  // so a copy of the descriptor keeps it while the first is closed.
  (void)::flock(fd, LOCK_EX);
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  int code = held < 0 ? errno : 0;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (code == 0 && ::fchmod(fd, options.mode) != 0) code = errno;
  if (code == 0 && options.flush_to_disk && ::fsync(fd) != 0) code = errno;
  // Closed before the rename, which its error (a late write error) must stop.
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) ::unlink(temp.c_str());
  if (held >= 0) ::close(held);
  if (code != 0) return failure(os_error_text(code));
  return success();
}

void remove_stale_replacements(const std::filesystem::path& path, std::chrono::seconds min_age) {
  std::filesystem::path folder = path.parent_path();
  std::string name = path.filename().string();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  const int dir_fd = ::dirfd(dir);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_replacement_of(entry->d_name, name)) continue;
    int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                 unchanged_for(st.st_mtim, now) >= min_age && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale) ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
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
  if (ec) return failure(os_error_text(ec.value()));
  return success();
}

std::string path_display(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace plumora
