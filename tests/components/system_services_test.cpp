/*
 * Checks the GTK SystemServices that make_system_services builds, and the program lookup it uses.
 * Paths come from the private home and the environment, and temp_directory reads TMPDIR at call
 * time. read_env sorts variables into unset, valid and not-Unicode. resolve_program searches the
 * given own folder and then each absolute PATH entry in order. run_process passes arguments
 * without a shell, reads both output streams and gives the child no input. start_process returns
 * without waiting for the child. Each test builds its own services object through services().
 */
#include "platform/gtk/system_services.h"

#include "platform/gtk/components_gtk.h"
#include "tests/components/test_support.h"

namespace plumora::testing {
namespace {

// The data folder name below comes from this identifier.
std::shared_ptr<SystemServices> services() {
  ApplicationContext context;
  context.config.identifier = "com.plumora.desktop";
  return gtk::make_system_services(context);
}

TEST(SystemServicesPaths, FollowTheUserFolders) {
  auto system = services();
  auto data = system->app_data_directory();
  ASSERT_TRUE(data.ok());
  // The folder is the identifier under ".local/share" in the test's private home.
  EXPECT_EQ(*data, home() / ".local/share/com.plumora.desktop");
  auto exe = system->current_executable_path();
  ASSERT_TRUE(exe.ok());
  // The running test binary, given as an absolute path.
  EXPECT_EQ(exe->filename(), "components_tests");
  EXPECT_TRUE(exe->is_absolute());
  auto tmp = fresh_dir("tmp");
  // TMPDIR is set only around the call, so the result shows it was read from the environment then.
  setenv("TMPDIR", tmp.c_str(), 1);
  auto temp = system->temp_directory();
  unsetenv("TMPDIR");
  ASSERT_TRUE(temp.ok());
  EXPECT_EQ(*temp, tmp);
}

TEST(SystemServicesEnvironment, TellsUnsetFromNotUnicode) {
  auto system = services();
  unsetenv("PLUMORA_TEST_VALUE");
  EXPECT_EQ(system->read_env("PLUMORA_TEST_VALUE").state, EnvValue::State::NotSet);
  setenv("PLUMORA_TEST_VALUE", "\xe5\xbc\x80 1", 1);
  auto value = system->read_env("PLUMORA_TEST_VALUE");
  EXPECT_EQ(value.state, EnvValue::State::Value);
  EXPECT_EQ(value.value, "\xe5\xbc\x80 1");
  setenv("PLUMORA_TEST_VALUE", "a\xff", 1);
  EXPECT_EQ(system->read_env("PLUMORA_TEST_VALUE").state, EnvValue::State::NotUnicode);
  // An empty value still counts as set.
  setenv("PLUMORA_TEST_VALUE", "", 1);
  EXPECT_EQ(system->read_env("PLUMORA_TEST_VALUE").state, EnvValue::State::Value);
  // A name holding "=" cannot be a variable, so it reads as unset.
  EXPECT_EQ(system->read_env("A=B").state, EnvValue::State::NotSet);
}

class ProgramLookup : public ::testing::Test {
 protected:
  // Three separate folders: the program's own and two PATH entries.
  void SetUp() override {
    own = fresh_dir("lookup/own");
    first = fresh_dir("lookup/first");
    second = fresh_dir("lookup/second");
  }
  std::filesystem::path own, first, second;
};

TEST_F(ProgramLookup, OwnFolderFirstThenPathInOrder) {
  make_script(own / "tool", "");
  make_script(first / "tool", "");
  make_script(second / "tool", "");
  make_script(second / "other", "");
  std::string path = first.string() + ":" + second.string();
  // The own folder wins over PATH; with an empty own folder the first PATH entry wins; names found
  // nowhere, and the empty name, give nullopt.
  EXPECT_EQ(gtk::resolve_program("tool", own, path), own / "tool");
  EXPECT_EQ(gtk::resolve_program("tool", "", path), first / "tool");
  EXPECT_EQ(gtk::resolve_program("other", own, path), second / "other");
  EXPECT_EQ(gtk::resolve_program("missing", own, path), std::nullopt);
  EXPECT_EQ(gtk::resolve_program("", own, path), std::nullopt);
}

TEST_F(ProgramLookup, SkipsWhatCannotRunAndRelativeEntries) {
  write_text(own / "plain", "not executable");
  std::filesystem::create_directories(first / "dir");
  make_script(second / "plain", "");
  make_script(second / "dir", "");
  std::string path = first.string() + ":" + second.string();
  // A file that cannot run and a directory are passed over, so the lookup goes on to the second
  // PATH entry.
  EXPECT_EQ(gtk::resolve_program("plain", own, path), second / "plain");
  EXPECT_EQ(gtk::resolve_program("dir", own, path), second / "dir");
  // The current folder never decides what a bare name runs.
  std::filesystem::current_path(first);
  make_script(first / "here", "");
  // The empty entry, "." and the relative entry are all skipped, so "here" is not found even
  // though the current folder holds it.
  EXPECT_EQ(gtk::resolve_program("here", own, ":.:lookup/first"), std::nullopt);
  // A name with a folder part is taken as it stands.
  EXPECT_EQ(gtk::resolve_program((second / "plain").string(), own, ""), second / "plain");
  // A name with a folder part comes back as given, not made absolute.
  EXPECT_EQ(gtk::resolve_program("./here", own, ""), std::filesystem::path("./here"));
}

TEST(SystemServicesProcesses, RunPassesArgumentsIntactAndCapturesBothStreams) {
  auto system = services();
  std::vector<std::string> args = {"%s\n",   "two words", "\"quoted\"", "it's",  "$HOME",
                                   "a\\b c", "*",         "",           "x;y|z", "\xe4\xbd\xa0"};
  // printf reuses "%s\n" for each remaining argument, so the expected output is every argument
  // after the first plus a newline; quotes, "$", "*", ";" and the empty string arrive as written.
  auto printed = system->run_process({"printf", args, CREATE_NO_WINDOW});
  ASSERT_TRUE(printed.ok()) << printed.error().display();
  EXPECT_EQ(printed->exit_code, 0);
  std::string expected;
  for (size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
  EXPECT_EQ(printed->stdout_bytes, expected);

  // Exit status 3 comes back as the exit code, with each stream captured separately.
  auto failed = system->run_process({"sh", {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(failed->stdout_bytes, "out\n");
  EXPECT_EQ(failed->stderr_bytes, "err\n");
}

TEST(SystemServicesProcesses, RunGivesNoInputAndSurvivesLargeOutput) {
  auto system = services();
  // With an inherited terminal or pipe, cat would wait for input forever.
  auto cat = system->run_process({"cat", {}});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->exit_code, 0);
  EXPECT_EQ(cat->stdout_bytes, "");
  // More than a pipe holds, on both streams at once.
  auto big =
      system->run_process({"sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->stdout_bytes.size(), 300000u);
  EXPECT_EQ(big->stderr_bytes.size(), 200000u);
}

TEST(SystemServicesProcesses, MissingProgramIsTheSystemsError) {
  auto system = services();
  auto run = system->run_process({"plumora-no-such-program", {}});
  ASSERT_FALSE(run.ok());
  // The error reads as the system's message with errno 2.
  EXPECT_EQ(run.error().display(), "No such file or directory (os error 2)");
  auto start = system->start_process({"plumora-no-such-program", {}});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().display(), "No such file or directory (os error 2)");
}

TEST(SystemServicesProcesses, StartDoesNotWaitForTheChild) {
  auto system = services();
  auto dir = fresh_dir("start");
  Fifo go(dir / "go");
  Fifo done(dir / "done");
  // The child blocks until the test writes to "go": start must have returned before that.
  auto started = system->start_process({"sh",
                                        {"-c", "read line < \"$1\"; echo \"got $line\" > \"$2\"",
                                         "sh", go.path().string(), done.path().string()}});
  ASSERT_TRUE(started) << started.error().display();
  // Opening "go" for writing lets the child's read finish; the child cannot get there before start
  // has returned.
  go.write("it\n");
  // Blocks until the child writes "done", which shows it ran after the write above.
  EXPECT_EQ(done.read_all(), "got it\n");
}

}  // namespace
}  // namespace plumora::testing
