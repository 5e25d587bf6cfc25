// Mode choice, the dialogs, the progress rule and the entry points.
#include "updater/check.h"

#include <gtest/gtest.h>

#include "tests/unit/updater/support.h"
#include "updater/entry.h"

namespace plumora {
namespace {

using namespace std::chrono_literals;
using memory::MemoryDesktop;
using testing::TempDir;

// Each test gets a fresh temporary folder as the executable's folder, which the probe finds
// writable, and an endpoint on the local host.
class UpdaterTest : public ::testing::Test {
 protected:
  MemoryDesktop desktop;
  ApplicationHandle app;
  TempDir dir;

  void SetUp() override {
    desktop.script().executable_path = dir.path / "plumora-desktop";
    app = desktop.make_app(testing::updater_context(
        testing::updater_settings("http://127.0.0.1:1/PlumoraAPP/latest.json")));
  }
};

TEST_F(UpdaterTest, ProbeChoosesTheMode) {
  // The probe file lives next to the executable.
  auto probe = dir.path / ".qz_write_probe";
  EXPECT_EQ(probe_update_mode(app), UpdateMode::Portable);
  EXPECT_FALSE(std::filesystem::exists(probe));

  // A probe left behind by an earlier run is overwritten and deleted.
  testing::write_file(probe, "old");
  EXPECT_EQ(probe_update_mode(app), UpdateMode::Portable);
  EXPECT_FALSE(std::filesystem::exists(probe));

  // A probe that cannot be written (here a folder of that name) means installer mode and stays.
  std::filesystem::create_directory(probe);
  EXPECT_EQ(probe_update_mode(app), UpdateMode::Installed);
  EXPECT_TRUE(std::filesystem::is_directory(probe));
  std::filesystem::remove(probe);

  // Each case below must choose installer mode, and none may open a dialog or write output.
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> exe;
  } cases[] = {
      {"no executable path", std::nullopt},
      {"no parent folder", std::filesystem::path("plumora-desktop")},
      {"folder nobody can write, root included", std::filesystem::path("/proc/plumora-desktop")},
      {"folder that does not exist", dir.path / "gone" / "plumora-desktop"},
  };
  for (const auto& c : cases) {
    desktop.script().executable_path = c.exe;
    EXPECT_EQ(probe_update_mode(app), UpdateMode::Installed) << c.name;
  }
  EXPECT_TRUE(desktop.dialogs().empty());
  EXPECT_EQ(desktop.stdout_text(), "");
}

TEST_F(UpdaterTest, DialogsHaveTheirTextsAndButtons) {
  // Every dialog is answered yes, so both offers return true.
  desktop.script().dialog_answer = [](const MessageDialog&) { return true; };
  show_up_to_date(app);
  EXPECT_TRUE(offer_update(app, "1.2.3", "0.2.15", "修复若干问题"));
  EXPECT_TRUE(offer_forced_update(app, "1.2.3", "修复若干问题"));
  show_portable_failure(app, "网络错误");
  show_install_failure(app, "Download request failed with status: 404");

  using K = DialogButtons::Kind;
  struct Expected {
    const char* title;
    DialogKind kind;
    const char* text;
    K buttons;
    const char* ok;
    const char* cancel;
  } expected[] = {
      {"软件更新", DialogKind::Info, "当前已是最新版本。", K::Ok, "", ""},
      {"软件更新", DialogKind::Info,
       "发现新版本 1.2.3（当前 0.2.15）\n\n修复若干问题\n\n是否立即下载并安装？", K::OkCancelCustom,
       "立即安装", "稍后再说"},
      {"必须更新", DialogKind::Warning,
       "当前版本过低，需升级到 1.2.3 后才能继续使用\n\n修复若干问题", K::OkCustom, "立即升级", ""},
      {"软件更新", DialogKind::Error,
       "检查更新失败：网络错误\n\n请稍后重试，或到官网重新下载最新版。", K::Ok, "", ""},
      {"软件更新", DialogKind::Error,
       "升级失败：Download request failed with status: 404\n\n不影响当前使用，可稍后通过菜单「帮助 "
       "→ 检查更新」重试。",
       K::Ok, "", ""},
  };
  // The five dialogs must appear in the order they were shown.
  auto dialogs = desktop.dialogs();
  ASSERT_EQ(dialogs.size(), std::size(expected));
  for (size_t i = 0; i < dialogs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dialogs[i].title, expected[i].title);
    EXPECT_EQ(dialogs[i].kind, expected[i].kind);
    EXPECT_EQ(dialogs[i].text, expected[i].text);
    EXPECT_EQ(dialogs[i].buttons.kind, expected[i].buttons);
    EXPECT_EQ(dialogs[i].buttons.ok_label, expected[i].ok);
    EXPECT_EQ(dialogs[i].buttons.cancel_label, expected[i].cancel);
  }

