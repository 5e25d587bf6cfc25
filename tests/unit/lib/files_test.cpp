#include "lib/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace plumora {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::random_device seed;
    path = std::filesystem::temp_directory_path() /
           ("plumora-files-test-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

size_t entries_in(const std::filesystem::path& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                           std::filesystem::directory_iterator()));
}

// How /tmp is shared: sticky and writable by all. A user other than the owner of the entry
// there must not replace it, and leaves nothing behind trying.
TEST(ReplaceFileByRename, InAStickyFolderAnotherUsersEntryStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  ScratchDir scratch;
  const auto shared = scratch.path / "tmp";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto entry = shared / "plumora-running-version.txt";
  ASSERT_TRUE(write_whole_file(scratch.path / "victim", "mine\n"));
  std::filesystem::create_symlink(scratch.path / "victim", entry);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user, nobody.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(replace_file_by_rename(entry, "0.2.15") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: replaced, 2: could not become nobody";
  EXPECT_TRUE(std::filesystem::is_symlink(entry));
  EXPECT_EQ(read_file(scratch.path / "victim"), "mine\n");
  EXPECT_EQ(entries_in(shared), 1u);
}

TEST(ReplaceFileByRename, WritesANewFileAndFailsWhereNoFileCanBe) {
  ScratchDir scratch;
  const auto path = scratch.path / "version.txt";
  ASSERT_TRUE(replace_file_by_rename(path, "0.2.15"));
  EXPECT_EQ(read_file(path), "0.2.15");
  ASSERT_TRUE(replace_file_by_rename(path, "0.2.16"));
  EXPECT_EQ(read_file(path), "0.2.16");
  EXPECT_EQ(entries_in(scratch.path), 1u);

  // A folder under the name, and a folder that does not exist.
  std::filesystem::create_directory(scratch.path / "taken");
  auto over_folder = replace_file_by_rename(scratch.path / "taken", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_NE(over_folder.error().display().find("os error"), std::string::npos);
  EXPECT_FALSE(replace_file_by_rename(scratch.path / "missing" / "version.txt", "x"));
  EXPECT_EQ(entries_in(scratch.path), 2u);
}

}  // namespace
}  // namespace plumora
