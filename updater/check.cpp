/*
 * Runs one update check. check_update writes a probe file beside the executable; if that works it
 * takes the portable path, otherwise the installer-component path, and std::bad_alloc from either
 * becomes an out-of-memory failure. The dialog helpers build the texts both modes show, with
 * release notes cut by notes_for_dialog. make_progress_reporter and report_progress share one
 * piece of throttle state, the last report time, across every chunk of a download.
 * trim_unicode_whitespace and debug_text prepare version texts for parsing and for console lines.
 */
#include "updater/check.h"

#include <cstdio>
#include <filesystem>
#include <new>

#include "config/settings.h"
#include "lib/text.h"
#include "updater/installer.h"
#include "updater/portable.h"
#include "updater/release.h"

namespace plumora {

namespace {

constexpr std::string_view UPDATE_DIALOG_TITLE = "软件更新";
constexpr std::string_view FORCED_DIALOG_TITLE = "必须更新";
constexpr std::string_view UP_TO_DATE_TEXT = "当前已是最新版本。";
constexpr std::string_view INSTALL_NOW = "立即安装";
constexpr std::string_view INSTALL_LATER = "稍后再说";
constexpr std::string_view UPGRADE_NOW = "立即升级";

// Returns the platform dialog's answer. The buttons default to an empty DialogButtons for plain
// messages.
bool show_dialog(const ApplicationHandle& app, std::string_view title, DialogKind kind,
                 std::string text, DialogButtons buttons = {}) {
  MessageDialog dialog{std::string(title), kind, std::move(text), std::move(buttons)};
  return show_message_dialog(app, dialog);
}

// One code point at the front of text, or 0 bytes when the bytes are not UTF-8.
size_t decode_front(std::string_view text, char32_t& cp) {
  if (text.empty()) return 0;
  const Utf8CodePoint front = decode_utf8(text, 0);
  // Returning 0 on invalid UTF-8 ends both trimming loops, so malformed bytes at either end are
  // kept rather than skipped.
  if (!front.valid) return 0;
  cp = front.value;
  return front.length;
}

// These are the code points with the Unicode White_Space property, ranges included.
bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

PortableSources built_in_portable_sources() {
  return PortableSources{std::string(PORTABLE_MANIFEST_URL), std::string(UPDATE_PUBKEY)};
}

Status check_update(const ApplicationHandle& app, bool silent, const PortableSources& sources) {
  // Out of memory ends the check, never the program; each mode reports it in its own steps,
  // and what is left (before an offer in installer mode) is returned.
  try {
    if (probe_update_mode(app) == UpdateMode::Portable) {
      run_portable_update(app, silent, sources);
      return success();
    }
    return run_installer_update(app, silent);
  } catch (const std::bad_alloc&) {
    return failure(std::string(OUT_OF_MEMORY_TEXT));
  }
}

// Any failure to find the executable, to find its folder or to write the probe counts as
// installed. The delete is best effort: a failed delete still answers Portable.
UpdateMode probe_update_mode(const ApplicationHandle& app) {
  auto exe = current_executable_path(app);
  if (!exe) return UpdateMode::Installed;
  if (!exe->has_parent_path()) return UpdateMode::Installed;
  std::filesystem::path probe = exe->parent_path() / WRITE_PROBE_NAME;
  if (!write_whole_file(probe, "1").ok()) return UpdateMode::Installed;
  (void)delete_file(probe);
  return UpdateMode::Portable;
}

MessageDialog up_to_date_dialog(const ApplicationHandle&) {
  MessageDialog dialog;
  dialog.kind = DialogKind::Info;
  dialog.text = std::string(UP_TO_DATE_TEXT);
  return dialog;
}

void show_up_to_date(const ApplicationHandle& app) {
  MessageDialog dialog = up_to_date_dialog(app);
  dialog.title = std::string(UPDATE_DIALOG_TITLE);
  (void)show_message_dialog(app, dialog);
}

// Characters are counted at lead bytes. When the count already equals MAX_DIALOG_NOTES_CHARS at a
// lead byte, the text before that byte is kept. With the limit of 2000, notes of 2001 characters
// come back as the first 2000 plus "…", and notes of exactly 2000 come back whole.
std::string notes_for_dialog(std::string_view notes) {
  size_t chars = 0;
  for (size_t at = 0; at < notes.size(); ++at) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(notes[at]) & 0xC0) == 0x80) continue;
    if (chars++ == MAX_DIALOG_NOTES_CHARS) return std::string(notes.substr(0, at)) + "…";
  }
  return std::string(notes);
}

