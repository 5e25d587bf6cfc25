/*
 * Builds the tray icon with five items and three separators in an eight-entry menu, and routes the
 * icon's and the menu's events. The autostart check item is kept in a shared pointer. That pointer
 * is returned to the caller and also captured by the menu callback, so both the menu and outside
 * code can set its mark. The menu actions reuse show_main_window, create_desktop_shortcut, the
 * manual update check and exit_application.
 */
#include "shell/tray.h"

#include <string>
#include <utility>
#include <vector>

#include "config/identity.h"
#include "shell/shortcut.h"
#include "shell/startup.h"
#include "updater/entry.h"

namespace plumora {

Result<std::shared_ptr<CheckItemBackend>> build_tray(const ApplicationHandle& app) {
  auto enabled = autostart_is_enabled(app);
  // An autostart state that cannot be read counts as off, so the check item starts unchecked.
  const bool autostart_on = enabled && *enabled;

  TrayComponent& tray = tray_component(app);
  PLUMORA_TRY(show, tray.make_item(std::string(TRAY_SHOW_ID), "显示主窗口", true, std::nullopt));
  PLUMORA_TRY(autostart, tray.make_check_item(std::string(TRAY_AUTOSTART_ID), "开机自动启动", true,
                                              autostart_on, std::nullopt));
  PLUMORA_TRY(shortcut, tray.make_item(std::string(TRAY_SHORTCUT_ID), "创建桌面快捷方式", true,
                                       std::nullopt));
  PLUMORA_TRY(check, tray.make_item(std::string(TRAY_CHECK_ID), "检查更新", true, std::nullopt));
  PLUMORA_TRY(quit, tray.make_item(std::string(TRAY_QUIT_ID), "退出", true, std::nullopt));
  // The order below is: show, separator, autostart, shortcut, separator, check, separator, quit.
  std::vector<MenuEntry> separators;
  for (int i = 0; i < 3; ++i) {
    PLUMORA_TRY(separator, tray.make_separator());
    separators.push_back(std::move(*separator));
  }

  // The check backend is taken before *autostart is moved into the menu, which could leave its
  // member empty.
  std::shared_ptr<CheckItemBackend> autostart_item = autostart->check;
  PLUMORA_TRY(menu,
              tray.make_menu({std::move(*show), std::move(separators[0]), std::move(*autostart),
                              std::move(*shortcut), std::move(separators[1]), std::move(*check),
                              std::move(separators[2]), std::move(*quit)}));

  TraySpec spec;
  spec.id = std::string(TRAY_ID);
  spec.icon = app_context(app).default_window_icon;
  spec.tooltip = std::string(PRODUCT_NAME);
  spec.menu = std::move(*menu);
  // The left click goes to on_icon_event instead, where it shows "main".
  spec.menu_on_left_click = false;
  spec.on_menu_event = [app, autostart_item](const MenuEvent& event) {
    handle_tray_menu_event(app, autostart_item, event);
  };
  spec.on_icon_event = [app](const TrayIconEvent& event) { handle_tray_icon_event(app, event); };
  // If building fails, the error returns at this point and the check item is never handed out.
  PLUMORA_TRY(built, tray.build_tray(std::move(spec)));
  return autostart_item;
}

void handle_tray_icon_event(const ApplicationHandle& app, const TrayIconEvent& event) {
  // Only the release of a left-button click counts. Presses and other buttons are ignored.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up) {
    show_main_window(app);
  }
}

namespace {

void switch_autostart(const ApplicationHandle& app,
                      const std::shared_ptr<CheckItemBackend>& autostart_item) {
  // An unreadable state counts as off, so the switch then tries to enable autostart.
  auto current = autostart_is_enabled(app);
  const bool was_on = current && *current;
  const bool now_on = !was_on;
  // If the switch fails, the check mark keeps its old state and the failure only goes to stderr.
  if (auto status = was_on ? disable_autostart(app) : enable_autostart(app); !status.ok()) {
    print_stderr(app, "[tray] 开机启动切换失败: " + status.error().display() + "\n");
    return;
  }
  // The mark takes the computed new state rather than a value read back from the system. The item
  // may be null, and then only the console line is written.
  if (autostart_item) (void)autostart_item->set_checked(now_on);
  print_stdout(app, std::string("[tray] 开机启动 = ") + (now_on ? "true" : "false") + "\n");
}

}  // namespace

void handle_tray_menu_event(const ApplicationHandle& app,
                            const std::shared_ptr<CheckItemBackend>& autostart_item,
                            const MenuEvent& event) {
  if (event.id == TRAY_SHOW_ID) {
    show_main_window(app);
  } else if (event.id == TRAY_AUTOSTART_ID) {
    switch_autostart(app, autostart_item);
  } else if (event.id == TRAY_SHORTCUT_ID) {
    // This waits for PowerShell on the thread that delivered the menu event, and a failure is only
    // printed.
    if (auto status = create_desktop_shortcut(app); !status.ok()) {
      print_stderr(app, "[tray] 快捷方式创建失败: " + status.error().display() + "\n");
    }
  } else if (event.id == TRAY_CHECK_ID) {
    // A refused thread means no check this time; the user can choose the item again.
    (void)start_worker_thread(app, "tray-update",
                              [updater_app = app] { run_manual_update_check(updater_app); });
  } else if (event.id == TRAY_QUIT_ID) {
    // Ids that match none of the five are ignored.
    exit_application(app, 0);
  }
}

}  // namespace plumora
