#include "updater/portable.h"

#include <filesystem>
#include <new>

#include "lib/files.h"
#include "lib/text.h"
#include "lib/zip_archive.h"
#include "platform/system.h"
#include "updater/progress_window.h"

namespace plumora {

namespace {

const ManifestTexts PORTABLE_MANIFEST_TEXTS{
    .no_version = "清单缺少 version",
    .no_entry = "清单缺少 windows-x86_64 条目（本版本无 Windows 更新）",
    .no_url = "清单缺少下载地址",
    .no_signature = "清单缺少签名",
};
constexpr std::string_view MANIFEST_PARSE_ERROR = "更新清单解析失败: ";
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

// Staging files that an update cut off (the program ended mid-write) left beside the program,
// each as large as it; the lock and the age keep a check running at the same time safe.
void remove_stale_staging_files(const ApplicationHandle& app) {
  auto cur = current_executable_path(app);
  if (!cur || !cur->has_parent_path()) return;
  for (std::string_view name : {NEW_EXECUTABLE_NAME, UPDATE_SCRIPT_NAME})
    remove_stale_replacements(cur->parent_path() / name, STALE_STAGING_AGE);
}

// Steps up to the exit; the first error stops them.
Status portable_update_steps(const ApplicationHandle& app, bool silent,
                             const PortableSources& sources) {
  remove_stale_staging_files(app);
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
  ReleasePackage package = std::move(downloaded).value();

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
  Status status;
  try {
    status = portable_update_steps(app, silent, sources);
  } catch (const std::bad_alloc&) {
    status = failure(std::string(OUT_OF_MEMORY_TEXT));
  }
  if (!status.ok()) {
    print_stdout(app, "[updater] 便携版更新失败: " + status.error().text + "\n");
    if (!silent) show_portable_failure(app, status.error().text);
  }
}

Status verify_package(std::string_view pubkey, std::string_view signature,
                      const ReleasePackage& package) {
  std::optional<PackageCheckFailure> failed = check_package(pubkey, signature, package);
  if (!failed) return success();
  // Decoding errors are shown as the decoders word them; only a mismatch gets a prefix.
  if (failed->step == PackageCheckStep::Match) return signature_check_error(failed->error);
  return std::move(failed->error);
}

Result<ReleasePackage> download_package(const HttpClient& client, std::string_view url,
                                        ProgressReporter& reporter) {
  auto response = request_package(client, url);
  if (!response) return std::move(response).take_error();
  return receive_package(*response,
                         [&](uint64_t, uint64_t received, std::optional<uint64_t> declared) {
                           report_progress(reporter, received, declared);
                         });
}

Result<PortableRelease> fetch_portable_release(const HttpClient& client,
                                               std::string_view manifest_url) {
  auto manifest = fetch_manifest(client, manifest_url, MANIFEST_PARSE_ERROR);
  if (!manifest) return std::move(manifest).take_error();
  return read_portable_manifest(*manifest);
}

Result<PortableRelease> read_portable_manifest(const nlohmann::json& manifest) {
  auto release = read_release(manifest, PORTABLE_PLATFORM_KEY, PORTABLE_MANIFEST_TEXTS);
  if (!release) return std::move(release).take_error();
  return PortableRelease{
      .version = std::move(release->version),
      .url = std::move(release->url),
      .signature = std::move(release->signature),
      .min_version = std::move(release->min_version),
      .notes = release->notes ? std::move(*release->notes) : std::string(NO_RELEASE_NOTES),
  };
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
    // The program is held whole in memory: no larger than a package may be.
    if (has_executable_suffix(entry->name))
      return read_zip_entry(*archive, *entry, MAX_PACKAGE_BYTES);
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
  // Checks that run at once each write both files; each name only ever holds a whole file, the
  // last writer's. The stand-in for cmd starts the moved program directly: it is executable.
  // Flushed before the rename: no reader (the batch file of another check) and no crash ever
  // leaves a name holding part of a file.
  if (auto status = replace_file_by_rename(new_exe, exe, {.mode = 0755, .flush_to_disk = true});
      !status.ok()) {
    return status;
  }
  if (auto status =
          replace_file_by_rename(script_path, *script, {.mode = 0644, .flush_to_disk = true});
      !status.ok()) {
    return status;
  }
  ProcessCommand command{"cmd", {"/C", path_display(script_path)}, CREATE_NO_WINDOW};
  return start_process(app, command);
}

}  // namespace plumora
