/*
 * Tests the start-up path: the builder's component list, whole runs of `run_application` on the
 * in-memory desktop through `RunningProgram`, and the close and show rules for the main window.
 * Whole-run tests wait for setup, act through the desktop's simulated events and clock, and end
 * through a tray quit, through the timed end that follows when there is no tray host, or through
 * `RunningProgram`'s destructor. Fixture tests build windows on a bare application handle, clear
 * the recorded operations, and then compare the operations recorded for one window label. The
 * progress window's close is checked against the same close handler as main's.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "config/context.h"
#include "shell/startup.h"
#include "shell_test_support.h"
#include "updater/progress_window.h"

namespace plumora {
namespace {

using memory::MemoryDesktop;
using memory::Operation;
using testing::kinds_of;
using testing::operations_on;
using testing::RunningProgram;

// Component identifiers must come out in this exact order, eight in all.
TEST(StartupBuilder, RegistersEightComponentsInOrderWithTheirSettings) {
  ApplicationBuilder builder = make_application_builder();
  std::vector<std::string> ids;
  for (const auto& component : builder.components()) {
    ids.emplace_back(component_identifier(component));
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"single-instance", "window-state", "updater", "deep-link",
                                      "opener", "dialog", "notification", "autostart"}));
  const auto& components = builder.components();
  // The variant index of each registration follows the order checked above; `std::get` throws if a
  // slot holds a different kind.
  EXPECT_TRUE(
      static_cast<bool>(std::get<SingleInstanceRegistration>(components[0]).on_second_instance));
  const auto& window_state = std::get<WindowStateRegistration>(components[1]);
  // Window-state saving skips the progress and splash windows.
  EXPECT_EQ(window_state.flags, window_state_flags::ALL);
  EXPECT_EQ(window_state.excluded_labels, (std::vector<std::string>{"update-progress", "splash"}));
  EXPECT_TRUE(std::get<AutostartRegistration>(components[7]).launch_args.empty());
  // One window event handler is registered, which is the close handler tested below.
  EXPECT_EQ(builder.window_event_handlers().size(), 1u);
}

// Setup must create both the splash and main windows with no fatal message; quitting from the tray
// ends the thread on its own, so `wait_for_end` is used instead of `finish`.
TEST(StartupRun, BuildsTheRealContextAndRunsSetupOnTheDesktop) {
  MemoryDesktop desktop;
  RunningProgram program(desktop);
  program.start();
  ASSERT_TRUE(desktop.wait_for_setup());
  EXPECT_EQ(desktop.component_order().size(), 8u);
  EXPECT_TRUE(desktop.window("splash").has_value());
  EXPECT_TRUE(desktop.window("main").has_value());
  EXPECT_FALSE(desktop.fatal_message().has_value());
  desktop.tray_menu_event("tray-quit");
  EXPECT_EQ(program.wait_for_end(), 0);
}

TEST(StartupRun, ContextThreadHasAnEightMebibyteStackAndGetsTheAssetStore) {
  MemoryDesktop desktop;
  size_t stack_size = 0;
  bool has_splash_page = false;
  RunningProgram program(desktop);
  // The builder runs on the context thread, so it measures that thread's stack and checks that the
  // asset store reaches it before handing the assets on.
  program.start_with([&](std::shared_ptr<const AssetProvider> assets) {
    pthread_attr_t attr;
    // `pthread_getattr_np` is a GNU extension; if it fails, the size stays 0 and the check below
    // fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack_size);
      pthread_attr_destroy(&attr);
    }
    has_splash_page = assets && assets->get_asset("/index.html").has_value();
    return build_application_context(std::move(assets));
  });
  // `program` is declared after the captured locals, so its destructor joins the thread before
  // they go out of scope.
  ASSERT_TRUE(desktop.wait_for_setup());
  // At least the constant is expected, since the stack size read back can be larger than the one
  // requested.
  EXPECT_GE(stack_size, CONTEXT_THREAD_STACK_SIZE);
  EXPECT_TRUE(has_splash_page);
  program.finish();
}

TEST(StartupRun, ContextFailureEndsWithCode101BeforeAnyWindow) {
  MemoryDesktop desktop;
  RunningProgram program(desktop);
  // A builder that throws stands for a failed context build.
  program.start_with([](std::shared_ptr<const AssetProvider>) -> ApplicationContext {
    throw std::runtime_error("pattern did not compile");
  });
  // Exit code 101 is both returned by `run_application` and recorded by the desktop, and the error
  // message goes to standard error.
  EXPECT_EQ(program.wait_for_end(), 101);
  EXPECT_EQ(desktop.exit_code(), 101);
  EXPECT_EQ(desktop.stderr_text(),
            "creating the generated context failed: pattern did not compile\n");
  // The failure happens before any component is registered, any window is built or any tray is
  // made.
  EXPECT_TRUE(desktop.component_order().empty());
  EXPECT_TRUE(desktop.operations_of(Op::Build).empty());
  EXPECT_FALSE(desktop.tray_spec().has_value());
}

struct ShowMainFixture : ::testing::Test {
  MemoryDesktop desktop;
  // `desktop` is declared before `app`, so it already exists when `app` is initialized from it.
  ApplicationHandle app = desktop.make_app(testing::small_context());

  void build(const std::string& label) {
    WindowSpec spec;
    spec.label = label;
    spec.visible = false;
    ASSERT_TRUE(build_window(app, std::move(spec)));
    // Operations are cleared after the build, so tests see only what their own calls record.
    desktop.clear_operations();
  }
};

TEST_F(ShowMainFixture, ShowsThenRestoresThenFocusesMain) {
  build("main");
  // Show, restore, focus: a hidden or minimized main comes back and takes focus.
  show_main_window(app);
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")),
            (std::vector<Op>{Op::Show, Op::Restore, Op::Focus}));
  EXPECT_TRUE(desktop.window("main")->visible);
}

TEST_F(ShowMainFixture, DoesNothingWithoutMain) {
  build("splash");
  // With no window labelled main, nothing at all is recorded, not even for the splash window.
  show_main_window(app);
  EXPECT_TRUE(desktop.operations().empty());
}

TEST_F(ShowMainFixture, SecondInstanceIgnoresItsArgumentsAndShowsMain) {
  build("main");
  // The second launch's arguments, including a deep link, are not navigated to; main is only
  // brought forward.
  handle_second_instance(app, {"/usr/bin/plumora-desktop", "plumora://open?x=1"}, "/home/u");
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")),
            (std::vector<Op>{Op::Show, Op::Restore, Op::Focus}));
  EXPECT_TRUE(desktop.operations_of(Op::Navigate).empty());
}

TEST(StartupRun, SecondLaunchBringsHiddenMainForward) {
  MemoryDesktop desktop;
  RunningProgram program(desktop);
  program.start();
  ASSERT_TRUE(desktop.wait_for_setup());
  // Closing main through the desktop only hides it, which sets up the hidden state the second
  // launch must undo.
  desktop.request_close("main");
  ASSERT_FALSE(desktop.window("main")->visible);
  desktop.clear_operations();
  desktop.second_instance({"/usr/bin/plumora-desktop", "plumora://x"}, "/tmp");
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")),
            (std::vector<Op>{Op::Show, Op::Restore, Op::Focus}));
  EXPECT_TRUE(desktop.window("main")->visible);
}

TEST(StartupRun, ClosingMainHidesItAndOtherWindowsClose) {
  MemoryDesktop desktop;
  RunningProgram program(desktop);
  program.start();
  ASSERT_TRUE(desktop.wait_for_setup());
  desktop.clear_operations();

  // The close handler prevents main's close and hides it; the window stays, and the program does
  // not end.
  desktop.request_close("main");
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")), (std::vector<Op>{Op::Hide}));
  ASSERT_TRUE(desktop.window("main").has_value());
  EXPECT_FALSE(desktop.window("main")->closed);
  EXPECT_FALSE(desktop.exit_code().has_value());

  // Other windows' closes are not prevented, so the splash window is removed.
  desktop.request_close("splash");
  EXPECT_FALSE(desktop.window("splash").has_value());
}

TEST(StartupRun, WithoutATrayHostClosingMainHidesItThenEndsTheProgram) {
  MemoryDesktop desktop;
  // Without a tray host there is no way back to a hidden main, so closing it ends the program
  // after the delay.
  desktop.script().tray_host = false;
  RunningProgram program(desktop);
  program.start();
  ASSERT_TRUE(desktop.wait_for_setup());
  desktop.clear_operations();

  desktop.request_close("main");
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")), (std::vector<Op>{Op::Hide}));
  EXPECT_FALSE(desktop.window("main")->closed);
  // The hidden page gets its moment to write before the orderly end.
  desktop.advance(CLOSE_WITHOUT_TRAY_HOST_DELAY - std::chrono::milliseconds(1));
  // One millisecond short of the delay, the program has not ended yet.
  EXPECT_FALSE(desktop.exit_code().has_value());
  desktop.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(desktop.exit_code(), 0);
  EXPECT_EQ(program.wait_for_end(), 0);
  // Exactly one exit, and main is still present at the end, only hidden.
  EXPECT_EQ(kinds_of(desktop.operations_of(Op::Exit)), (std::vector<Op>{Op::Exit}));
  EXPECT_TRUE(desktop.window("main").has_value());
}

TEST(StartupRun, WithATrayHostClosingMainOnlyHidesIt) {
  MemoryDesktop desktop;
  RunningProgram program(desktop);
  program.start();
  ASSERT_TRUE(desktop.wait_for_setup());
  desktop.request_close("main");
  // Well past the delay, still before the watchdog's first reload.
  desktop.advance(CLOSE_WITHOUT_TRAY_HOST_DELAY * 10);
  EXPECT_FALSE(desktop.exit_code().has_value());
  EXPECT_FALSE(desktop.window("main")->visible);
  // Only a released left click on the icon brings main back; the handler's rule is checked in the
  // tray tests.
  desktop.tray_icon_event(
      {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up});
  EXPECT_TRUE(desktop.window("main")->visible);
}

TEST(StartupRun, TheTrayHostIsAskedWhenTheCloseComes) {
  MemoryDesktop desktop;
  RunningProgram program(desktop);
  program.start();
  ASSERT_TRUE(desktop.wait_for_setup());
  // The first close, made while a tray host is present, only hides main; the tray item then shows
  // it again.
  desktop.request_close("main");
  desktop.tray_menu_event("tray-show");
  // The panel went away after the start.
  desktop.script().tray_host = false;
  desktop.request_close("main");
  // The second close sees no tray host and ends the program after the full delay. This shows that
  // the host is checked on each close, not once at start.
  desktop.advance(CLOSE_WITHOUT_TRAY_HOST_DELAY);
  EXPECT_EQ(desktop.exit_code(), 0);
  EXPECT_EQ(program.wait_for_end(), 0);
}

TEST(StartupRun, TheProgramsOwnClosesMeetTheSameHandler) {
  MemoryDesktop desktop;
  // The application is built from the real builder, so its window event handler is attached to
  // windows built here.
  auto app = desktop.build_application(make_application_builder(), testing::small_context());
  ASSERT_TRUE(app);
  auto main = build_window(*app, WindowSpec{.label = "main"});
  ASSERT_TRUE(main);
  // `settle` lets queued window events run before the operations are cleared and compared.
  desktop.settle();
  desktop.clear_operations();
  ASSERT_TRUE(close_window(*main));
  desktop.settle();
  // The program's own close is recorded and then turned into a hide by the handler.
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")), (std::vector<Op>{Op::Close, Op::Hide}));
  ASSERT_TRUE(desktop.window("main").has_value());
  EXPECT_FALSE(desktop.window("main")->visible);

  // The progress window's close is not prevented: a new one takes the label.
  auto first = open_progress_window(*app, "1.0.0");
  ASSERT_TRUE(first);
  // Opening a second progress window takes the label from the first, whose handle then no longer
  // reaches a live window.
  auto second = open_progress_window(*app, "2.0.0");
  ASSERT_TRUE(second);
  EXPECT_FALSE(first->same_window(*second));
  EXPECT_FALSE(show_window(*first));
  EXPECT_EQ(desktop.window("update-progress")->spec.title, "正在下载更新 2.0.0");
  ASSERT_TRUE(close_window(*second));
  // Closing the progress window removes it and leaves main untouched.
  desktop.settle();
  EXPECT_FALSE(desktop.window("update-progress").has_value());
  EXPECT_TRUE(desktop.window("main").has_value());
}

TEST(HideMainOnClose, IgnoresEventsOtherThanCloseRequests) {
  MemoryDesktop desktop;
  ApplicationHandle app = desktop.make_app(testing::small_context());
  WindowSpec spec;
  spec.label = "main";
  auto main = build_window(app, std::move(spec));
  ASSERT_TRUE(main);
  desktop.clear_operations();
  for (auto kind :
       {WindowEvent::Kind::Destroyed, WindowEvent::Kind::Focused, WindowEvent::Kind::Other}) {
    bool prevented = false;
    // The prevent callback records whether the handler tried to stop the event.
    WindowEvent event{kind, [&] { prevented = true; }};
    hide_main_on_close(app, *main, event);
    EXPECT_FALSE(prevented);
  }
  EXPECT_TRUE(desktop.operations().empty());
}

TEST(HideMainOnClose, LabelMustBeExactlyMain) {
  MemoryDesktop desktop;
  ApplicationHandle app = desktop.make_app(testing::small_context());
  // The match is exact and case-sensitive, with no trimming; other labels are never prevented or
  // hidden.
  for (const char* label : {"Main", "main ", "mainx", "update-progress"}) {
    WindowSpec spec;
    spec.label = label;
    auto window = build_window(app, std::move(spec));
    ASSERT_TRUE(window);
    bool prevented = false;
    WindowEvent event{WindowEvent::Kind::CloseRequested, [&] { prevented = true; }};
    hide_main_on_close(app, *window, event);
    EXPECT_FALSE(prevented) << label;
  }
  EXPECT_TRUE(desktop.operations_of(Op::Hide).empty());
}

}  // namespace
}  // namespace plumora
