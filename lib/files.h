// Whole-file writes and small file-system helpers on the real file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "lib/text.h"

namespace plumora {

// Creates or truncates, writes all bytes in one go.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);
// For a name in a folder that others can write to (the temporary folder): writes a new file of
// its own next to it and renames it over the name, so an entry that is already there (a planted
// link, another user's file) is replaced, never written through. In a sticky folder another
// user's entry is not replaced at all: an error.
Status replace_file_by_rename(const std::filesystem::path& path, std::string_view bytes);
Status delete_file(const std::filesystem::path& path);
bool path_exists(const std::filesystem::path& path);
Status create_dir_all(const std::filesystem::path& path);
// A path's Unicode text; bytes that are not UTF-8 become U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace plumora
