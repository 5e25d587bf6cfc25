// The portable manifest: the reader never lets a JSON error escape, and a release it reads,
// written back as a manifest, reads as the same release.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/files.h"
#include "tests/fuzz/fuzz_check.h"
#include "updater/portable.h"

using namespace plumora;

namespace {

bool same(const PortableRelease& a, const PortableRelease& b) {
  return a.version == b.version && a.url == b.url && a.signature == b.signature &&
         a.min_version == b.min_version && a.notes == b.notes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the update check reads a body: invalid UTF-8 replaced, then JSON.
  nlohmann::json manifest =
      nlohmann::json::parse(utf8_lossy(fuzz_text(data, size)), nullptr, false);
  if (manifest.is_discarded()) return 0;
  auto release = read_portable_manifest(manifest);
  if (!release) {
    FUZZ_CHECK(!release.error().text.empty());
    return 0;
  }
  FUZZ_CHECK(!release->version.starts_with('v'));
  nlohmann::json written = {
      {"version", release->version},
      {"notes", release->notes},
      {"platforms",
       {{std::string(PORTABLE_PLATFORM_KEY),
         {{"url", release->url}, {"signature", release->signature}}}}},
  };
  if (release->min_version) written["min_version"] = *release->min_version;
  auto again = read_portable_manifest(nlohmann::json::parse(written.dump()));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(same(*again, *release));
  return 0;
}
