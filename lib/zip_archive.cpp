#include "lib/zip_archive.h"

#include <zip.h>

#include "lib/byte_buffer.h"

namespace plumora {

struct ZipHandle {
  zip_t* zip = nullptr;
  ~ZipHandle() {
    if (zip) zip_discard(zip);
  }
};

namespace {
std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}
}  // namespace

Result<ZipArchive> open_zip_archive(std::string_view bytes) {
  zip_error_t error;
  // libzip reads zero bytes as an empty archive; an archive has at least its end record.
  if (bytes.empty()) {
    zip_error_init_with_code(&error, ZIP_ER_NOZIP);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return make_error(text);
  }
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return make_error(text);
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!zip) {
    zip_source_free(source);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return make_error(text);
  }
  zip_error_fini(&error);
  auto handle = std::make_shared<ZipHandle>();
  handle->zip = zip;
  return ZipArchive{std::move(handle)};
}

uint64_t zip_entry_count(const ZipArchive& archive) {
  zip_int64_t n = zip_get_num_entries(archive.handle->zip, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<ZipEntry> open_zip_entry(const ZipArchive& archive, uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.handle->zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
    return make_error(zip_strerror(archive.handle->zip));
  }
  return ZipEntry{index, st.name};
}

Result<std::string> read_zip_entry(const ZipArchive& archive, const ZipEntry& entry,
                                   uint64_t max_bytes) {
  auto too_large = [max_bytes] {
    return make_error("Entry too large: more than " + std::to_string(max_bytes) + " bytes");
  };
  zip_t* zip = archive.handle->zip;
  zip_stat_t st;
  zip_stat_init(&st);
  bool stated = zip_stat_index(zip, entry.index, 0, &st) == 0;
  // Refused before any room is made for it.
  if (stated && (st.valid & ZIP_STAT_SIZE) && st.size > max_bytes) return too_large();
  zip_file_t* file = zip_fopen_index(zip, entry.index, 0);
  if (!file) return make_error(zip_strerror(zip));
  std::string out;
  // The stored size is only a claim (a damaged archive may state anything): it sizes the room,
  // and the bytes themselves decide what the result holds.
  if (stated && (st.valid & ZIP_STAT_SIZE)) reserve_claimed(out, st.size);
  BufferPrefault prefault;
  start_prefault(prefault, out);
  char piece[64 * 1024];
  while (true) {
    zip_int64_t n = zip_fread(file, piece, sizeof piece);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return make_error(text);
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > max_bytes - out.size()) {
      stop_prefault(prefault);
      zip_fclose(file);
      return too_large();
    }
    append_prefaulted(prefault, out, std::string_view(piece, static_cast<size_t>(n)));
  }
  stop_prefault(prefault);
  int rc = zip_fclose(file);
  if (rc != 0) {
    zip_error_t error;
    zip_error_init_with_code(&error, rc);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return make_error(text);
  }
  // libzip hands out an entry stored in no bytes as empty without checking it; only an entry
  // whose size and CRC-32 both say empty is.
  if (out.empty() && (st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_CRC) &&
      (st.size != 0 || st.crc != 0)) {
    zip_error_t error;
    zip_error_init_with_code(&error, ZIP_ER_CRC);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return make_error(text);
  }
  return out;
}

}  // namespace plumora
