/*
 * Runs the installer-mode update. It reads the component's settings, can point the component at an
 * endpoint from the environment, queries for an update and decides from the manifest's min_version
 * whether the offer is forced. After the user accepts, or when auto-install is set, it opens a
 * progress window and lets the component download and install, passing each chunk to the shared
 * progress reporter. Errors before the offer are returned; later errors are logged and shown, and
 * success is returned.
 */
#include "updater/installer.h"

#include <new>

#include "lib/semver.h"
#include "lib/url.h"
#include "updater/check.h"
#include "updater/portable.h"
#include "updater/progress_window.h"
#include "updater/release.h"
#include "updater/updater_component.h"

namespace plumora {

namespace {

constexpr std::string_view DOWNLOAD_DONE_LINE = "[updater] 下载完成，开始安装…\n";

// Every leading 'v' is removed, so "vv1.2.0" becomes "1.2.0".
std::string_view without_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// A non-object manifest, or a min_version that is missing or not a string, gives nullopt, which
// never forces.
std::optional<std::string> manifest_min_version(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find("min_version");
  if (it == manifest.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool installer_update_forced(const std::string& running_version,
                             const std::optional<std::string>& minimum) {
  if (!minimum) return false;
  auto running =
      parse_semantic_version(without_leading_v(trim_unicode_whitespace(running_version)));
  auto min = parse_semantic_version(without_leading_v(trim_unicode_whitespace(*minimum)));
  // An unparsable running or minimum version never forces. Trimming comes first, so running
  // "v1.2.0" with minimum " 1.3.0 " is compared as 1.2.0 against 1.3.0 and is forced.
  if (!running || !min) return false;
  return *running < *min;
}

namespace {

// The component's download, check and install; running out of memory ends it like any other
// failure of these steps.
Status fetch_and_install_guarded(const Updater& updater, const UpdateRecord& update,
                                 const UpdateChunkCallback& on_chunk,
                                 const UpdateFinishCallback& on_finish) {
  try {
    return fetch_and_install_update(updater, update, on_chunk, on_finish);
  } catch (const std::bad_alloc&) {
    return failure(std::string(OUT_OF_MEMORY_TEXT));
  }
}

}  // namespace

Status run_installer_update(const ApplicationHandle& app, bool silent) {
  auto settings = updater_settings(app);
  if (!settings) return settings.error();
  EnvValue endpoint = read_env(app, UPDATE_ENDPOINT_ENV);
  // An unset or empty variable keeps the component's own endpoints. A set value that fails to
  // parse as a URL ends the check with an error.
  if (endpoint.state == EnvValue::State::Value && !endpoint.value.empty()) {
    auto url = parse_url_text(endpoint.value);
    if (!url) return url.error();
    if (auto status = set_updater_endpoints(*settings, {*url}); !status.ok()) return status;
  }
  auto updater = build_updater(std::move(settings).value());
  if (!updater) return updater.error();
  auto result = query_update(*updater);
  if (!result) return result.error();
  // An empty result means nothing newer is offered; only a manual check says so.
  if (!result->has_value()) {
    if (!silent) show_up_to_date(app);
    return success();
  }
  const UpdateRecord& update = **result;

  std::optional<std::string> minimum = manifest_min_version(update.manifest_json);
  bool forced = installer_update_forced(update.running_version, minimum);
  print_stdout(app, "[updater] 检查完成：" + update.running_version + " → " +
                        update.offered_version + "（min_version=" + debug_text(minimum) +
                        "，强制=" + (forced ? "true" : "false") + "）\n");
  std::string notes = update.release_notes.value_or(std::string(NO_RELEASE_NOTES));

  EnvValue auto_install = read_env(app, AUTO_INSTALL_ENV);
  // Only the exact value "1" skips asking, and it skips the forced offer too.
  bool ask = !(auto_install.state == EnvValue::State::Value && auto_install.value == "1");
  if (ask) {
    bool accepted = forced
                        ? offer_forced_update(app, update.offered_version, notes)
                        : offer_update(app, update.offered_version, update.running_version, notes);
    if (!accepted) return success();
  }

  // The window may be absent; then the reporter only throttles and on_finish only logs.
  std::optional<PageWindow> window = open_progress_window(app, update.offered_version);
  ProgressReporter reporter = make_progress_reporter(app, window);
  uint64_t downloaded = 0;
  // The callback gets each chunk's length, so downloaded sums the chunks. A missing declared total
  // is printed as 0 in the console line.
  auto on_chunk = [&](uint64_t length, std::optional<uint64_t> declared) {
    downloaded += length;
    report_progress(reporter, downloaded, declared);
    print_stdout(app, "[updater] 下载进度 " + std::to_string(downloaded) + "/" +
                          std::to_string(declared.value_or(0)) + "\n");
  };
  auto on_finish = [&] {
    if (window) (void)mark_installing(*window);
    print_stdout(app, DOWNLOAD_DONE_LINE);
  };
  // On success the component has started the installer and asked the application to exit.
  if (auto status = fetch_and_install_guarded(*updater, update, on_chunk, on_finish);
      !status.ok()) {
    print_stdout(app, "[updater] 升级失败: " + status.error().text + "\n");
    // The progress window is closed before the failure message is shown.
    if (window) (void)close_window(*window);
    show_install_failure(app, status.error().text);
  }
  // Failures after the offer have already been logged and shown, so the caller gets success and
  // does not report them again.
  return success();
}

}  // namespace plumora
