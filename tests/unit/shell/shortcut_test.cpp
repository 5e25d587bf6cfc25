/*
 * Tests the desktop-shortcut step, which builds one PowerShell command line and runs it through
 * the in-memory desktop's process hook. The fixture records every command and answers with a
 * successful exit, so tests can read the generated script back and compare it with the
 * executable's path. The PowerShell quote rules live only in the small reader below, which parses
 * the script's single-quoted values the way PowerShell would. The error cases each use a fresh
 * desktop whose hook fails in its own way, and check the error text and that no notification was
 * sent.
 */
#include <gtest/gtest.h>

#include "shell/shortcut.h"
#include "shell_test_support.h"

namespace plumora {
namespace {

using memory::MemoryDesktop;

// How PowerShell reads a single-quoted string that starts at `from`: any of its five quote
// characters ends it, unless the next character is one of them too (a doubled quote).
std::string read_powershell_quoted(std::string_view script, size_t& from) {
  // All five quote characters can open, close or double a single-quoted string, so the reader has
  // to treat each of them alike.
  static constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  // Gives the byte length of the quote starting at `at`, or 0 when none does; the curly quotes are
  // three bytes in UTF-8, the ASCII one is one byte.
  auto quote_at = [&](size_t at) -> size_t {
    for (auto q : quotes) {
      if (script.substr(at).starts_with(q)) return q.size();
    }
    return 0;
  };
  std::string value;
  size_t at = from;
  while (at < script.size()) {
    if (size_t q = quote_at(at)) {
      // A doubled quote keeps only its first character and skips both, so `it''s'` read from 0
      // gives `it's`. The pair may mix two different quote characters.
      if (size_t next = quote_at(at + q)) {
        value.append(script.substr(at, q));
        at += q + next;
        continue;
      }
      // `from` is left just past the closing quote, so a caller could go on reading after the
      // value.
      from = at + q;
      return value;
    }
    value.push_back(script[at++]);
  }
  // With no closing quote the rest of the script is the value and `from` ends at its size.
  from = at;
  return value;
}

std::string assigned(std::string_view script, std::string_view property) {
  // Only the first assignment of the property is found, and it is read back through the PowerShell
  // quote rules.
  const std::string marker = "$s." + std::string(property) + "='";
  size_t at = script.find(marker);
  // A distinct marker text, so a missing assignment fails the comparison instead of matching an
  // empty folder.
  if (at == std::string_view::npos) return "<missing>";
  at += marker.size();
  return read_powershell_quoted(script, at);
}

struct Shortcut : ::testing::Test {
  MemoryDesktop desktop;
  ApplicationHandle app;
  std::vector<ProcessCommand> runs;

