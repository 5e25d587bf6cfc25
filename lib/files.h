// Whole-file writes and small file-system helpers on the real file system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "lib/text.h"

namespace plumora {

// Creates or truncates, writes all bytes in one go.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);
struct ReplaceOptions {
  mode_t mode = 0600;
  // fsync before the rename, for a file that must be whole after a power cut, not only to
  // readers.
  bool flush_to_disk = false;
};
// The one way to replace a file: the bytes go into a new file of its own beside path, named
// "." + the file name + ".XXXXXX" and made exclusively (never an entry that is already there,
// never through a link), which gets the mode, is flushed when asked and is renamed over path.
// A reader sees the old or the new content, never a part; a planted link or another user's
// file is replaced, never written through, and in a sticky folder another user's entry is not
// replaced at all (an error). The new file is held under an exclusive flock from its creation
// until it is in place under path, and is removed on any failure.
Status replace_file_by_rename(const std::filesystem::path& path, std::string_view bytes,
                              ReplaceOptions options = {});
// Removes what replace_file_by_rename for path left behind when its writer was cut off: files
// of this user in path's folder, named by its pattern, that no writer holds locked and that have
// not changed for at least min_age (which covers the moment between a new file's creation and
// its lock, and file systems whose locks one process does not see conflict). Best effort: a file
// that cannot be removed stays.
void remove_stale_replacements(const std::filesystem::path& path, std::chrono::seconds min_age);
Status delete_file(const std::filesystem::path& path);
bool path_exists(const std::filesystem::path& path);
Status create_dir_all(const std::filesystem::path& path);
// A path's Unicode text; bytes that are not UTF-8 become U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace plumora