bool offer_update(const ApplicationHandle& app, std::string_view offered, std::string_view running,
                  std::string_view notes) {
  std::string text = "发现新版本 " + std::string(offered) + "（当前 " + std::string(running) +
                     "）\n\n" + notes_for_dialog(notes) + "\n\n是否立即下载并安装？";
  DialogButtons buttons{DialogButtons::Kind::OkCancelCustom, std::string(INSTALL_NOW),
                        std::string(INSTALL_LATER)};
  return show_dialog(app, UPDATE_DIALOG_TITLE, DialogKind::Info, std::move(text), buttons);
}

bool offer_forced_update(const ApplicationHandle& app, std::string_view offered,
                         std::string_view notes) {
  std::string text = "当前版本过低，需升级到 " + std::string(offered) + " 后才能继续使用\n\n" +
                     notes_for_dialog(notes);
  DialogButtons buttons{DialogButtons::Kind::OkCustom, std::string(UPGRADE_NOW), ""};
  return show_dialog(app, FORCED_DIALOG_TITLE, DialogKind::Warning, std::move(text), buttons);
}

void show_portable_failure(const ApplicationHandle& app, std::string_view error) {
  show_dialog(app, UPDATE_DIALOG_TITLE, DialogKind::Error,
              "检查更新失败：" + std::string(error) + "\n\n请稍后重试，或到官网重新下载最新版。");
}

void show_install_failure(const ApplicationHandle& app, std::string_view error) {
  show_dialog(app, UPDATE_DIALOG_TITLE, DialogKind::Error,
              "升级失败：" + std::string(error) +
                  "\n\n不影响当前使用，可稍后通过菜单「帮助 → 检查更新」重试。");
}

ProgressReporter make_progress_reporter(const ApplicationHandle& app,
                                        std::optional<PageWindow> window) {
  // One second back is more than PROGRESS_REPORT_INTERVAL (120 ms), so the first report_progress
  // call passes the throttle.
  return ProgressReporter{app, std::move(window), monotonic_now(app) - std::chrono::seconds(1)};
}

std::string percent_text(uint64_t downloaded, uint64_t total) {
  // Callers must pass total > 0; report_progress guarantees it. For example, 512 of 2048 gives
  // "25.0".
  double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", percent);
  return buf;
}

void report_progress(ProgressReporter& reporter, uint64_t downloaded,
                     std::optional<uint64_t> total) {
  auto now = monotonic_now(reporter.app);
  // last_report is updated before the window check, so a reporter without a window throttles the
  // same way. Calls within 120 ms of the last report are dropped, not queued.
  if (now - reporter.last_report < PROGRESS_REPORT_INTERVAL) return;
  reporter.last_report = now;
  if (!reporter.window) return;
  std::string script;
  // A missing or zero total switches the page to the indeterminate call with bytes only, which
  // also keeps percent_text from dividing by zero.
  if (total && *total > 0) {
    script = "window.setProgress(" + percent_text(downloaded, *total) + ", " +
             std::to_string(downloaded) + ", " + std::to_string(*total) + ");";
  } else {
    script = "window.setProgressIndeterminate(" + std::to_string(downloaded) + ");";
  }
  (void)run_page_script(*reporter.window, std::move(script));
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  char32_t cp = 0;
  while (size_t n = decode_front(text, cp)) {
    if (!is_unicode_whitespace(cp)) break;
    text.remove_prefix(n);
  }
  // This loop steps back over at most three continuation bytes to reach the last character's lead
  // byte. If decoding from there does not end exactly at the end of the text, the tail is not one
  // valid character and trimming stops. For example, a trailing U+3000 (three bytes) backs up two
  // bytes, decodes three and removes them.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4) {
      --start;
    }
    size_t n = decode_front(text.substr(start), cp);
    if (n != text.size() - start || !is_unicode_whitespace(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (size_t i = 0; i < text->size(); ++i) {
    unsigned char c = static_cast<unsigned char>((*text)[i]);
    char buf[16];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xC2 && i + 1 < text->size() &&
                   static_cast<unsigned char>((*text)[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>((*text)[i + 1]) <= 0x9F) {
          // C1 control characters.
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>((*text)[++i]));
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace plumora