  // Cancel, the close box and Escape all answer false.
  desktop.script().dialog_answer = [](const MessageDialog&) { return false; };
  // Any no answer makes both offers return false.
  EXPECT_FALSE(offer_update(app, "1.2.3", "0.2.15", ""));
  EXPECT_FALSE(offer_forced_update(app, "1.2.3", ""));
}

class ProgressTest : public UpdaterTest {
 protected:
  // `EXPECT` instead of `ASSERT`, since the helper returns a value; on failure the dereference
  // below is reached anyway.
  PageWindow window() {
    auto w = build_window(app, WindowSpec{.label = "update-progress"});
    EXPECT_TRUE(w.ok());
    return *w;
  }
};

TEST_F(ProgressTest, ReportsAtMostEvery120ms) {
  ProgressReporter reporter = make_progress_reporter(app, window());
  // Chunks every 50 ms: the first one, then every third (150 ms after the last report).
  for (uint64_t i = 0; i < 10; ++i) {
    // Reports go out at 0, 150, 300 and 450 ms. The chunks at 50 and 100 ms fall inside 120 ms of
    // the report at 0, and the later ones fall inside 120 ms of the report before them.
    report_progress(reporter, (i + 1) * 100, 1000);
    desktop.advance(50ms);
  }
  EXPECT_EQ(testing::scripts_in(desktop, "update-progress"),
            (std::vector<std::string>{
                "window.setProgress(10.0, 100, 1000);", "window.setProgress(40.0, 400, 1000);",
                "window.setProgress(70.0, 700, 1000);", "window.setProgress(100.0, 1000, 1000);"}));

  // Exactly 120 ms after a report is due again; 119 ms is not.
  desktop.clear_operations();
  // The clock is at 500 ms after the loop, so this advance brings it to 600 ms.
  desktop.advance(100ms);
  report_progress(reporter, 1, 3);  // 150 ms after the last report
  // At 119 ms the second report is dropped, and at 120 ms the third one goes out.
  desktop.advance(119ms);
  report_progress(reporter, 2, 3);
  desktop.advance(1ms);
  report_progress(reporter, 3, 3);
  EXPECT_EQ(testing::scripts_in(desktop, "update-progress"),
            (std::vector<std::string>{"window.setProgress(33.3, 1, 3);",
                                      "window.setProgress(100.0, 3, 3);"}));
}

TEST_F(ProgressTest, UnknownOrZeroSizeIsIndeterminate) {
  ProgressReporter reporter = make_progress_reporter(app, window());
  // A total of zero and a missing total both give the indeterminate call with the bytes done so
  // far.
  report_progress(reporter, 4096, 0);
  // The 200 ms gap keeps the throttle from dropping the second report.
  desktop.advance(200ms);
  report_progress(reporter, 8192, std::nullopt);
  EXPECT_EQ(testing::scripts_in(desktop, "update-progress"),
            (std::vector<std::string>{"window.setProgressIndeterminate(4096);",
                                      "window.setProgressIndeterminate(8192);"}));

  // Without a window nothing is called, and the rule still advances.
  ProgressReporter bare = make_progress_reporter(app, std::nullopt);
  report_progress(bare, 1, 2);
  // The bare reporter still moves its last report time to now, so the next report is throttled the
  // same way.
  EXPECT_EQ(bare.last_report, desktop.now());
  EXPECT_EQ(testing::scripts_in(desktop, "update-progress").size(), 2u);
}

