// Names from outside made safe for a folder, and numbered so that they never take a name that
// is already there.
#include "lib/file_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace plumora {
namespace {

TEST(SafeFileName, KeepsOneNameInTheFolder) {
  struct Case {
    const char* raw;
    const char* safe;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"课堂 笔记.txt", "课堂 笔记.txt"},
      // Separators of either kind never reach another folder.
      {"../../.bashrc", "_.._.bashrc"},
      {"a/b\\c.txt", "a_b_c.txt"},
      {"/etc/passwd", "_etc_passwd"},
      // No hidden file, no "." or "..".
      {".profile", "profile"},
      {"...", ""},
      {"..", ""},
      {" . hidden ", "hidden"},
      // Control characters (C0, DEL, C1, line separators) and invalid UTF-8 go.
      {"line\nbreak\t.txt", "linebreak.txt"},
      {"bell\x07\x7f\xc2\x85.txt", "bell.txt"},
      {"bad\xff\xfe-utf8.txt", "bad-utf8.txt"},
      {"\xe2\x80\xa8sep.txt", "sep.txt"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(safe_file_name(c.raw), c.safe);
  }
}

// Dots that meet only once what stood between them is gone, and a cut that leaves no room for
// the stem: nothing comes out hidden, and the safe name is safe already.
TEST(SafeFileName, NothingLeftStartsWithADot) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view raw;
    size_t max_bytes;
    std::string_view safe;
  };
  const Case cases[] = {
      {". \x01."sv, SAFE_FILE_NAME_MAX_BYTES, ""sv},
      {". \x01.."sv, SAFE_FILE_NAME_MAX_BYTES, ""sv},
      {".\b  \0\0 .\0 \\"sv, SAFE_FILE_NAME_MAX_BYTES, "_"sv},
      {".\xff.\x7f .notes.txt"sv, SAFE_FILE_NAME_MAX_BYTES, "notes.txt"sv},
      {"\xe2\x80\xa8. .\x1b[0m.txt"sv, SAFE_FILE_NAME_MAX_BYTES, "[0m.txt"sv},
      // Room for the extension and not for the stem's first character.
      {"长.txt"sv, 6, "长.tx"sv},
      {"长长.txu"sv, 6, "长长"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " | " + std::to_string(c.max_bytes));
    const std::string safe = safe_file_name(c.raw, c.max_bytes);
    EXPECT_EQ(safe, c.safe);
    EXPECT_EQ(safe_file_name(safe, c.max_bytes), safe);
  }
  EXPECT_EQ(download_file_name(". \x01..", "http://www.plumora.localhost/files/.."), "download");
}

TEST(SafeFileName, CutsALongNameAtACharacterAndKeepsItsExtension) {
  const std::string chinese_stem = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "长";  // three bytes each
    return s;
  }();
  struct Case {
    std::string raw;
    std::string safe;
  };
  const Case cases[] = {
      {std::string(300, 'a') + ".pdf", std::string(196, 'a') + ".pdf"},
      {chinese_stem + ".txt", chinese_stem.substr(0, 195) + ".txt"},
      // An "extension" too long to be one is cut like the rest.
      {"a." + std::string(300, 'b'), "a." + std::string(198, 'b')},
      {std::string(300, 'x'), std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.size());
    const std::string safe = safe_file_name(c.raw);
    EXPECT_EQ(safe, c.safe);
    EXPECT_LE(safe.size(), SAFE_FILE_NAME_MAX_BYTES);
  }
}

TEST(DownloadFileName, TheLinksNameElseTheAddressesElseDownload) {
  struct Case {
    const char* suggested;
    const char* address;
    const char* name;
  };
  const Case cases[] = {
      {"notes.txt", "http://www.plumora.localhost/files/x", "notes.txt"},
      {"", "http://www.plumora.localhost/files/raw/lesson-data?x=1#top", "lesson-data"},
      {"", "https://www.plumora.com/files/%E8%AF%BE%E4%BB%B6.pdf", "课件.pdf"},
      // A decoded separator or dot is made safe like a suggested name.
      {"", "https://www.plumora.com/files/..%2F..%2F.bashrc", "_.._.bashrc"},
      {"..", "https://www.plumora.com/files/real.pdf", "real.pdf"},
      {"", "https://www.plumora.com/files/", "download"},
      {"", "https://www.plumora.com", "download"},
      {"", "blob:http://www.plumora.localhost/5b7e1c2a-uuid", "download"},
      {"", "data:text/plain,hello", "download"},
      {"", "", "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suggested) + " | " + c.address);
    EXPECT_EQ(download_file_name(c.suggested, c.address), c.name);
  }
}

TEST(FreeFileName, TakesTheFirstFreeNumberBeforeTheExtension) {
  struct Case {
    const char* name;
    std::set<std::string> taken;
    const char* free;
  };
  const Case cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}, "report (3).pdf"},
      // A gap is taken first.
      {"report.pdf", {"report.pdf", "report (2).pdf"}, "report (1).pdf"},
      {"lesson-data", {"lesson-data"}, "lesson-data (1)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"notes.", {"notes."}, "notes. (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto free = free_file_name(c.name, [&](const std::string& n) { return c.taken.count(n) > 0; });
    ASSERT_TRUE(free);
    EXPECT_EQ(*free, c.free);
  }
}

TEST(FreeFileName, AFolderThatLooksFullGivesNoName) {
  // A predicate that cannot tell (a folder it may not read) says every name is taken.
  EXPECT_FALSE(free_file_name("report.pdf", [](const std::string&) { return true; }));
}

}  // namespace
}  // namespace plumora
