// The zip reader on archives made by the real zip tool, some of them damaged on purpose.
#include "lib/zip_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/fixtures/update_server/update_server.h"

namespace plumora {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr uint32_t CENTRAL_RECORD = 0x02014b50;  // "PK\1\2"

// The archive's bytes, made by zip from the given files.
std::string make_zip(const TempDir& dir,
                     const std::vector<std::pair<std::string, std::string>>& files,
                     const char* level) {
  std::string names;
  for (const auto& [name, bytes] : files) {
    write_file(dir.path / name, bytes);
    names += " '" + name + "'";
  }
  std::string cmd = "cd '" + dir.path.string() + "' && zip -q -X " + level + " package.zip" + names;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(dir.path / "package.zip");
}

// Sets a 32-bit field of the central directory record of the entry with that name.
void patch_central_field(std::string& zip, const std::string& name, size_t offset, uint32_t value) {
  for (size_t at = 0; at + 46 <= zip.size(); ++at) {
    uint32_t signature;
    std::memcpy(&signature, zip.data() + at, 4);
    if (signature != CENTRAL_RECORD) continue;
    uint16_t name_length;
    std::memcpy(&name_length, zip.data() + at + 28, 2);
    if (zip.compare(at + 46, name_length, name) != 0) continue;
    std::memcpy(zip.data() + at + offset, &value, 4);
    return;
  }
  ADD_FAILURE() << "no central record for " << name;
}

Result<std::string> read_named(const std::string& zip, const std::string& name,
                               uint64_t max_bytes = 1ull << 30) {
  auto archive = open_zip_archive(zip);
  if (!archive) return std::move(archive).take_error();
  for (uint64_t i = 0; i < zip_entry_count(*archive); ++i) {
    auto entry = open_zip_entry(*archive, i);
    if (!entry) return std::move(entry).take_error();
    if (entry->name == name) return read_zip_entry(*archive, *entry, max_bytes);
  }
  return make_error("no entry " + name);
}

TEST(ZipArchive, ReadsStoredAndDeflatedEntries) {
  const std::string program(100000, 'p');
  for (const char* level : {"-0", "-9"}) {
    SCOPED_TRACE(level);
    TempDir dir;
    std::string zip =
        make_zip(dir, {{"readme.txt", "read me"}, {"App.exe", program}, {"empty", ""}}, level);
    auto exe = read_named(zip, "App.exe");
    ASSERT_TRUE(exe.ok()) << exe.error().text;
    EXPECT_EQ(*exe, program);
    auto empty = read_named(zip, "empty");
    ASSERT_TRUE(empty.ok()) << empty.error().text;
    EXPECT_EQ(*empty, "");
  }
}

// An entry whose directory record says it takes no bytes, though its size and CRC-32 say
// otherwise, is damaged: it must not come out as an empty program. (Found by the zip fuzzer.)
TEST(ZipArchive, EntryStoredInNoBytesButClaimingContentIsRefused) {
  TempDir dir;
  std::string zip = make_zip(dir, {{"readme.txt", "read me"}, {"App.exe", "MZ program"}}, "-0");
  ASSERT_TRUE(read_named(zip, "App.exe").ok());
  patch_central_field(zip, "App.exe", 20, 0);  // compressed size
  auto exe = read_named(zip, "App.exe");
  EXPECT_FALSE(exe.ok()) << "read " << exe->size() << " bytes";

  // The same with the size also cleared: the CRC-32 still says there was content.
  patch_central_field(zip, "App.exe", 24, 0);  // uncompressed size
  exe = read_named(zip, "App.exe");
  EXPECT_FALSE(exe.ok()) << "read " << exe->size() << " bytes";
  if (!exe.ok()) {
    EXPECT_NE(exe.error().text.find("CRC"), std::string::npos) << exe.error().text;
  }
  auto readme = read_named(zip, "readme.txt");
  ASSERT_TRUE(readme.ok()) << readme.error().text;
  EXPECT_EQ(*readme, "read me");
}

// An entry larger than the cap is refused, whether its record says so (before any room is made
// for it) or it only turns out larger as it decompresses.
TEST(ZipArchive, EntriesLargerThanTheCapAreRefused) {
  const std::string program(5000, 'p');
  for (const char* level : {"-0", "-9"}) {
    SCOPED_TRACE(level);
    TempDir dir;
    std::string zip = make_zip(dir, {{"App.exe", program}}, level);
    auto whole = read_named(zip, "App.exe", program.size());
    ASSERT_TRUE(whole.ok()) << whole.error().text;
    EXPECT_EQ(*whole, program);
    auto over = read_named(zip, "App.exe", program.size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text, "Entry too large: more than 4999 bytes");

    // A record that understates the size does not get the entry past the cap.
    std::string understated = zip;
    patch_central_field(understated, "App.exe", 24, 100);  // uncompressed size
    EXPECT_FALSE(read_named(understated, "App.exe", 1000).ok());

    // One that claims 4 GiB (0xffffffff would mean "see the zip64 record") is refused at once,
    // without the room for it.
    std::string claimed = zip;
    patch_central_field(claimed, "App.exe", 24, 0xfffffff0u);
    auto huge = read_named(claimed, "App.exe", 1ull << 30);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().text, "Entry too large: more than 1073741824 bytes");
  }
}

}  // namespace
}  // namespace plumora
