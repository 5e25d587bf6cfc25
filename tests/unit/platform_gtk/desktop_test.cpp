// The application around the windows: the event loop and its work queue, calls from worker
// threads, window events, monitors in physical pixels, the setup hook, the orderly end, and a
// later launch handing over to the running instance.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "gtk_test_support.h"

namespace plumora::gtk {
namespace {

using test::build_loaded;
using test::make_test_app;
using test::pump_until;

// Each call makes a fresh in-memory store holding only /index.html. The test that builds a window
// on update-progress.html checks only the URL it gets back.
std::shared_ptr<test::MemoryAssets> local_pages() {
  auto assets = std::make_shared<test::MemoryAssets>();
  assets->files["/index.html"] = "<html><body>local</body></html>";
  return assets;
}

// ---- the loop's work queue ----

TEST(EventLoop, PostRunsAtOnceOnTheLoopThreadAndQueuesFromOthers) {
  auto app = make_test_app(local_pages());
  bool ran_inline = false;
  // The test thread is the loop thread, so the task runs before post_to_event_loop returns, and
  // the flag is checked with no pumping.
  ASSERT_TRUE(post_to_event_loop(app.app, [&] { ran_inline = true; }));
  EXPECT_TRUE(ran_inline);

  std::atomic<bool> posted{false};
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    posted = post_to_event_loop(app.app, [&] {
               ran_on = std::this_thread::get_id();
               ran = true;
             }).ok();
  });
  worker.join();
  EXPECT_TRUE(posted);
  EXPECT_FALSE(ran);  // waits for the loop
  ASSERT_TRUE(pump_until([&] { return ran.load(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(EventLoop, AnsweringCallsFromAWorkerWaitForTheLoop) {
  auto app = make_test_app(local_pages());
  std::atomic<bool> done{false};
  std::string built_url, error;
  std::optional<MonitorGeometry> monitor;
  // Each call below has to be answered on the loop. The test thread therefore pumps until done and
  // joins only afterwards. Joining first would block the thread whose loop the worker is waiting
  // on.
  std::thread worker([&] {
    auto window = build_window(
        app.app, WindowSpec{.label = "update-progress", .page = AppPage{"update-progress.html"}});
    if (!window) {
      error = window.error().text;
    } else {
      auto url = current_page_url(*window);
      built_url = url ? url->full_text() : url.error().text;
      auto found = monitor_of_window(*window);
      if (found) monitor = *found;
    }
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(error, "");
  // The page name is resolved against the environment's origin: origin O gives O +
  // "/update-progress.html".
  EXPECT_EQ(built_url, app.windows().environment().origin->origin() + "/update-progress.html");
  ASSERT_TRUE(monitor.has_value());
  EXPECT_GT(monitor->width, 0u);
}

// ---- windows and their events ----

TEST(WindowEvents, CloseRequestsGoThroughTheHandlersWhichMayKeepTheWindow) {
  std::vector<std::string> heard;
  // Records each event as label:kind. For "main" it hides the window and prevents the close, so
  // the window stays registered but unmapped.
  auto hide_main = [&](const PageWindow& window, WindowEvent& event) {
    heard.push_back(window.label() + (event.kind == WindowEvent::Kind::CloseRequested ? ":close"
                                      : event.kind == WindowEvent::Kind::Destroyed    ? ":gone"
                                                                                      : ":other"));
    if (event.kind == WindowEvent::Kind::CloseRequested && window.label() == "main") {
      (void)hide_window(window);
      event.prevent_close();
    }
  };
  auto app = make_test_app(local_pages(), {}, {hide_main});
  auto main = build_loaded(app, WindowSpec{.label = "main", .page = AppPage{"index.html"}});
  auto other = build_loaded(app, WindowSpec{.label = "other", .page = AppPage{"index.html"}});
  // Building the two windows may already have reached the handler, so only the events from the
  // closes below are kept.
  heard.clear();

  // close_window reports success even when a handler keeps the window; find_window is what shows
  // it is still there.
  ASSERT_TRUE(close_window(main));
  ASSERT_TRUE(find_window(app.app, "main").has_value());
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(app.window("main").window)));

  ASSERT_TRUE(close_window(other));
  EXPECT_FALSE(find_window(app.app, "other").has_value());
  // "main" hears only the request, because preventing it stops the destroy. "other" hears the
  // request and then the destroy, in that order.
  EXPECT_EQ(heard, (std::vector<std::string>{"main:close", "other:close", "other:gone"}));
  // A handle kept past the close answers errors, and the label is free again.
  EXPECT_FALSE(show_window(other));
  EXPECT_FALSE(current_page_url(other));
  EXPECT_TRUE(build_window(app.app, WindowSpec{.label = "other", .page = AppPage{"index.html"}}));
}

TEST(WindowEvents, ALabelIsTakenOnlyOnce) {
  auto app = make_test_app(local_pages());
  ASSERT_TRUE(build_window(app.app, WindowSpec{.label = "main", .page = AppPage{"index.html"}}));
  // A second build with a taken label fails, and the error text quotes the label.
  auto again = build_window(app.app, WindowSpec{.label = "main", .page = AppPage{"index.html"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "a window labelled \"main\" already exists");
}

// ---- monitors and positions in physical pixels ----

// Runs in a child process with the given GDK scale; prints what it found.
void report_geometry_at_scale(const char* scale) {
  // Set before make_test_app so the app built below sees this scale. Because it runs in a
  // death-test child, the setting does not reach other tests.
  setenv("GDK_SCALE", scale, 1);
  auto app = make_test_app(local_pages());
  auto window = build_loaded(app, WindowSpec{.label = "splash",
                                             .page = AppPage{"index.html"},
                                             .inner_size = {200, 100},
                                             .decorations = false});
  auto monitor = monitor_of_window(window);
  GdkMonitor* gdk = gdk_display_get_monitor(gdk_display_get_default(), 0);
  GdkRectangle logical;
  gdk_monitor_get_geometry(gdk, &logical);
  int s = std::atoi(scale);
  // The monitor must report physical pixels, the logical geometry times the scale. For example, a
  // 1920x1080 logical monitor at scale 2 must give 3840x2160 and scale_factor 2.
  bool monitor_ok = monitor && *monitor && (*monitor)->scale_factor == s &&
                    (*monitor)->width == uint32_t(logical.width * s) &&
                    (*monitor)->height == uint32_t(logical.height * s);
  (void)move_window(window, 300, 120);
  int x = -1, y = -1;
  // move_window takes physical pixels but gtk_window_get_position reports logical ones. At scale 2
  // the move to 300,120 should read back as 150,60, so this polls for 300/s,120/s.
  bool moved = pump_until([&] {
    gtk_window_get_position(app.window("splash").window, &x, &y);
    return x == 300 / s && y == 120 / s;
  });
  std::string report = std::string("monitor ") + (monitor_ok ? "ok" : "wrong") + ", moved to " +
                       std::to_string(x) + "," + std::to_string(y) + "\n";
  app.desktop->print_stderr(report);
  // The child exits 0 only if both checks held. The report on stderr lets the parent's regex show
  // which position was reached.
  app.desktop->end_process(moved && monitor_ok ? 0 : 1);
}

TEST(Geometry, MonitorAndMoveAreInPhysicalPixels) {
  // The threadsafe style re-runs the test binary for each death test instead of forking this
  // process, which already has GTK and helper threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(report_geometry_at_scale("1"), ::testing::ExitedWithCode(0),
              "monitor ok, moved to 300,120");
  EXPECT_EXIT(report_geometry_at_scale("2"), ::testing::ExitedWithCode(0),
              "monitor ok, moved to 150,60");
}

// ---- the setup hook and the end ----

TEST(RunEventLoop, ASetupErrorEndsTheProgramWithTheFatalLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hook's failure text is printed inside two prefixes, and the process exits with 1 instead
  // of returning from run_event_loop.
  EXPECT_EXIT(
      {
        auto app = make_test_app(local_pages(), {}, {},
                                 [](const ApplicationHandle&) { return failure("no tray host"); });
        app.desktop->run_event_loop(app.app, nullptr);
      },
      ::testing::ExitedWithCode(1),
      "Failed to setup app: error encountered during setup hook: no tray host\n");
}

TEST(RunEventLoop, ExitSavesTheWindowStateThenEndsWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto state_file = std::filesystem::path(test::scratch_dir()) / "config" / "com.plumora.desktop" /
                    ".window-state.json";
  std::filesystem::remove(state_file);
  EXPECT_EXIT(
      {
        auto setup = [](const ApplicationHandle& app) -> Status {
          auto window =
              build_window(app, WindowSpec{.label = "main", .page = AppPage{"index.html"}});
          if (!window) return window.error();
          // The exit is requested inside the setup hook. The expected stderr shows Ready reaching
          // the callback first, the refused post next, and Exit last, followed by exit code 7.
          exit_application(app, 7);
          // The loop takes no more work once the end has begun.
          if (!post_to_event_loop(app, [] {})) print_stderr(app, "post refused\n");
          return success();
        };
        auto app =
            make_test_app(local_pages(),
                          {window_state_component(window_state_flags::ALL, {"splash"})}, {}, setup);
        app.desktop->run_event_loop(app.app, [&](RunEvent event) {
          // Each run event is printed so the parent can match their order against the hook's own
          // line.
          app.desktop->print_stderr(event == RunEvent::Ready  ? "ready\n"
                                    : event == RunEvent::Exit ? "exit\n"
                                                              : "other\n");
        });
      },
      ::testing::ExitedWithCode(7), "ready\npost refused\nexit\n");
  // Checked in the parent after the child has ended, so the file must have been written before the
  // process exited with 7.
  EXPECT_TRUE(std::filesystem::exists(state_file));
}

// ---- restarting ----

constexpr const char* RESTARTED_VARIABLE = "PLUMORA_GTK_TEST_RESTARTED";

// Only run as what the test below restarts into: the program with the same arguments.
TEST(Restart, DISABLED_AfterRestart) {
  // The DISABLED_ prefix keeps this out of ordinary runs. Without the variable, an explicit run of
  // it still does nothing.
  if (!std::getenv(RESTARTED_VARIABLE)) GTEST_SKIP();
  // The lock of the ended run is free again: this run is the first instance.
  auto app = make_test_app(local_pages(), {single_instance_component(nullptr)});
  app.desktop->print_stderr("restarted as the first instance\n");
  app.desktop->end_process(0);
}

// Runs in a child process: a program whose setup hook restarts it.
void run_and_restart() {
  // Set before restarting so the restarted program finds it and runs the body of
  // DISABLED_AfterRestart instead of skipping.
  setenv(RESTARTED_VARIABLE, "1", 1);
  // Static so that the strings argv points into outlive this function.
  static std::string self = std::filesystem::read_symlink("/proc/self/exe");
  static char filter[] = "--gtest_filter=Restart.DISABLED_AfterRestart";
  static char disabled[] = "--gtest_also_run_disabled_tests";
  static char* argv[] = {self.data(), filter, disabled, nullptr};
  // argc is 3: the terminating null in argv is not counted.
  GtkDesktop desktop(3, argv);
  ApplicationBuilder builder;
  builder.register_component(single_instance_component(nullptr));
  builder.register_setup_hook([](const ApplicationHandle& app) {
    // Exit code 0 with the expected message can only come from DISABLED_AfterRestart, so the
    // restart must run the program with these filter arguments. That run must also take the
    // single-instance lock as the first instance.
    restart_application(app);
    return success();
  });
  auto app = desktop.build_application(std::move(builder), test::test_context(local_pages()));
  // If the build fails, the child returns without printing the message, and the parent's match
  // fails.
  if (app) desktop.run_event_loop(*app, nullptr);
}

TEST(Restart, RestartStartsTheProgramAgainWithItsArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_and_restart(), ::testing::ExitedWithCode(0), "restarted as the first instance");
}

// ---- a later launch ----

constexpr const char* SECOND_LAUNCH_VARIABLE = "PLUMORA_GTK_TEST_SECOND_LAUNCH";

// Only run as the child of the test below: a second launch of the same application.
TEST(SingleInstance, DISABLED_SecondLaunch) {
  if (!std::getenv(SECOND_LAUNCH_VARIABLE)) GTEST_SKIP();
  // In a second launch the component is expected to end the process with 0 before the lines below.
  // Reaching them exits with 3, which fails the parent's check.
  auto app = make_test_app(local_pages(), {single_instance_component(nullptr)});
  app.desktop->print_stderr("the second launch was not stopped\n");
  app.desktop->end_process(3);
}

TEST(SingleInstance, ALaterLaunchEndsWithZeroAndWakesTheRunningOne) {
  std::vector<std::string> handed;
  // The running instance's callback records the arguments handed over by the later launch.
  auto app = make_test_app(
      local_pages(),
      {single_instance_component([&](const ApplicationHandle& from,
                                     const std::vector<std::string>& args, const std::string&) {
        EXPECT_TRUE(from.valid());
        handed = args;
      })});
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const char* argv[] = {self.c_str(), "--gtest_filter=SingleInstance.DISABLED_SecondLaunch",
                        "--gtest_also_run_disabled_tests", nullptr};
  // GLib passes this environment on to a child spawned with a null envp. It is unset right after,
  // so later tests in this process do not see it.
  g_setenv(SECOND_LAUNCH_VARIABLE, "1", TRUE);
  GPid pid = 0;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD is required for the child watch below to collect the exit status.
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                            nullptr, nullptr, &pid, &error))
      << error->message;
  g_unsetenv(SECOND_LAUNCH_VARIABLE);
  int status = -1;
  bool ended = false;
  using Outcome = std::pair<int*, bool*>;
  // The watch fires on the main loop, so pump_until delivers it. The heap Outcome is freed by the
  // destroy notify once the source is gone.
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid child, gint wait_status, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        *out->first = wait_status;
        *out->second = true;
        g_spawn_close_pid(child);
      },
      new Outcome(&status, &ended), [](gpointer data) { delete static_cast<Outcome*>(data); });
  // Both the child's end and the handover must be seen, in either order.
  ASSERT_TRUE(pump_until([&] { return ended && !handed.empty(); }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(handed.front(), "unit_platform_gtk");  // the later launch's own arguments
}

}  // namespace
}  // namespace plumora::gtk
