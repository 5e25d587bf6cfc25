// Reading a zip archive held in memory, with libzip.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace plumora {

struct ZipHandle;  // libzip's archive; closed when the last copy goes

// The archive does not copy the bytes: they must outlive it.
struct ZipArchive {
  std::shared_ptr<ZipHandle> handle;
};

struct ZipEntry {
  uint64_t index = 0;
  std::string name;  // as stored, folder part included; folders end with "/"
};

// Reads the central directory.
Result<ZipArchive> open_zip_archive(std::string_view bytes);
uint64_t zip_entry_count(const ZipArchive& archive);
// Entries in archive order.
Result<ZipEntry> open_zip_entry(const ZipArchive& archive, uint64_t index);
// The whole entry, decompressed; a CRC-32 mismatch is an error. So is an entry of more than
// max_bytes, by its stated size (before any room is made for it) or as it decompresses.
Result<std::string> read_zip_entry(const ZipArchive& archive, const ZipEntry& entry,
                                   uint64_t max_bytes);

}  // namespace plumora
