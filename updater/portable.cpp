#include "updater/portable.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "lib/base64.h"
#include "lib/byte_buffer.h"
#include "lib/json_access.h"
#include "lib/minisign.h"
#include "lib/zip_archive.h"
#include "platform/system.h"
#include "updater/progress_window.h"

namespace plumora {

namespace {

constexpr std::string_view MISSING_VERSION = "清单缺少 version";
constexpr std::string_view MISSING_PLATFORM =
    "清单缺少 windows-x86_64 条目（本版本无 Windows 更新）";
constexpr std::string_view MISSING_URL = "清单缺少下载地址";
constexpr std::string_view MISSING_SIGNATURE = "清单缺少签名";
constexpr std::string_view NO_EXECUTABLE = "更新包中未找到 exe";
constexpr std::string_view NO_PROGRAM_FOLDER = "无法定位程序目录";
constexpr std::string_view UNSAFE_PATH = "程序路径含有批处理文件无法表示的字符";
constexpr std::string_view EXECUTABLE_SUFFIX = ".exe";
constexpr std::string_view DONE_LINE = "[updater] 便携版升级完成，即将重启…\n";

// The stored name's end, lower-cased. Only ASCII letters lower-case to "e" or "x", so comparing
// the last bytes ASCII-lower-cased is the same as Unicode lower-casing the whole name first.
bool has_executable_suffix(std::string_view name) {
  if (name.size() < EXECUTABLE_SUFFIX.size()) return false;
  std::string_view end = name.substr(name.size() - EXECUTABLE_SUFFIX.size());
  for (size_t i = 0; i < end.size(); ++i) {
    char c = end[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != EXECUTABLE_SUFFIX[i]) return false;
  }
  return true;
}

// cmd expands "%" anywhere in a line; a quote or a line break would end the quoted path.
Result<std::string> batch_quoted_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '"' || c == '\r' || c == '\n') return make_error(std::string(UNSAFE_PATH));
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string errno_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Hashes the package on a helper thread as it lands in its buffer, so that the receiving thread
// only copies. The helper reads the buffer in place: the buffer must not move while it runs.
constexpr uint64_t HASH_INPUT_ENDED = 1ull << 63;
struct PackageHash {
  MinisignHasher hasher = start_minisign_hash();
  const char* base = nullptr;
  std::atomic<uint64_t> published{0};  // bytes in the buffer, and HASH_INPUT_ENDED at the end
  size_t hashed = 0;                   // the helper's while it runs
  std::jthread helper;
  ~PackageHash();
};

void hash_published(PackageHash& hash) {
  while (true) {
    uint64_t state = hash.published.load(std::memory_order_acquire);
    size_t filled = static_cast<size_t>(state & ~HASH_INPUT_ENDED);
    if (filled > hash.hashed) {
      update_minisign_hash(hash.hasher,
                           std::string_view(hash.base + hash.hashed, filled - hash.hashed));
      hash.hashed = filled;
    } else if (state & HASH_INPUT_ENDED) {
      return;
    } else {
      hash.published.wait(state, std::memory_order_acquire);
    }
  }
}

void start_background_hash(PackageHash& hash, const std::string& buffer) {
  hash.base = buffer.data();
  hash.hashed = buffer.size();
  hash.published.store(buffer.size());
  try {
    hash.helper = std::jthread([&hash] { hash_published(hash); });
  } catch (const std::system_error&) {
    // No thread to spare: the receiving thread hashes.
  }
}

// Returns once every published byte has been hashed; later bytes are hashed by the caller.
void end_background_hash(PackageHash& hash) {
  if (!hash.helper.joinable()) return;
  hash.published.fetch_or(HASH_INPUT_ENDED, std::memory_order_release);
  hash.published.notify_one();
  hash.helper.join();
}

PackageHash::~PackageHash() {
  end_background_hash(*this);
}

// After `chunk` has been appended to `buffer`.
void hash_appended(PackageHash& hash, const std::string& buffer, std::string_view chunk) {
  if (!hash.helper.joinable()) {
    update_minisign_hash(hash.hasher, chunk);
    return;
  }
  hash.published.store(buffer.size(), std::memory_order_release);
  hash.published.notify_one();
}

// Steps up to the exit; the first error stops them.
Status portable_update_steps(const ApplicationHandle& app, bool silent,
                             const PortableSources& sources) {
  auto client = make_http_client(PORTABLE_REQUEST_TIMEOUT);
  if (!client) return client.error();
  auto release = fetch_portable_release(*client, sources.manifest_url);
  if (!release) return release.error();

  auto running = parse_semantic_version(package_version(app).text());
  if (!running) return current_version_parse_error(running.error());
  auto offered = parse_semantic_version(release->version);
  if (!offered) return remote_version_parse_error(offered.error());
  bool newer = *offered > *running;
  std::optional<SemanticVersion> minimum;
  if (release->min_version) {
    if (auto parsed = parse_semantic_version(*release->min_version)) minimum = *parsed;
  }
  bool forced = is_forced_update(minimum, *running);
  print_stdout(app, "[updater] 便携版检查：" + running->text() + " → " + offered->text() +
                        "（min_version=" + debug_text(release->min_version) +
                        "，强制=" + (forced ? "true" : "false") + "）\n");

  if (!newer && !forced) {
    if (!silent) show_up_to_date(app);
    return success();
  }
  bool accepted = forced ? offer_forced_update(app, offered->text(), release->notes)
                         : offer_update(app, offered->text(), running->text(), release->notes);
  if (!accepted) return success();

  std::optional<PageWindow> window = open_progress_window(app, release->version);

  ProgressReporter reporter = make_progress_reporter(app, window);
  auto downloaded = download_package(*client, release->url, reporter);
  if (!downloaded) return downloaded.error();
  DownloadedPackage package = std::move(downloaded).value();

  if (auto status = verify_package(sources.pubkey, release->signature, package); !status.ok())
    return status;
  if (window) (void)mark_installing(*window);

  auto exe = extract_executable(package.bytes);
  if (!exe) return exe.error();
  package.bytes = std::string();  // the archive is no longer needed; keep the peak low
  if (auto status = replace_executable(app, *exe); !status.ok()) return status;

  print_stdout(app, DONE_LINE);
  exit_application(app, 0);
  return success();
}

}  // namespace