// The limit counts characters, not bytes: 2000 three-byte characters pass untouched, while 2001
// characters are cut to 2000 plus an ellipsis.
TEST(NotesForDialog, CutOnACharacterBoundary) {
  const std::string han = "更";                  // three bytes
  const std::string emoji = "\xF0\x9F\x93\xA6";  // four bytes
  struct Case {
    std::string notes;
    std::string shown;
  } cases[] = {
      {"", ""},
      {std::string(2000, 'a'), std::string(2000, 'a')},
      {std::string(2001, 'a'), std::string(2000, 'a') + "…"},
      {[&] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += han;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += han;
         return s;
       }()},
      {std::string(1999, 'a') + emoji + emoji, std::string(1999, 'a') + emoji + "…"},
      {std::string(1999, 'a') + han + std::string(200000, 'b'), std::string(1999, 'a') + han + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notes_for_dialog(c.notes), c.shown) << c.notes.size() << " bytes";
  }
}

TEST(PercentText, OneDigitAfterThePoint) {
  struct Case {
    uint64_t done, total;
    const char* text;
  } cases[] = {{1, 3, "33.3"},      {3, 3, "100.0"},     {0, 5, "0.0"},
               {2, 3, "66.7"},      {150, 100, "150.0"}, {1048576, 3145728, "33.3"},
               {999, 1000, "99.9"}, {1, 10000000, "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(percent_text(c.done, c.total), c.text);
}

TEST(UpdaterTexts, TrimAndDebugForms) {
  struct Trim {
    std::string in, out;
  } trims[] = {{"  0.3.0 ", "0.3.0"},
               {"\t\r\n0.3.0\n", "0.3.0"},
               {"\u3000\u00a00.3.0\u2029", "0.3.0"},
               {"0. 3", "0. 3"},
               {"", ""},
               {"\xff 1 \xff", "\xff 1 \xff"}};
  for (const auto& t : trims) EXPECT_EQ(trim_unicode_whitespace(t.in), t.out) << t.in;

  // Missing text is written `None`, and present text `Some("...")`.
  EXPECT_EQ(debug_text(std::nullopt), "None");
  EXPECT_EQ(debug_text(std::string("0.3.0")), "Some(\"0.3.0\")");
  EXPECT_EQ(debug_text(std::string("a\"b\\c\nd\te\x01")), "Some(\"a\\\"b\\\\c\\nd\\te\\u{1}\")");
  EXPECT_EQ(debug_text(std::string("版本")), "Some(\"版本\")");
}

// Installer mode (the folder cannot be written) with an endpoint that is not a URL fails
// before anything is offered: the entry points write their lines, nobody sees a dialog.
TEST_F(UpdaterTest, EntryPointsWriteTheirFailureLines) {
  // A folder nobody can write means installer mode, and the environment endpoint is not a URL.
  desktop.script().executable_path = "/proc/plumora-desktop";
  desktop.script().env["PLUMORA_UPDATE_ENDPOINT"] = {EnvValue::State::Value, "not a url"};
  // The expected text is taken from the URL parser itself, so the test follows its wording.
  auto parser_text = parse_url_text("not a url").error().text;

  // The manual check writes its line before returning, with no `settle` needed.
  manual_check_task(app);
  EXPECT_EQ(desktop.stderr_text(), "[updater] 检查更新失败: " + parser_text + "\n");

  // The start-up check waits 3 s first, on its own worker thread.
  ASSERT_TRUE(start_worker_thread(app, [app = app] { run_startup_update_check(app); }));
  // The start-up check is now waiting on the desktop clock; at 2999 ms it has added nothing.
  desktop.settle();
  desktop.advance(2999ms);
  EXPECT_EQ(desktop.stderr_text(), "[updater] 检查更新失败: " + parser_text + "\n");
  // At 3 s the start-up check fails and writes its own line with a different prefix.
  desktop.advance(1ms);
  EXPECT_EQ(desktop.stderr_text(), "[updater] 检查更新失败: " + parser_text + "\n" +
                                       "[updater] 启动检查失败: " + parser_text + "\n");
  EXPECT_TRUE(desktop.dialogs().empty());
  EXPECT_EQ(desktop.stdout_text(), "");
}

}  // namespace
}  // namespace plumora