  void SetUp() override {
    // Each command is recorded and answered with exit code 0. The error output is non-empty, which
    // shows that it is not used when the exit succeeds.
    desktop.script().run_process = [this](const ProcessCommand& command) -> Result<ProcessOutput> {
      runs.push_back(command);
      return ProcessOutput{0, "C:\\Users\\u\\Desktop\\PlumoraOrvane.lnk\n", "ignored warning"};
    };
  }
  void make_app() { app = desktop.make_app(testing::small_context()); }
};

TEST_F(Shortcut, RunsHiddenPowerShellWithSixArgumentsAndNotifies) {
  // A folder with a space shows that the path goes into the script as it is, inside single quotes.
  desktop.script().executable_path = "/opt/Plumora Orvane/plumora-desktop";
  make_app();
  // `make_app` comes after the path is set in the script, and the shortcut is then created once.
  ASSERT_TRUE(create_desktop_shortcut(app));
  ASSERT_EQ(runs.size(), 1u);
  const ProcessCommand& command = runs[0];
  EXPECT_EQ(command.program, "powershell");
  EXPECT_EQ(command.creation_flags, 0x08000000u);
  ASSERT_EQ(command.args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(command.args.begin(), command.args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-Command"}));
  // The working folder is the executable's parent, and the icon location is the executable with
  // `,0` appended.
  EXPECT_EQ(
      command.args[5],
      "$d=[Environment]::GetFolderPath('Desktop'); $lnk=Join-Path $d 'PlumoraOrvane.lnk'; "
      "$s=(New-Object -ComObject WScript.Shell).CreateShortcut($lnk); "
      "$s.TargetPath='/opt/Plumora Orvane/plumora-desktop'; "
      "$s.WorkingDirectory='/opt/Plumora Orvane'; "
      "$s.IconLocation='/opt/Plumora Orvane/plumora-desktop,0'; $s.Save(); Write-Output $lnk");
  // The one notification is checked for its exact title and text.
  auto notes = desktop.operations_of(Op::Notify);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].target, "快捷方式已创建");
  EXPECT_EQ(notes[0].detail, "已在桌面创建 PlumoraOrvane 快捷方式。");
}

TEST_F(Shortcut, EveryPowerShellQuoteInAFolderNameStaysInsideThePath) {
  // One folder for each quote character, plus one that would close the string early and run a
  // further command if its quotes were left as they are.
  const char* folders[] = {"/opt/it's",
                           "/opt/left\u2018quote",
                           "/opt/right\u2019quote",
                           "/opt/low\u201Aquote",
                           "/opt/rev\u201Bquote",
                           "/opt/x\u2019; Remove-Item -Recurse ~; \u2018"};
  for (const char* folder : folders) {
    runs.clear();
    desktop.script().executable_path = std::filesystem::path(folder) / "plumora-desktop";
    make_app();
    ASSERT_TRUE(create_desktop_shortcut(app)) << folder;
    ASSERT_EQ(runs.size(), 1u);
    const std::string& script = runs[0].args[5];
    const std::string exe = std::string(folder) + "/plumora-desktop";
    // Reading each value back must give the exact folder, which holds only if every quote was
    // doubled.
    EXPECT_EQ(assigned(script, "TargetPath"), exe) << script;
    EXPECT_EQ(assigned(script, "WorkingDirectory"), folder) << script;
    EXPECT_EQ(assigned(script, "IconLocation"), exe + ",0") << script;
    // Nothing from the folder may leak past the last assignment into the rest of the command.
    EXPECT_TRUE(script.ends_with("; $s.Save(); Write-Output $lnk"));
  }
}

TEST(EscapePowerShellSingleQuotes, DoublesEachOfTheFiveQuotes) {
  // Each of the five single quotes is doubled. Double quotes, non-ASCII text and the empty string
  // come back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain path", "plain path"},
      {"it's", "it''s"},
      {"''", "''''"},
      {"a\u2018b", "a\u2018\u2018b"},
      {"a\u2019b", "a\u2019\u2019b"},
      {"a\u201Ab", "a\u201A\u201Ab"},
      {"a\u201Bb", "a\u201B\u201Bb"},
      {"\u201C\u201D\"", "\u201C\u201D\""},  // double quotes are not single quotes
      {"中文路径", "中文路径"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(escape_powershell_single_quotes(text), expected) << text;
  }
}

TEST_F(Shortcut, ErrorTexts) {
  struct Case {
    const char* name;
    std::function<void(memory::Script&)> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"NoExecutablePath", [](memory::Script& s) { s.executable_path.reset(); },
       "the executable's path is unknown"},
      {"NoParentFolder", [](memory::Script& s) { s.executable_path = "/"; }, "无法定位程序目录"},
      {"PowerShellNotStarted",
       [](memory::Script& s) {
         // A failure to start the process is passed through with its own message.
         s.run_process = [](const ProcessCommand&) -> Result<ProcessOutput> {
           return make_error("No such file or directory (os error 2)");
         };
       },
       "No such file or directory (os error 2)"},
      {"NonZeroExit",
       [](memory::Script& s) {
         s.run_process = [](const ProcessCommand&) -> Result<ProcessOutput> {
           // A `\r\n` at the end counts as one line break and is removed whole; the standard
           // output `out` plays no part in the message.
           return ProcessOutput{1, "out", "New-Object : COM class not registered\r\n"};
         };
       },
       "New-Object : COM class not registered"},
      // One line break is the console line's own: only the last one of the text goes.
      {"ErrorOutputEndingInTwoLineBreaks",
       [](memory::Script& s) {
         s.run_process = [](const ProcessCommand&) -> Result<ProcessOutput> {
           return ProcessOutput{1, "", "first line\nsecond line\n\n"};
         };
       },
       "first line\nsecond line\n"},
      {"ErrorOutputEndingInALineFeed",
       [](memory::Script& s) {
         s.run_process = [](const ProcessCommand&) -> Result<ProcessOutput> {
           return ProcessOutput{1, "", "access denied\n"};
         };
       },
       "access denied"},
      {"NonZeroExitWithoutErrorOutput",
       [](memory::Script& s) {
         s.run_process = [](const ProcessCommand&) -> Result<ProcessOutput> {
           // A failing exit with empty error output gives an empty message, not a made-up one.
           return ProcessOutput{3, "", ""};
         };
       },
       ""},
      {"InvalidUtf8InErrorOutput",
       [](memory::Script& s) {
         s.run_process = [](const ProcessCommand&) -> Result<ProcessOutput> {
           // An invalid byte in the error output is replaced by the expected replacement sequence,
           // so the message stays valid UTF-8.
           return ProcessOutput{1, "", "bad \xff byte"};
         };
       },
       "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    // Each case gets its own desktop, so one case's hook or missing path cannot carry over into
    // the next.
    MemoryDesktop fresh;
    c.arrange(fresh.script());
    ApplicationHandle handle = fresh.make_app(testing::small_context());
    auto err = create_desktop_shortcut(handle);
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(err.error().display(), c.expected) << c.name;
    // No failure may send the success notification.
    EXPECT_TRUE(fresh.operations_of(Op::Notify).empty()) << c.name;
  }
}

}  // namespace
}  // namespace plumora
