// Zip reading: an archive holds no more entries than its bytes can describe, each entry opens
// under its own index and name, and an entry that reads whole has the CRC-32 that the central
// directory gives, and the same bytes on a second read. (The stated size is only a claim: the
// bytes decide, and the signature check before unzipping decides whether they are wanted.)
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "lib/zip_archive.h"
#include "tests/fuzz/fuzz_check.h"

using namespace plumora;

namespace {

// A central directory record takes at least 46 bytes.
constexpr uint64_t CENTRAL_RECORD_BYTES = 46;
// Entries that claim more are not read here: the package is verified before it is unzipped, and
// a fuzzed archive should not spend the run inflating.
constexpr uint64_t LARGEST_READ = 8u << 20;

struct Stat {
  bool known = false;
  zip_stat_t st{};
  std::string name;  // st.name lives only as long as the archive
};

// The central directory's own word on an entry, read with libzip directly.
Stat stat_entry(std::string_view bytes, uint64_t index) {
  Stat out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!zip && source) zip_source_free(source);
  zip_error_fini(&error);
  if (!zip) return out;
  zip_stat_init(&out.st);
  out.known = zip_stat_index(zip, index, 0, &out.st) == 0;
  if (out.known && (out.st.valid & ZIP_STAT_NAME)) out.name = out.st.name;
  out.st.name = nullptr;
  zip_discard(zip);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz_text(data, size);
  auto archive = open_zip_archive(bytes);
  if (!archive) return 0;
  uint64_t count = zip_entry_count(*archive);
  FUZZ_CHECK(count <= size / CENTRAL_RECORD_BYTES);
  for (uint64_t i = 0; i < count; ++i) {
    auto entry = open_zip_entry(*archive, i);
    if (!entry) continue;
    FUZZ_CHECK(entry->index == i);
    Stat stat = stat_entry(bytes, i);
    FUZZ_CHECK(stat.known);
    FUZZ_CHECK(entry->name == stat.name);
    if (!(stat.st.valid & ZIP_STAT_SIZE) || stat.st.size > LARGEST_READ) continue;
    auto first = read_zip_entry(*archive, *entry, LARGEST_READ);
    if (!first) continue;
    if (stat.st.valid & ZIP_STAT_CRC) {
      uLong crc =
          crc32(0, reinterpret_cast<const Bytef*>(first->data()), static_cast<uInt>(first->size()));
      FUZZ_CHECK(crc == stat.st.crc);
    }
    auto second = read_zip_entry(*archive, *entry, LARGEST_READ);
    FUZZ_CHECK(second.ok() && *second == *first);
  }
  return 0;
}