void run_portable_update(const ApplicationHandle& app, bool silent,
                         const PortableSources& sources) {
  if (auto status = portable_update_steps(app, silent, sources); !status.ok()) {
    print_stdout(app, "[updater] 便携版更新失败: " + status.error().text + "\n");
    if (!silent) show_portable_failure(app, status.error().text);
  }
}

Status verify_package(std::string_view pubkey, std::string_view signature,
                      const DownloadedPackage& package) {
  auto key_text = decode_base64_text(pubkey);
  if (!key_text) return key_text.error();
  auto signature_text = decode_base64_text(signature);
  if (!signature_text) return signature_text.error();
  auto key = decode_minisign_public_key(*key_text);
  if (!key) return key.error();
  auto sig = decode_minisign_signature(*signature_text);
  if (!sig) return sig.error();
  if (auto status = verify_minisign(*key, *sig, package.bytes, package.hash); !status.ok()) {
    return signature_check_error(std::move(status).take_error());
  }
  return success();
}

Result<DownloadedPackage> download_package(const HttpClient& client, std::string_view url,
                                           ProgressReporter& reporter) {
  auto response = http_get(client, url);
  if (!response) return std::move(response).take_error();
  std::optional<uint64_t> total = response->declared_length;
  DownloadedPackage package;
  // One allocation when the size is known.
  if (total) reserve_claimed(package.bytes, *total);
  BufferPrefault prefault;
  start_prefault(prefault, package.bytes);
  // Hashed while it arrives, so the signature check need not read the package again.
  PackageHash hash;
  if (total) start_background_hash(hash, package.bytes);
  while (true) {
    auto chunk = next_body_chunk(*response);
    if (!chunk) return std::move(chunk).take_error();
    if (!chunk->has_value()) break;
    // Growing moves the buffer from under the helper.
    if (package.bytes.size() + (*chunk)->size() > package.bytes.capacity()) {
      end_background_hash(hash);
    }
    append_prefaulted(prefault, package.bytes, **chunk);
    hash_appended(hash, package.bytes, **chunk);
    report_progress(reporter, package.bytes.size(), total);
  }
  end_background_hash(hash);
  package.hash = finish_minisign_hash(hash.hasher);
  stop_prefault(prefault);
  return package;
}

Result<PortableRelease> fetch_portable_release(const HttpClient& client,
                                               std::string_view manifest_url) {
  auto response = http_get(client, manifest_url);
  if (!response) return std::move(response).take_error();
  auto text = read_body_text(*response);
  if (!text) return std::move(text).take_error();
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("更新清单解析失败: ") + e.what());
  }
  return read_portable_manifest(manifest);
}

