#include "lib/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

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

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename());
  return names;
}

// Sets a file's modification time this far in the past.
void age(const std::filesystem::path& path, std::chrono::seconds by) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ReplaceFileByRename, GivesTheModeAndNeverWritesThroughALink) {
  ScratchDir scratch;
  const auto path = scratch.path / "entry.desktop";
  ASSERT_TRUE(write_whole_file(scratch.path / "victim", "mine\n"));
  std::filesystem::create_symlink(scratch.path / "victim", path);
  for (mode_t mode : {0600, 0644, 0755}) {
    for (bool flush : {false, true}) {
      SCOPED_TRACE(std::to_string(mode) + (flush ? " flushed" : ""));
      ASSERT_TRUE(replace_file_by_rename(path, "[Desktop Entry]\n", {mode, flush}));
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, mode);
      EXPECT_EQ(read_file(path), "[Desktop Entry]\n");
    }
  }
  EXPECT_EQ(read_file(scratch.path / "victim"), "mine\n");
  EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"entry.desktop", "victim"}));
}

// A writer cut off mid-write leaves ".name.XXXXXX" behind. Only those are swept: of this name,
// in this folder, not held by a writer, unchanged for the given age.
TEST(RemoveStaleReplacements, RemovesOnlyLeftoversNoWriterHolds) {
  ScratchDir scratch;
  const auto target = scratch.path / "plumora_update_new.exe";
  const std::chrono::seconds min_age{300};
  const std::chrono::seconds old{3600};
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".plumora_update_new.exe.Ab12Cd", old, true},
      {".plumora_update_new.exe.zzzzzz", std::chrono::seconds(301), true},
      {".plumora_update_new.exe.Fresh1", std::chrono::seconds(0), false},  // may be starting
      {".plumora_update_new.exe.Ab12C", old, false},
      {".plumora_update_new.exe.Ab12Cde", old, false},
      {".plumora_update_new.exe.Ab-2Cd", old, false},
      {"plumora_update_new.exe.Ab12Cd", old, false},
      {".plumora_update.cmd.Ab12Cd", old, false},  // another name's, swept with that name
      {"plumora_update_new.exe", old, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_whole_file(scratch.path / c.name, "part of a program"));
    age(scratch.path / c.name, c.age);
  }
  // One a writer holds right now, however old it looks.
  const auto live = scratch.path / ".plumora_update_new.exe.Live01";
  ASSERT_TRUE(write_whole_file(live, "being written"));
  age(live, old);
  int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A link named like a leftover is not followed, and neither is its target removed.
  ASSERT_TRUE(write_whole_file(scratch.path / "elsewhere", "kept"));
  std::filesystem::create_symlink(scratch.path / "elsewhere",
                                  scratch.path / ".plumora_update_new.exe.Link01");
  age(scratch.path / ".plumora_update_new.exe.Link01", old);
  // And the same name in a folder below is another folder's business.
  std::filesystem::create_directory(scratch.path / "sub");
  ASSERT_TRUE(write_whole_file(scratch.path / "sub/.plumora_update_new.exe.Ab12Cd", "x"));
  age(scratch.path / "sub/.plumora_update_new.exe.Ab12Cd", old);

  remove_stale_replacements(target, min_age);

  for (const auto& c : cases) EXPECT_EQ(!path_exists(scratch.path / c.name), c.removed) << c.name;
  EXPECT_TRUE(path_exists(live));
  EXPECT_TRUE(path_exists(scratch.path / ".plumora_update_new.exe.Link01"));
  EXPECT_EQ(read_file(scratch.path / "elsewhere"), "kept");
  EXPECT_TRUE(path_exists(scratch.path / "sub/.plumora_update_new.exe.Ab12Cd"));

  // Once its writer lets go, it is a leftover like the others.
  ::close(held);
  remove_stale_replacements(target, min_age);
  EXPECT_FALSE(path_exists(live));
}

// A sweep that runs again and again while a program is written leaves the write whole.
TEST(RemoveStaleReplacements, ASweepDuringAWriteLeavesItWhole) {
  ScratchDir scratch;
  const auto target = scratch.path / "program";
  const std::string program(64u << 20, 'p');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(replace_file_by_rename(target, program));
    done = true;
  });
  while (!done) remove_stale_replacements(target, std::chrono::seconds(1));
  writer.join();
  EXPECT_TRUE(read_file(target) == program);
  EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"program"}));
}

}  // namespace
}  // namespace plumora
