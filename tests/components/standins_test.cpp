/*
 * Runs the CMD and POWERSHELL programs on scripts built from the updater's batch template and the
 * shell's shortcut template, and checks what they leave on disk. update_script fills the batch
 * template with paths whose "%" signs batch_path_text has doubled, then swaps in a given first
 * line and a one-count ping. shortcut_script fills the shortcut template with paths whose
 * apostrophes double_quotes has doubled. Each fixture's SetUp makes folders with awkward names, so
 * spaces, "%" and quote marks all pass through the escaping. Accepted scripts must do their whole
 * job, and altered scripts or argument lists must be refused with an error, leaving the files in
 * place.
 */
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include "shell/shortcut.h"
#include "tests/components/test_support.h"
#include "updater/portable.h"

namespace plumora::testing {
namespace {

const std::string CMD = PLUMORA_STANDIN_DIR "/cmd";
const std::string POWERSHELL = PLUMORA_STANDIN_DIR "/powershell";

// Doubles every "%" so the batch file reads it as a literal sign, e.g. "update dir 100% it's"
// becomes "update dir 100%% it's"; other characters pass unchanged.
std::string batch_path_text(const std::filesystem::path& path) {
  std::string out;
  for (char c : path.string()) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The batch file as the portable update writes it: its own template, paths with "%" doubled,
// line 1 as given and the wait shortened to none.
std::string update_script(const std::string& first_line, const std::filesystem::path& new_exe,
                          const std::filesystem::path& current) {
  // Scans the template one character at a time; 5 is the length of both "{new}" and "{cur}", and
  // every other character is copied as it is.
  std::string script;
  std::string_view rest = UPDATE_SCRIPT_TEMPLATE;
  while (!rest.empty()) {
    if (rest.starts_with("{new}")) {
      script += batch_path_text(new_exe), rest.remove_prefix(5);
    } else if (rest.starts_with("{cur}")) {
      script += batch_path_text(current), rest.remove_prefix(5);
    } else {
      script += rest.front(), rest.remove_prefix(1);
    }
  }
  // The two edits below assume the template opens with these two lines; if it stops doing so, this
  // check fails first.
  EXPECT_TRUE(script.starts_with("@echo off & chcp 65001 >nul\r\nping -n 2 127.0.0.1 >nul\r\n"));
  script.replace(0, script.find("\r\n"), first_line);
  size_t ping = script.find("ping -n 2 ");
  // The 10 characters of "ping -n 2 " become "ping -n 1 ": one echo request, so the script does
  // not pause between pings.
  script.replace(ping, 10, "ping -n 1 ");
  return script;
}

// Each test gets a folder holding the current program, the new program and a fifo; both programs
// report through the fifo what ran.
class CmdStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds a space, "%" and an apostrophe, so every path in the script needs its
    // escaping.
    dir = fresh_dir("update dir 100% it's");
    // emplace on the optional replaces any earlier Fifo, which lets a test call SetUp again for a
    // fresh one.
    fifo.emplace(dir / "started.fifo");
    current = dir / "plumora-desktop";
    fresh = dir / "plumora_update_new.exe";
    batch = dir / "plumora_update.cmd";
    // Started programs let go of cmd's output pipes at once, or the capture would wait for them.
    // A reader that never comes (a failed test) lets the writer give up after a while.
    std::string to_fifo = " | timeout 30 tee \"" + fifo->path().string() + "\" >/dev/null\n";
    // The current program reports "old"; output is redirected first so cmd's pipes are let go, as
    // the comment above explains.
    make_script(current, "exec >/dev/null 2>&1\necho old" + to_fifo);
    // Written as the updater writes it: not executable.
    write_text(fresh, "#!/bin/sh\nexec >/dev/null 2>&1\necho \"new $#\"" + to_fifo);
    std::filesystem::permissions(
        fresh, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::filesystem::path dir, current, fresh, batch;
  std::optional<Fifo> fifo;
};

TEST_F(CmdStandin, RunsTheUpdateBatchFileEndToEnd) {
  for (std::string first_line : {"@echo off", "@echo off & chcp 65001 >nul"}) {
    // Called again per round because the previous round moved fresh onto current and used up the
    // fifo.
    SetUp();
    write_text(batch, update_script(first_line, fresh, current));
    auto run = run_to_end({CMD, "/C", batch.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The new program now stands under the old name, runnable, and was started from there;
    // it writes to its pipe only now that cmd has ended, so start did not wait for it.
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // The file under the old name now holds the new program's text.
    EXPECT_NE(read_text(current).find("new $#"), std::string::npos);
    EXPECT_EQ(fifo->read_all(), "new 0\n");
    EXPECT_FALSE(std::filesystem::exists(batch)) << "the batch file deletes itself";
  }
}

TEST_F(CmdStandin, FailedMoveStartsTheOldProgramAndStillDeletesItself) {
  // With no new program to move, the move step fails and the script's fallback starts the old
  // program.
  std::filesystem::remove(fresh);
  write_text(batch, update_script("@echo off", fresh, current));
  auto run = run_to_end({CMD, "/C", batch.string()});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("move"), std::string::npos);
  EXPECT_EQ(fifo->read_all(), "old\n");
  EXPECT_FALSE(std::filesystem::exists(batch));
}

// Each refused script differs from an accepted one in a single way: an unknown command, an added
// del, set or start line, a byte-order mark, upper case, a wrong ping count or host, doubled
// spacing, an extra argument, or another start title.
TEST_F(CmdStandin, RefusesWhatItDoesNotKnowBeforeDoingAnything) {
  std::string good = update_script("@echo off", fresh, current);
  std::vector<std::string> refused = {
      "echo hello\r\n" + good,        good + "del \"" + fresh.string() + "\"\r\n",
      good + "set X=1\r\n",           good + "start \"\" \"%PATH%\"\r\n",
      "\xEF\xBB\xBF" + good,          "@ECHO OFF\r\n",
      "ping -n x 127.0.0.1 >nul\r\n", "ping -n 2 8.8.8.8 >nul\r\n",
      "move /y \"a\"  \"b\"\r\n",     "move /y \"a\" \"b\" extra\r\n",
      "start \"title\" \"a\"\r\n",    "del \"%~f0\" \"x\"\r\n",
  };
  for (const auto& script : refused) {
    write_text(batch, script);
    auto run = run_to_end({CMD, "/C", batch.string()});
    EXPECT_NE(run.exit_code, 0) << script;
    EXPECT_NE(run.err.find("not supported"), std::string::npos) << script;
    // Scripts that begin with the whole accepted script still leave both files, so the script is
    // checked in full before any line runs.
    EXPECT_TRUE(std::filesystem::exists(fresh)) << script;
    EXPECT_TRUE(std::filesystem::exists(batch)) << script;
  }
  // Argument lists that are refused: no script at all, a script without /C, /K in place of /C, and
  // a script that does not exist.
  for (auto args : std::vector<std::vector<std::string>>{{CMD},
                                                         {CMD, batch.string()},
                                                         {CMD, "/K", batch.string()},
                                                         {CMD, "/C", "/nonexistent"}}) {
    auto run = run_to_end(args);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err, "");
  }
}

// The shortcut script from the shell's own template, with its paths already escaped.
std::string shortcut_script(const std::string& exe, const std::string& dir) {
  // Fills the template's "{}" slots in order with the program, its folder and the program again.
  std::string script(SHORTCUT_SCRIPT_TEMPLATE);
  for (const std::string* value : {&exe, &dir, &exe}) {
    size_t at = script.find("{}");
    script.replace(at, 2, *value);
  }
  return script;
}

// Doubles each apostrophe, e.g. "O'Brien" becomes "O''Brien"; the three-byte quote mark sequence
// is copied twice in the same way, and i skips its last two bytes.
std::string double_quotes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'') out += '\'';
    if (text.compare(i, 3, "\xE2\x80\x99") == 0) {
      out += text.substr(i + 1, 2) + "\xE2\x80\x99";
      i += 2;
    }
  }
  return out;
}

