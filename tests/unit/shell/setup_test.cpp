/*
 * Drives the program's setup step against MemoryDesktop, an in-memory desktop that records each
 * operation the program asks of the platform and lets a test script folders, failures, the monitor
 * and timing. The SetupRun fixture points the temporary and app-data folders at scratch
 * directories and stubs the shortcut process as succeeding, and start() launches the program and
 * waits for setup. Tests then check the recorded operations, window specs, files written and
 * stdout/stderr text. desktop.advance moves the desktop's clock, so the watchdog and the delayed
 * update check fire at exact moments. The parameterized SetupFailures table pins which failures
 * end the program and which only log and go on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "config/settings.h"
#include "shell/session_mirror.h"
#include "shell/setup.h"
#include "shell_test_support.h"

namespace plumora {
namespace {

using memory::MemoryDesktop;
using memory::Operation;
using testing::kinds_of;
using testing::operations_on;
using testing::RunningProgram;
using testing::ScratchDir;

// Opens in binary mode so the comparison is byte for byte, with no newline translation.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ignores the command, so every process call in a run using it reports exit code 0 and prints a
// shortcut path.
Result<ProcessOutput> powershell_succeeds(const ProcessCommand&) {
  return ProcessOutput{0, "/home/u/Desktop/PlumoraOrvane.lnk\n", ""};
}

// Members are built in declaration order: desktop before program, which takes a reference to it,
// and data before data_dir, which is built from data.path.
struct SetupRun : ::testing::Test {
  MemoryDesktop desktop;
  ScratchDir temp;
  ScratchDir data;
  std::filesystem::path data_dir = data.path / "com.plumora.desktop";
  RunningProgram program{desktop};

  // Runs before each test body, so a test can override any of these defaults (or reset them)
  // before it calls start().
  void SetUp() override {
    desktop.script().temp_dir = temp.path;
    desktop.script().app_data_dir = data_dir;
    desktop.script().run_process = powershell_succeeds;
  }
  // Returns whether setup finished; tests that expect a fatal setup failure call program.start()
  // and wait_for_setup() themselves instead.
  bool start() {
    program.start();
    return desktop.wait_for_setup();
  }
  // The addresses "main" was sent to since the operations were last cleared, in order.
  std::vector<std::string> main_navigations() {
    std::vector<std::string> out;
    // Navigate operations carry the window label as target and the address as detail.
    for (const auto& op : desktop.operations_of(Op::Navigate)) {
      if (op.target == "main") out.push_back(op.detail);
    }
    return out;
  }
};

TEST_F(SetupRun, RunsItsStepsInOrder) {
  ASSERT_TRUE(start());
  // Only these kinds are kept, so window shows, navigations and similar operations may interleave
  // without breaking the pinned order.
  const std::vector<Op> interesting = {Op::RegisterScheme, Op::Listen, Op::Build,     Op::Move,
                                       Op::RemoveMenu,     Op::Tray,   Op::Autostart, Op::Process,
                                       Op::Notify,         Op::Stdout};
  std::vector<Operation> steps;
  for (const auto& op : desktop.operations()) {
    if (std::find(interesting.begin(), interesting.end(), op.kind) != interesting.end()) {
      steps.push_back(op);
      // The shortcut's command line has tests of its own.
      if (op.kind == Op::Process) steps.back().detail.clear();
    }
  }
  // Each entry is kind, target, detail. The Move to 710,348 is what centring the 500×384 splash
  // gives on a 1920×1080 area: (1920−500)/2 = 710 and (1080−384)/2 = 348. The autostart line is
  // printed before the shortcut process runs.
  const std::vector<Operation> expected = {
      {Op::RegisterScheme, "", "plumora"},
      {Op::Listen, "deep-link://new-url", ""},
      {Op::Build, "splash", "http://app.localhost/"},
      {Op::Move, "splash", "710,348"},
      {Op::Build, "main", std::string(START_URL)},
      {Op::RemoveMenu, "", ""},
      {Op::Tray, "main-tray", "PlumoraOrvane"},
      {Op::Autostart, "", "enable"},
      {Op::Stdout, "", "[setup] 开机启动已默认开启\n"},
      {Op::Process, "powershell", ""},
      {Op::Notify, "快捷方式已创建", "已在桌面创建 PlumoraOrvane 快捷方式。"},
      {Op::Stdout, "", "[setup] 桌面快捷方式已创建\n"},
  };
  EXPECT_EQ(steps, expected);
  // Setup sets the error page address from the splash's address, and the in-memory desktop serves
  // it at MEMORY_ERROR_PAGE_URL.
  EXPECT_EQ(ERROR_PAGE_URL.get(), std::optional<std::string_view>(testing::MEMORY_ERROR_PAGE_URL));
  // The version written here matches the version at the end of the main window's user agent.
  EXPECT_EQ(read_file(temp.path / "plumora-running-version.txt"), "0.2.15");
  EXPECT_EQ(read_file(data_dir / "first-run-done"), "1");
  EXPECT_EQ(desktop.stderr_text(), "");
}

// What another user may have put under the running-version file's name in the shared temporary
// folder: the victim's file behind it keeps its content, and the name ends up as a file of the
// program's own (here, running as root, where a sticky folder would not stop the rename).
TEST(RunningVersionFile, IsNeverWrittenThroughAPlantedEntry) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& entry, const std::filesystem::path& victim)>
        plant;
  };
  // Each case prepares the entry differently; the expected outcome is the same for all three.
  const Case cases[] = {
      {"symlink to the victim's file",
       [](const auto& entry, const auto& victim) {
         std::filesystem::create_symlink(victim, entry);
       }},
      {"another user's file, a hard link of the victim's",
       [](const auto& entry, const auto& victim) {
         std::filesystem::create_hard_link(victim, entry);
         // Only root can hand the link to uid and gid 65534. When not root the entry stays the
         // runner's own but still has a link count of 2, which the later st_nlink check rejects as
         // well.
         if (::geteuid() == 0) ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
       }},
      {"a stale file of the program's own", [](const auto&, const auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir temp;
    ScratchDir home;
    const auto entry = temp.path / "plumora-running-version.txt";
    const auto victim = home.path / ".bashrc";
    ASSERT_TRUE(write_whole_file(victim, "export PATH\n"));
    c.plant(entry, victim);
    // Only the stale-file case gets here without an entry, so it gets an older version for the
    // program to replace.
    if (!path_exists(entry)) ASSERT_TRUE(write_whole_file(entry, "0.2.14"));

    MemoryDesktop desktop;
    desktop.script().temp_dir = temp.path;
    RunningProgram program(desktop);
    program.start();
    ASSERT_TRUE(desktop.wait_for_setup());

    // An unchanged victim shows the write did not go through the symlink or the hard link.
    EXPECT_EQ(read_file(victim), "export PATH\n");
    // symlink_status does not follow links, so this fails if the entry is still the planted
    // symlink.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(entry)));
    EXPECT_EQ(read_file(entry), "0.2.15");
    struct stat info {};
    ASSERT_EQ(::lstat(entry.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // A link count of 1 shows the entry is a new file and not the victim's inode under a second
    // name.
    EXPECT_EQ(info.st_nlink, 1u);
    // Nothing of the write is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(desktop.stderr_text(), "");
  }
}

TEST_F(SetupRun, BuildsSplashAndMainWithTheirAttributes) {
  ASSERT_TRUE(start());
  const WindowSpec splash = desktop.window("splash")->spec;
  EXPECT_EQ(splash.title, "PlumoraOrvane");
  // The splash loads a bundled page by name, while main is given a parsed web address.
  ASSERT_TRUE(std::holds_alternative<AppPage>(splash.page));
  EXPECT_EQ(std::get<AppPage>(splash.page).name, "index.html");
  EXPECT_EQ(splash.inner_size.width, 500);
  EXPECT_EQ(splash.inner_size.height, 384);
  EXPECT_FALSE(splash.resizable || splash.minimizable || splash.maximizable);
  EXPECT_TRUE(splash.transparent);
  EXPECT_FALSE(splash.decorations);
  EXPECT_FALSE(splash.shadow);
  EXPECT_TRUE(splash.always_on_top);
  EXPECT_TRUE(splash.visible && splash.focused);
  // The splash gets no custom user agent, injected script or navigation and page-load hooks; all
  // of those belong to main.
  EXPECT_FALSE(splash.user_agent || splash.initialization_script || splash.on_navigation ||
               splash.on_page_load);
  EXPECT_FALSE(splash.service_pages);

  const WindowSpec main = desktop.window("main")->spec;
  EXPECT_EQ(main.title, "PlumoraOrvane");
  ASSERT_TRUE(std::holds_alternative<ParsedUrl>(main.page));
  EXPECT_EQ(std::get<ParsedUrl>(main.page).text, START_URL);
  EXPECT_EQ(main.inner_size.width, 1280);
  EXPECT_EQ(main.inner_size.height, 800);
  ASSERT_TRUE(main.min_inner_size);
  EXPECT_EQ(main.min_inner_size->width, 960);
  EXPECT_EQ(main.min_inner_size->height, 640);
  // The spec builds main hidden; the visibility check below comes from the window-state step that
  // runs after the build.
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.resizable && main.minimizable && main.maximizable && main.decorations);
  EXPECT_FALSE(main.transparent || main.always_on_top);
  EXPECT_EQ(main.user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/130.0.0.0 Safari/537.36 Plumora-Desktop/0.2.15");
  EXPECT_EQ(main.initialization_script, std::string(SESSION_MIRROR_SCRIPT));
  EXPECT_TRUE(main.on_navigation && main.on_page_load);
  // Its failed loads show the failure page, which retries by itself.
  EXPECT_TRUE(main.service_pages);
  // The window-state component showed it at once: first start, nothing saved.
  EXPECT_TRUE(desktop.window("main")->visible);
}

// The browser behaviour and the permission prompts go to "main" alone, and the prompts to the
// service's own pages there, not to the local error page or to another site.
TEST_F(SetupRun, OnlyMainShowsTheServiceAndOnlyServicePagesMayAsk) {
  ASSERT_TRUE(start());
  EXPECT_FALSE(desktop.window("splash")->spec.service_pages);
  // The rule is a callable that converts to bool; an unset rule (as on the splash) is false.
  const ServicePageRule rule = desktop.window("main")->spec.service_pages;
  ASSERT_TRUE(rule);
  const std::string error_page = std::string(*ERROR_PAGE_URL.get());
  const struct {
    std::string address;
    bool service;
  } cases[] = {
      {std::string(START_URL), true},
      {"https://live." + std::string(SERVICE_DOMAINS[1]) + "/class/7", true},
      {"https://" + std::string(SERVICE_DOMAINS[0]) + ".example.com/", false},
      {"https://www.example.com/plumora", false},
      {error_page, false},
  };
  for (const auto& c : cases) {
    auto url = parse_url_text(c.address);
    // Every address, the error page included, must parse, so a false result comes from the rule
    // and not from a parse failure.
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(rule(*url), c.service) << c.address;
  }
}

TEST_F(SetupRun, FirstLoadIsWatchedByTheSetupStepsWatchdog) {
  // With no updater settings beside this path the update check fails, so only the watchdog
  // navigates main.
  desktop.script().executable_path = "/nonexistent/plumora/plumora-desktop";
  ASSERT_TRUE(start());
  desktop.settle();
  // The first page passed the navigation rule and kept the setup step's watchdog: it and the
  // start-up update thread wait.
  EXPECT_EQ(desktop.window("main")->url, START_URL);
  // The two sleepers are the watchdog and the thread that waits to run the start-up update check.
  EXPECT_EQ(desktop.sleeping_threads(), 2u);
  desktop.clear_operations();
  const std::string start_url(START_URL);
  // Without a finished load, each period reloads the start page. The third period gives up and
  // shows the error page: two retries, then failure.
  desktop.advance(WATCHDOG_PERIOD);
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{start_url}));
  desktop.advance(WATCHDOG_PERIOD);
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{start_url, start_url}));
  desktop.advance(WATCHDOG_PERIOD);
  EXPECT_EQ(main_navigations(),
            (std::vector<std::string>{start_url, start_url, testing::MEMORY_ERROR_PAGE_URL}));
}

// On a busy machine the engine asks for the start page seconds after the setup step started
// its watchdog: the page still gets its whole 15 s from that request, and the one watchdog
// keeps the 15 s rhythm from there.
TEST_F(SetupRun, FirstDeadlineCountsFromMainsFirstRequestOfTheStartPage) {
  using std::chrono::seconds;
  desktop.script().executable_path = "/nonexistent/plumora/plumora-desktop";
  // The engine first asks for main's start page 4 s after setup starts the watchdog.
  desktop.script().first_page_delays["main"] = seconds(4);
  ASSERT_TRUE(start());
  desktop.settle();
  desktop.clear_operations();
  const std::string start_url(START_URL);
  const std::string error_url(testing::MEMORY_ERROR_PAGE_URL);
  std::vector<std::pair<int, std::string>> timeline;
  // Records the second, counted from after settling, at which each navigation of main happened.
  for (int second = 1; second <= 60; ++second) {
    desktop.clear_operations();
    desktop.advance(seconds(1));
    for (const auto& url : main_navigations()) timeline.emplace_back(second, url);
  }
  // Request at second 4, plus the 15 s period, gives the first reload at 19, then 34 (19+15), then
  // the error page at 49 (34+15).
  EXPECT_EQ(timeline, (std::vector<std::pair<int, std::string>>{
                          {19, start_url}, {34, start_url}, {49, error_url}}));
}

// Had the engine not asked for the start page within the period, the watchdog does not wait
// for it: its reload asks.
TEST_F(SetupRun, AStartPageNeverAskedForIsReloadedAfterThePeriod) {
  using std::chrono::seconds;
  desktop.script().executable_path = "/nonexistent/plumora/plumora-desktop";
  // 100 s is far beyond one period, so the start page is never asked for before the watchdog
  // fires.
  desktop.script().first_page_delays["main"] = seconds(100);
  ASSERT_TRUE(start());
  desktop.settle();
  desktop.clear_operations();
  desktop.advance(WATCHDOG_PERIOD);
  // Exactly one navigation: the watchdog's reload of the start page, made without waiting for the
  // engine's first request.
  ASSERT_EQ(desktop.operations_of(Op::Navigate).size(), 1u);
  EXPECT_EQ(desktop.operations_of(Op::Navigate)[0].detail, START_URL);
}

TEST_F(SetupRun, SavedHiddenStateKeepsMainHidden) {
  // Saved window state marks main as hidden, so the window-state step does not show it at start.
  desktop.script().saved_hidden = {"main"};
  ASSERT_TRUE(start());
  EXPECT_FALSE(desktop.window("main")->visible);
  // A finished page load shows main even though the saved state said hidden, and the splash is
  // hidden at the same moment.
  desktop.page_load("main", PageLoadKind::Finished);
  EXPECT_TRUE(desktop.window("main")->visible);
  EXPECT_FALSE(desktop.window("splash")->visible);
}

// One row per line of the setup step's failure table.
struct FailureRow {
  const char* name;
  // Changes the script before start; scratch is the fixture's temporary folder, for rows that need
  // a path under it.
  std::function<void(memory::Script&, const std::filesystem::path& scratch)> arrange;
  std::optional<std::string> fatal_text;  // after the desktop's prefix; nothing: setup goes on
  // Expected presence of each window after setup, showing how far the steps got before a fatal
  // failure.
  bool splash_built;
  bool main_built;
};

// Combines the SetupRun fixture with one FailureRow per instantiated test.
class SetupFailures : public SetupRun, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(SetupFailures, EndOrGoOnAsTheTableSays) {
  const FailureRow& row = GetParam();
  row.arrange(desktop.script(), temp.path);
  program.start();
  // Not asserted, because a fatal row ends setup early.
  desktop.wait_for_setup();
  if (row.fatal_text) {
    // A fatal setup failure ends the program with exit code 1.
    EXPECT_EQ(program.wait_for_end(), 1);
    EXPECT_EQ(desktop.fatal_message(),
              "Failed to setup app: error encountered during setup hook: " + *row.fatal_text);
    // The steps after the failing one did not run.
    EXPECT_FALSE(desktop.tray_spec().has_value());
    EXPECT_FALSE(path_exists(data_dir / "first-run-done"));
  } else {
    EXPECT_FALSE(desktop.fatal_message().has_value());
    EXPECT_TRUE(desktop.tray_spec().has_value());
    EXPECT_TRUE(path_exists(data_dir / "first-run-done"));
  }
  EXPECT_EQ(desktop.window("splash").has_value(), row.splash_built);
  EXPECT_EQ(desktop.window("main").has_value(), row.main_built);
}

// Of these ten rows only four are fatal: splash build (neither window), splash address (splash
// only), main build (splash only) and tray (both windows). The rest log and let setup finish. The
// last argument uses each row's name as the test's name.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupFailures,
    ::testing::Values(
        FailureRow{"TempFolderNotWritable",
                   [](memory::Script& s, const std::filesystem::path& scratch) {
                     // A folder that does not exist under the scratch folder, so writing the
                     // running-version file there fails.
                     s.temp_dir = scratch / "missing" / "folder";
                   },
                   std::nullopt, true, true},
        FailureRow{"NoTempFolder", [](memory::Script& s, auto&) { s.temp_dir.reset(); },
                   std::nullopt, true, true},
        FailureRow{"SchemeRegistration",
                   [](memory::Script& s, auto&) { s.register_scheme_error = "read-only home"; },
                   std::nullopt, true, true},
        FailureRow{"SplashBuild",
                   [](memory::Script& s, auto&) { s.build_failures["splash"] = "no display"; },
                   "no display", false, false},
        FailureRow{"NoMonitor", [](memory::Script& s, auto&) { s.monitor.reset(); }, std::nullopt,
                   true, true},
        FailureRow{"MonitorLookup", [](memory::Script& s, auto&) { s.monitor_error = "gone"; },
                   std::nullopt, true, true},
        FailureRow{"SplashAddress",
                   [](memory::Script& s, auto&) { s.url_failures["splash"] = "no address"; },
                   "no address", true, false},
        FailureRow{"MainBuild",
                   [](memory::Script& s, auto&) { s.build_failures["main"] = "web view failed"; },
                   "web view failed", true, false},
        FailureRow{"MenuRemoval",
                   [](memory::Script& s, auto&) { s.remove_menu_error = "window refused"; },
                   std::nullopt, true, true},
        FailureRow{"Tray", [](memory::Script& s, auto&) { s.tray_error = "no tray host"; },
                   "no tray host", true, true}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

TEST_F(SetupRun, AFailedSchemeRegistrationIsOneLineAndTheStartGoesOn) {
  // The error text must appear in the setup log line unchanged.
  desktop.script().register_scheme_error = "mimeapps.list: Read-only file system";
  ASSERT_TRUE(start());
  EXPECT_NE(desktop.stderr_text().find("[setup] URL 协议注册失败: mimeapps.list: Read-only file "
                                       "system\n"),
            std::string::npos)
      << desktop.stderr_text();
  // The registration is tried once, with no retry after the failure.
  EXPECT_EQ(desktop.operations_of(Op::RegisterScheme).size(), 1u);
  EXPECT_TRUE(desktop.window("splash")->visible);
  EXPECT_TRUE(desktop.tray_spec().has_value());
}

TEST_F(SetupRun, CentringFailureLeavesSplashWhereTheSystemPutIt) {
  desktop.script().monitor.reset();
  ASSERT_TRUE(start());
  // With no monitor there is no Move at all, and the splash is still shown.
  EXPECT_TRUE(desktop.operations_of(Op::Move).empty());
  EXPECT_TRUE(desktop.window("splash")->visible);
}

// The first run writes the marker into data_dir; the second run, given the same folders, must find
// it.
TEST_F(SetupRun, SecondStartDoesNoFirstRunWork) {
  ASSERT_TRUE(start());
  program.finish();

  MemoryDesktop again;
  again.script().temp_dir = temp.path;
  again.script().app_data_dir = data_dir;
  again.script().run_process = powershell_succeeds;
  RunningProgram second(again);
  second.start();
  ASSERT_TRUE(again.wait_for_setup());
  EXPECT_TRUE(again.operations_of(Op::Autostart).empty());
  EXPECT_TRUE(again.processes().empty());
  // No autostart confirmation or shortcut line, since the first-run work is skipped entirely.
  EXPECT_EQ(again.stdout_text(), "");
}

TEST_F(SetupRun, FailedFirstRunStillWritesTheMarker) {
  desktop.script().autostart_switch_error = "access denied";
  // A non-zero exit code makes the shortcut step fail, and its stderr text becomes the logged
  // reason.
  desktop.script().run_process = [](const ProcessCommand&) -> Result<ProcessOutput> {
    return ProcessOutput{1, "", "COM object missing"};
  };
  ASSERT_TRUE(start());
  EXPECT_EQ(desktop.stderr_text(),
            "[setup] 开机启动开启失败: access denied\n"
            "[setup] 桌面快捷方式创建失败: COM object missing\n");
  EXPECT_EQ(desktop.stdout_text(), "");
  // Both first-run jobs failed, yet the marker is still written, so they are not retried on the
  // next start.
  EXPECT_EQ(read_file(data_dir / "first-run-done"), "1");
  // No shortcut notification is sent when the shortcut process fails.
  EXPECT_TRUE(desktop.operations_of(Op::Notify).empty());
}

TEST_F(SetupRun, FirstRunSetsTheTrayMarkToTheAutostartStateReadBack) {
  struct Case {
    const char* name;
    std::optional<std::string> switch_error;
    std::optional<std::string> read_error;
    bool checked;
  };
  const Case cases[] = {
      {"switched on", std::nullopt, std::nullopt, true},
      {"switch refused", "access denied", std::nullopt, false},
      {"state unreadable", std::nullopt, "registry gone", false},
  };
  // Each case gets its own data folder, so every run is a first run, while the temporary folder is
  // shared.
  for (const auto& c : cases) {
    MemoryDesktop run;
    ScratchDir home;
    run.script().temp_dir = temp.path;
    run.script().app_data_dir = home.path / "com.plumora.desktop";
    run.script().run_process = powershell_succeeds;
    run.script().autostart_switch_error = c.switch_error;
    run.script().autostart_read_error = c.read_error;
    RunningProgram running(run);
    running.start();
    ASSERT_TRUE(run.wait_for_setup()) << c.name;
    auto entries = run.tray_spec()->menu.entries;
    // The autostart entry is the third in the tray menu; its check mark comes from reading the
    // autostart state back.
    ASSERT_EQ(entries.at(2).id, "tray-autostart");
    // Checked only when the switch succeeded and the read-back worked; any failure leaves it
    // unchecked.
    EXPECT_EQ(entries.at(2).check->is_checked(), c.checked) << c.name;
  }
}

TEST_F(SetupRun, ExistingMarkerOfAnyKindSkipsFirstRunWork) {
  // A directory under the marker's name is enough: only the name is checked, not its content or
  // type.
  std::filesystem::create_directories(data_dir / "first-run-done");
  ASSERT_TRUE(start());
  EXPECT_TRUE(desktop.operations_of(Op::Autostart).empty());
  EXPECT_TRUE(desktop.processes().empty());
}

TEST_F(SetupRun, UnknownDataFolderSkipsFirstRunWorkSilently) {
  // With no known data folder there is nowhere to look for the marker, and the first-run work is
  // skipped without any log line.
  desktop.script().app_data_dir.reset();
  ASSERT_TRUE(start());
  EXPECT_TRUE(desktop.operations_of(Op::Autostart).empty());
  EXPECT_TRUE(desktop.processes().empty());
  EXPECT_EQ(desktop.stdout_text(), "");
  EXPECT_EQ(desktop.stderr_text(), "");
}

TEST_F(SetupRun, UnwritableMarkerRepeatsFirstRunWorkNextTime) {
  // A file where the data folder should be: the folder and the marker cannot be made.
  ASSERT_TRUE(write_whole_file(data.path / "blocker", "x"));
  // The data folder would have to be created under a regular file, which fails.
  desktop.script().app_data_dir = data.path / "blocker" / "com.plumora.desktop";
  ASSERT_TRUE(start());
  // The first-run work still ran once, and the failed marker write was not fatal.
  EXPECT_EQ(desktop.operations_of(Op::Autostart).size(), 1u);
  EXPECT_FALSE(desktop.fatal_message().has_value());
  program.finish();

  MemoryDesktop again;
  again.script().temp_dir = temp.path;
  again.script().app_data_dir = data.path / "blocker" / "com.plumora.desktop";
  again.script().run_process = powershell_succeeds;
  RunningProgram second(again);
  second.start();
  ASSERT_TRUE(again.wait_for_setup());
  // With no marker written the second start repeats both jobs: one autostart switch and one
  // shortcut process.
  EXPECT_EQ(again.operations_of(Op::Autostart).size(), 1u);
  EXPECT_EQ(again.processes().size(), 1u);
}

TEST_F(SetupRun, StartsTheSilentUpdateCheckThreeSecondsLater) {
  // An installed copy without updater settings: the check fails at once and says so.
  desktop.script().executable_path = "/nonexistent/plumora/plumora-desktop";
  ASSERT_TRUE(start());
  // At 2999 ms nothing from the updater has appeared; the next millisecond reaches the 3 s delay.
  desktop.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(desktop.stderr_text().find("[updater]"), std::string::npos);
  desktop.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(desktop.stderr_text().starts_with("[updater] 启动检查失败: "))
      << desktop.stderr_text();
}

TEST_F(SetupRun, LinkEventShowsMain) {
  ASSERT_TRUE(start());
  // Closing main first means the link event has to bring it back.
  desktop.request_close("main");
  desktop.clear_operations();
  desktop.emit_app_event("deep-link://new-url", R"(["plumora://course/42"])");
  // Show, restore and focus on main, in that order, and nothing else.
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")),
            (std::vector<Op>{Op::Show, Op::Restore, Op::Focus}));
}

TEST(DeepLinkPayload, ShowsMainOnlyForAnArrayOfAbsoluteAddresses) {
  struct Case {
    const char* payload;
    bool shows;
  };
  // Accepted: a JSON array, empty or with absolute-address strings, with whitespace around tokens.
  // Rejected: a bare string, a number, a relative string, a non-string or nested element, an
  // object, trailing text, an extra bracket and empty input.
  const Case cases[] = {
      {R"(["plumora://course/42"])", true},
      {R"([])", true},
      {" \n[ \"plumora://a\" ,\t\"https://www.example.com/x\" ] \r\n", true},
      {R"("plumora://course/42")", false},
      {"42", false},
      {R"(["not an address"])", false},
      {R"(["plumora://a", 1])", false},
      {R"([["plumora://a"]])", false},
      {R"({"url":"plumora://a"})", false},
      {R"(["plumora://a"] x)", false},
      {R"(["plumora://a"])"
       "]",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    MemoryDesktop desktop;
    // Builds a hidden main directly without running setup, so only the link handler can show it.
    ApplicationHandle app = desktop.make_app(testing::small_context());
    WindowSpec spec;
    spec.label = "main";
    spec.visible = false;
    ASSERT_TRUE(build_window(app, std::move(spec)));
    handle_deep_link_open(app, c.payload);
    EXPECT_EQ(desktop.window("main")->visible, c.shows) << c.payload;
    // The parser alone and the handler agree on every payload.
    EXPECT_EQ(read_deep_link_payload(c.payload), c.shows) << c.payload;
  }
}

TEST(ErrorPageAddress, KeepsEverythingBeforeTheLastSlash) {
  // Everything up to and including the last slash is kept and "error.html" is added. With no slash
  // a "/" is added first: "" gives "/error.html".
  const std::pair<const char*, const char*> cases[] = {
      {"http://apphost.localhost:41234/", "http://apphost.localhost:41234/error.html"},
      {"http://app.localhost/pages/index.html", "http://app.localhost/pages/error.html"},
      {"no-slash-at-all", "no-slash-at-all/error.html"},
      {"/index.html", "/error.html"},
      {"", "/error.html"},
  };
  for (const auto& [splash, expected] : cases) {
    EXPECT_EQ(error_page_url_from(splash), expected) << splash;
  }
}

TEST(ErrorPageAddress, IsSetOnceAndKeepsTheFirstValue) {
  // Sets the process-wide address first, so the set below is the second attempt.
  testing::use_memory_error_page();
  // A later set returns false and leaves the first value in place.
  EXPECT_FALSE(ERROR_PAGE_URL.set("http://other.localhost/error.html"));
  EXPECT_EQ(ERROR_PAGE_URL.get(), std::optional<std::string_view>(testing::MEMORY_ERROR_PAGE_URL));
}

}  // namespace
}  // namespace plumora
