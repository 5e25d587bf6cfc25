/*
 * Tests the tray: `build_tray` makes one icon with an eight-entry menu, and the desktop's
 * simulated icon and menu events are sent to its handlers. The fixture builds a hidden main window
 * and the tray, then clears the recorded operations so each test sees only what its events caused.
 * The autostart entry keeps a check backend that the tests query after switching. Shortcut,
 * update-check and quit entries are checked through the desktop's recorded processes,
 * notifications, output texts and exit code.
 */
#include <gtest/gtest.h>

#include "shell/tray.h"
#include "shell_test_support.h"

namespace plumora {
namespace {

using memory::MemoryDesktop;
using testing::kinds_of;
using testing::operations_on;

struct Tray : ::testing::Test {
  MemoryDesktop desktop;
  ApplicationHandle app;

  void build(bool autostart_on = false) {
    // The autostart state is set before the tray is built, because the check mark is read from it
    // at build time.
    desktop.script().autostart_enabled = autostart_on;
    app = desktop.make_app(testing::small_context());
    WindowSpec main;
    main.label = "main";
    // Main starts hidden, so showing it records the show, restore and focus steps.
    main.visible = false;
    ASSERT_TRUE(build_window(app, std::move(main)));
    ASSERT_TRUE(build_tray(app));
    desktop.clear_operations();
  }
  std::shared_ptr<CheckItemBackend> autostart_item() const {
    // The autostart check item sits at index 2; `at` throws if the menu has fewer entries.
    return desktop.tray_spec()->menu.entries.at(2).check;
  }
};

TEST_F(Tray, BuildsTheIconAndItsEightEntries) {
  // Autostart on, so the check mark must start set both in the spec and in the backend.
  build(/*autostart_on=*/true);
  const TraySpec spec = *desktop.tray_spec();
  EXPECT_EQ(spec.id, "main-tray");
  EXPECT_EQ(spec.tooltip, "PlumoraOrvane");
  ASSERT_TRUE(spec.icon);
  // The tray icon has the same pixels as the default window icon in `small_context`.
  EXPECT_EQ(spec.icon->pixels, testing::small_context().default_window_icon->pixels);
  // The menu does not open on a left click, which is kept for showing main.
  EXPECT_FALSE(spec.menu_on_left_click);
  EXPECT_TRUE(spec.on_menu_event && spec.on_icon_event);

  using Kind = MenuEntry::Kind;
  struct Expected {
    Kind kind;
    const char* id;
    const char* text;
  };
  const Expected expected[] = {
      {Kind::Item, "tray-show", "显示主窗口"},
      {Kind::Separator, "", ""},
      {Kind::Check, "tray-autostart", "开机自动启动"},
      {Kind::Item, "tray-shortcut", "创建桌面快捷方式"},
      {Kind::Separator, "", ""},
      {Kind::Item, "tray-check", "检查更新"},
      {Kind::Separator, "", ""},
      {Kind::Item, "tray-quit", "退出"},
  };
  ASSERT_EQ(spec.menu.entries.size(), 8u);
  // Every entry, separators included, is enabled and has no accelerator.
  for (size_t i = 0; i < 8; ++i) {
    const MenuEntry& entry = spec.menu.entries[i];
    EXPECT_EQ(entry.kind, expected[i].kind) << i;
    EXPECT_EQ(entry.id, expected[i].id) << i;
    EXPECT_EQ(entry.text, expected[i].text) << i;
    EXPECT_TRUE(entry.enabled) << i;
    EXPECT_FALSE(entry.accelerator) << i;
  }
  EXPECT_TRUE(spec.menu.entries[2].checked);
  ASSERT_TRUE(autostart_item());
  EXPECT_TRUE(autostart_item()->is_checked());
}

TEST_F(Tray, UnreadableAutostartBuildsAnUncheckedItem) {
  // The state cannot be read, so the entry is built unchecked even though autostart is on.
  desktop.script().autostart_read_error = "no session";
  build(/*autostart_on=*/true);
  EXPECT_FALSE(desktop.tray_spec()->menu.entries[2].checked);
}

TEST_F(Tray, BuildsWithoutADefaultIcon) {
  ApplicationContext context = testing::small_context();
  // With no default icon the tray is still built, only without an icon.
  context.default_window_icon.reset();
  app = desktop.make_app(std::move(context));
  ASSERT_TRUE(build_tray(app));
  EXPECT_FALSE(desktop.tray_spec()->icon);
}

TEST_F(Tray, TrayFailureIsReturned) {
  // A tray error is returned with its text, not swallowed.
  desktop.script().tray_error = "no tray host";
  app = desktop.make_app(testing::small_context());
  auto err = build_tray(app);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "no tray host");
}

TEST_F(Tray, OnlyAReleasedLeftClickShowsMain) {
  build();
  using E = TrayIconEvent;
  // Pressed buttons, other buttons, double clicks and hover events must record nothing at all.
  const E ignored[] = {
      {E::Kind::Click, E::Button::Left, E::ButtonState::Down},
      {E::Kind::Click, E::Button::Right, E::ButtonState::Up},
      {E::Kind::Click, E::Button::Middle, E::ButtonState::Up},
      {E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up},
      {E::Kind::Enter, E::Button::Left, E::ButtonState::Up},
      {E::Kind::Move, E::Button::Left, E::ButtonState::Up},
      {E::Kind::Leave, E::Button::Left, E::ButtonState::Up},
  };
  for (const auto& event : ignored) desktop.tray_icon_event(event);
  EXPECT_TRUE(desktop.operations().empty());

  desktop.tray_icon_event({E::Kind::Click, E::Button::Left, E::ButtonState::Up});
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")),
            (std::vector<Op>{Op::Show, Op::Restore, Op::Focus}));
}