Result<PortableRelease> read_portable_manifest(const nlohmann::json& manifest) {
  const std::string* version = json_text_member(manifest, "version");
  if (!version) return make_error(std::string(MISSING_VERSION));
  const nlohmann::json* platforms = json_member(manifest, "platforms");
  const nlohmann::json* entry =
      platforms ? json_member(*platforms, std::string(PORTABLE_PLATFORM_KEY).c_str()) : nullptr;
  if (!entry || !entry->is_object()) return make_error(std::string(MISSING_PLATFORM));
  const std::string* url = json_text_member(*entry, "url");
  if (!url) return make_error(std::string(MISSING_URL));
  const std::string* signature = json_text_member(*entry, "signature");
  if (!signature) return make_error(std::string(MISSING_SIGNATURE));

  PortableRelease release;
  std::string_view v = *version;
  while (v.starts_with('v')) v.remove_prefix(1);
  release.version = std::string(v);
  release.url = *url;
  release.signature = *signature;
  release.min_version = copy_min_version(json_text_member(manifest, "min_version"));
  const std::string* notes = json_text_member(manifest, "notes");
  release.notes = notes ? *notes : std::string(NO_RELEASE_NOTES);
  return release;
}

std::optional<std::string> copy_min_version(const std::string* text) {
  if (!text) return std::nullopt;
  return *text;
}

BoxedError current_version_parse_error(const BoxedError& error) {
  return make_error("当前版本解析失败: " + error.text);
}

BoxedError remote_version_parse_error(const BoxedError& error) {
  return make_error("远端版本解析失败: " + error.text);
}

bool is_forced_update(const std::optional<SemanticVersion>& minimum,
                      const SemanticVersion& running) {
  return minimum && running < *minimum;
}

Result<std::string> decode_base64_text(std::string_view text) {
  auto bytes = decode_base64(trim_unicode_whitespace(text));
  if (!bytes) return std::move(bytes).take_error();
  std::string checked = utf8_lossy(*bytes);
  if (checked != *bytes) {
    size_t at = 0;
    while (at < bytes->size() && at < checked.size() && (*bytes)[at] == checked[at]) ++at;
    return make_error("base64 解码失败: invalid UTF-8 at byte " + std::to_string(at));
  }
  return std::move(bytes).value();
}

BoxedError signature_check_error(const BoxedError& error) {
  return make_error("更新包签名校验失败: " + error.text);
}

Status mark_installing(const PageWindow& window) {
  return run_page_script(window, "window.setInstalling();");
}

BoxedError archive_open_error(const BoxedError& error) {
  return make_error("更新包解压失败: " + error.text);
}

Result<std::string> extract_executable(std::string_view package) {
  auto archive = open_zip_archive(package);
  if (!archive) return archive_open_error(archive.error());
  uint64_t count = zip_entry_count(*archive);
  for (uint64_t i = 0; i < count; ++i) {
    auto entry = open_zip_entry(*archive, i);
    if (!entry) return std::move(entry).take_error();
    if (has_executable_suffix(entry->name)) return read_zip_entry(*archive, *entry);
  }
  return make_error(std::string(NO_EXECUTABLE));
}

Result<std::string> render_update_script(std::string_view new_path, std::string_view cur_path) {
  auto quoted_new = batch_quoted_path(new_path);
  if (!quoted_new) return std::move(quoted_new).take_error();
  auto quoted_cur = batch_quoted_path(cur_path);
  if (!quoted_cur) return std::move(quoted_cur).take_error();
  std::string script;
  std::string_view rest = UPDATE_SCRIPT_TEMPLATE;
  while (!rest.empty()) {
    if (rest.starts_with("{new}")) {
      script += *quoted_new;
      rest.remove_prefix(5);
    } else if (rest.starts_with("{cur}")) {
      script += *quoted_cur;
      rest.remove_prefix(5);
    } else {
      script += rest.front();
      rest.remove_prefix(1);
    }
  }
  return script;
}

Status replace_executable(const ApplicationHandle& app, std::string_view exe) {
  auto cur = current_executable_path(app);
  if (!cur) return cur.error();
  if (!cur->has_parent_path()) return failure(std::string(NO_PROGRAM_FOLDER));
  std::filesystem::path dir = cur->parent_path();
  std::filesystem::path new_exe = dir / NEW_EXECUTABLE_NAME;
  std::filesystem::path script_path = dir / UPDATE_SCRIPT_NAME;
  auto script = render_update_script(path_display(new_exe), path_display(*cur));
  if (!script) return script.error();
  if (auto status = write_whole_file(new_exe, exe); !status.ok()) return status;
  // The stand-in for cmd starts the moved file directly, so it must be executable.
  if (::chmod(new_exe.c_str(), 0755) != 0) return failure(errno_text(errno));
  if (auto status = write_whole_file(script_path, *script); !status.ok()) return status;
  ProcessCommand command{"cmd", {"/C", path_display(script_path)}, CREATE_NO_WINDOW};
  return start_process(app, command);
}

}  // namespace plumora