// The exact argument list an accepted call uses; the refused cases change one part of it.
std::vector<std::string> powershell(const std::string& script) {
  return {POWERSHELL, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
          "-Command", script};
}

// Each test starts without a shortcut and with a program whose path has a space and both kinds of
// quote mark.
class PowershellStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(shortcut);
    dir = fresh_dir("O'Brien\xE2\x80\x99s apps");
    exe = dir / "plumora desktop";
    make_script(exe, "");
  }
  // The shortcut is expected in the private home's Desktop folder, and the program must create it
  // there.
  std::filesystem::path shortcut = home() / "Desktop/PlumoraOrvane.desktop";
  std::filesystem::path dir, exe;
};

TEST_F(PowershellStandin, CreatesTheDesktopShortcutAndReplacesAnOldOne) {
  write_text(shortcut, "old");
  auto run = run_to_end(
      powershell(shortcut_script(double_quotes(exe.string()), double_quotes(dir.string()))));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // On success the program prints the full path of the shortcut it wrote.
  EXPECT_EQ(run.out, shortcut.string() + "\n");
  // desktop-file-validate prints nothing and exits with 0 when the file is valid.
  auto check = run_to_end({"desktop-file-validate", shortcut.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_EQ(check.out, "");

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(shortcut.c_str());
  ASSERT_NE(info, nullptr);
  gint argc = 0;
  gchar** argv = nullptr;
  // Splitting the command line gives exactly one argument equal to exe, so the space in the name
  // was quoted.
  ASSERT_TRUE(
      g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr));
  EXPECT_EQ(argc, 1);
  EXPECT_EQ(std::string(argv[0]), exe.string());
  g_strfreev(argv);
  gchar* path = g_desktop_app_info_get_string(info, "Path");
  EXPECT_EQ(std::string(path ? path : ""), dir.string());
  g_free(path);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "PlumoraOrvane");
  // The program's own icon is its theme icon; the class is its windows'.
  gchar* icon = g_desktop_app_info_get_string(info, "Icon");
  EXPECT_EQ(std::string(icon ? icon : ""), "com.plumora.desktop");
  g_free(icon);
  const char* wm_class = g_desktop_app_info_get_startup_wm_class(info);
  EXPECT_EQ(std::string(wm_class ? wm_class : ""), "com.plumora.desktop");
  g_object_unref(info);
  struct stat st;
  // The shortcut must be executable by its owner.
  ASSERT_EQ(stat(shortcut.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(PowershellStandin, RefusesOtherScriptsAndArguments) {
  std::string e = double_quotes(exe.string()), d = double_quotes(dir.string());
  std::string good = shortcut_script(e, d);
  // Every entry must fail with a message and create no shortcut; args.back() names the failing
  // case in the report.
  std::vector<std::vector<std::string>> refused = {
      powershell(good + "; Remove-Item x"),
      powershell("Write-Output hi"),
      // An apostrophe that was not doubled ends the text early.
      powershell(shortcut_script(exe.string(), d)),
      powershell(shortcut_script("relative/path", d)),
      powershell(shortcut_script(e, d).replace(good.find(",0'"), 3, ",1'")),
      powershell(std::string(good).replace(good.find("PlumoraOrvane.lnk"), 17, "../evil.lnk")),
      {POWERSHELL, "-Command", good},
      {POWERSHELL, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"},
      {POWERSHELL, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Unrestricted", "-Command",
       good},
  };
  for (const auto& args : refused) {
    auto run = run_to_end(args);
    EXPECT_NE(run.exit_code, 0) << args.back();
    EXPECT_NE(run.err, "") << args.back();
    EXPECT_FALSE(std::filesystem::exists(shortcut)) << args.back();
  }
}

TEST_F(PowershellStandin, NoDesktopFolderIsAFailure) {
  auto saved = home() / "Desktop.saved";
  // Moves Desktop away for the run and back before any check, so the following tests find it
  // again.
  std::filesystem::rename(home() / "Desktop", saved);
  auto run = run_to_end(
      powershell(shortcut_script(double_quotes(exe.string()), double_quotes(dir.string()))));
  std::filesystem::rename(saved, home() / "Desktop");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("desktop folder"), std::string::npos);
}

}  // namespace
}  // namespace plumora::testing
