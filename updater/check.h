// One update check: the mode choice, the dialogs both modes show, and the progress-reporting rule
// both download loops share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/application.h"

namespace plumora {

enum class UpdateMode { Portable, Installed };

// Written and deleted next to the executable to learn whether its folder is writable.
constexpr std::string_view WRITE_PROBE_NAME = ".qz_write_probe";
constexpr std::chrono::milliseconds PROGRESS_REPORT_INTERVAL{120};
// Shown in place of missing release notes, in both modes.
constexpr std::string_view NO_RELEASE_NOTES = "（无更新说明）";

// Where the portable update looks: the built-in manifest address and update key.
struct PortableSources {
  std::string manifest_url;
  std::string pubkey;  // base64 of a minisign public-key file
};
PortableSources built_in_portable_sources();

// Runs on an update thread. Portable mode reports its own failures and gives success; the error
// that comes back is installer mode's, from before an update was offered.
Status check_update(const ApplicationHandle& app, bool silent,
                    const PortableSources& sources = built_in_portable_sources());

UpdateMode probe_update_mode(const ApplicationHandle& app);

// ---- dialogs; each blocks the update thread until answered ----
// The up-to-date message, without its title: the caller sets it.
MessageDialog up_to_date_dialog(const ApplicationHandle& app);
void show_up_to_date(const ApplicationHandle& app);
// Release notes longer than this many characters are cut, with "…", before a dialog shows them.
constexpr size_t MAX_DIALOG_NOTES_CHARS = 2000;
// The notes as the two offers show them: cut on a character boundary when too long.
std::string notes_for_dialog(std::string_view notes);
// The update offer; true: download and install.
bool offer_update(const ApplicationHandle& app, std::string_view offered, std::string_view running,
                  std::string_view notes);
// The forced-update offer; true: download and install. Closing it declines too.
bool offer_forced_update(const ApplicationHandle& app, std::string_view offered,
                         std::string_view notes);
// The portable-mode failure message.
void show_portable_failure(const ApplicationHandle& app, std::string_view error);
// The installer-mode failure message: the download or the install failed.
void show_install_failure(const ApplicationHandle& app, std::string_view error);

// ---- progress ----
struct ProgressReporter {
  ApplicationHandle app;  // for its clock
  std::optional<PageWindow> window;
  std::chrono::steady_clock::time_point last_report;
};

// last_report starts one second back, so the first chunk is always reported.
ProgressReporter make_progress_reporter(const ApplicationHandle& app,
                                        std::optional<PageWindow> window);
// After each chunk: at most one page call per PROGRESS_REPORT_INTERVAL.
void report_progress(ProgressReporter& reporter, uint64_t downloaded,
                     std::optional<uint64_t> total);
// downloaded / total * 100 with one digit after the point.
std::string percent_text(uint64_t downloaded, uint64_t total);

// ---- texts shared by both modes ----
// Without Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);
// None, or Some("...") with backslashes, quotes and control characters escaped.
std::string debug_text(const std::optional<std::string>& text);

}  // namespace plumora
