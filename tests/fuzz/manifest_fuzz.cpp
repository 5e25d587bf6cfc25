// The manifest reader both update modes use: no JSON error escapes it, a refusal is always one
// of the mode's four texts, and a release it reads, written back as a manifest, reads as the
// same release.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/files.h"
#include "tests/fuzz/fuzz_check.h"
#include "updater/release.h"

using namespace plumora;

namespace {

constexpr std::string_view PLATFORM = "windows-x86_64";

const ManifestTexts& texts() {
  static const ManifestTexts t{"no version", "no entry", "no url", "no signature"};
  return t;
}

bool same(const ReleaseRecord& a, const ReleaseRecord& b) {
  return a.version == b.version && a.url == b.url && a.signature == b.signature &&
         a.min_version == b.min_version && a.notes == b.notes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the update check reads a body: invalid UTF-8 replaced, then JSON.
  nlohmann::json manifest =
      nlohmann::json::parse(utf8_lossy(fuzz_text(data, size)), nullptr, false);
  if (manifest.is_discarded()) return 0;
  auto release = read_release(manifest, PLATFORM, texts());
  if (!release) {
    const std::string& e = release.error().text;
    FUZZ_CHECK(e == texts().no_version || e == texts().no_entry || e == texts().no_url ||
               e == texts().no_signature);
    return 0;
  }
  FUZZ_CHECK(!release->version.starts_with('v'));
  nlohmann::json written = {
      {"version", release->version},
      {"platforms",
       {{std::string(PLATFORM), {{"url", release->url}, {"signature", release->signature}}}}},
  };
  if (release->min_version) written["min_version"] = *release->min_version;
  if (release->notes) written["notes"] = *release->notes;
  auto again = read_release(nlohmann::json::parse(written.dump()), PLATFORM, texts());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(same(*again, *release));
  return 0;
}