TEST_F(Tray, ShowItemShowsMainAndUnknownIdsAreIgnored) {
  build();
  // Unknown ids are ignored, and ids are compared case-sensitively.
  desktop.tray_menu_event("tray-unknown");
  desktop.tray_menu_event("Tray-Show");
  EXPECT_TRUE(desktop.operations().empty());
  desktop.tray_menu_event("tray-show");
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")),
            (std::vector<Op>{Op::Show, Op::Restore, Op::Focus}));
}

TEST_F(Tray, AutostartItemSwitchesOffAndOnAgain) {
  build(/*autostart_on=*/true);
  // Each choice reads the current state and sets the opposite. It then updates the mark and writes
  // the new state to standard output, in that order.
  desktop.tray_menu_event("tray-autostart");
  EXPECT_FALSE(desktop.script().autostart_enabled);
  EXPECT_FALSE(autostart_item()->is_checked());
  desktop.tray_menu_event("tray-autostart");
  EXPECT_TRUE(desktop.script().autostart_enabled);
  EXPECT_TRUE(autostart_item()->is_checked());
  EXPECT_EQ(desktop.stdout_text(), "[tray] 开机启动 = false\n[tray] 开机启动 = true\n");
  EXPECT_EQ(kinds_of(desktop.operations()),
            (std::vector<Op>{Op::Autostart, Op::Check, Op::Stdout, Op::Autostart, Op::Check,
                             Op::Stdout}));
}

TEST_F(Tray, AutostartItemSwitchesOnWhenTheStateCannotBeRead) {
  build(/*autostart_on=*/true);
  // When the state cannot be read it counts as off, so the choice enables autostart.
  desktop.script().autostart_read_error = "no session";
  desktop.tray_menu_event("tray-autostart");
  auto switches = desktop.operations_of(Op::Autostart);
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].detail, "enable");
  EXPECT_EQ(desktop.stdout_text(), "[tray] 开机启动 = true\n");
}

TEST_F(Tray, FailedSwitchLeavesTheMarkAlone) {
  build();
  // The switch fails, so it is reported on standard error; the mark and standard output stay
  // untouched.
  desktop.script().autostart_switch_error = "access denied";
  desktop.tray_menu_event("tray-autostart");
  EXPECT_EQ(desktop.stderr_text(), "[tray] 开机启动切换失败: access denied\n");
  EXPECT_EQ(desktop.stdout_text(), "");
  EXPECT_TRUE(desktop.operations_of(Op::Check).empty());
  EXPECT_FALSE(autostart_item()->is_checked());
}

TEST_F(Tray, ShortcutItemReportsFailureOnStandardError) {
  build();
  // A failing PowerShell run's error output is shown after the tray prefix on standard error.
  desktop.script().run_process = [](const ProcessCommand&) -> Result<ProcessOutput> {
    return ProcessOutput{1, "", "Access to the path is denied."};
  };
  desktop.tray_menu_event("tray-shortcut");
  EXPECT_EQ(desktop.stderr_text(), "[tray] 快捷方式创建失败: Access to the path is denied.\n");
  EXPECT_TRUE(desktop.operations_of(Op::Notify).empty());
}

TEST_F(Tray, ShortcutItemTwiceWritesAndNotifiesTwice) {
  build();
  // Empty output with exit 0 still counts as success, and each choice runs its own process and
  // notification.
  desktop.script().run_process = [](const ProcessCommand&) -> Result<ProcessOutput> {
    return ProcessOutput{0, "", ""};
  };
  desktop.tray_menu_event("tray-shortcut");
  desktop.tray_menu_event("tray-shortcut");
  EXPECT_EQ(desktop.processes().size(), 2u);
  EXPECT_EQ(desktop.operations_of(Op::Notify).size(), 2u);
  EXPECT_EQ(desktop.stderr_text(), "");
}

TEST_F(Tray, CheckItemRunsOneManualCheckPerChoice) {
  // An installed copy with no updater settings: each check fails at once, without a network.
  desktop.script().executable_path = "/nonexistent/plumora/plumora-desktop";
  build();
  desktop.tray_menu_event("tray-check");
  desktop.tray_menu_event("tray-check");
  // `settle` lets both checks finish before their output is read.
  desktop.settle();
  const std::string err = desktop.stderr_text();
  size_t lines = 0;
  // The search goes on one byte past each match, so each failure line is counted once.
  for (size_t at = err.find("[updater] 检查更新失败: "); at != std::string::npos;
       at = err.find("[updater] 检查更新失败: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << err;
  EXPECT_FALSE(desktop.exit_code().has_value());
}

TEST_F(Tray, QuitEndsWithCodeZeroWhileMainIsVisible) {
  build();
  // Main is made visible first, to show that quit does not depend on main being hidden.
  ASSERT_TRUE(show_window(*find_window(app, "main")));
  desktop.tray_menu_event("tray-quit");
  EXPECT_EQ(desktop.exit_code(), 0);
}

}  // namespace
}  // namespace plumora
