// The notification-area icon and its menu: the user's way back to "main" and out of the
// program.
#pragma once

#include <memory>
#include <string_view>

#include "platform/application.h"
#include "platform/components.h"

namespace plumora {

inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::string_view TRAY_SHOW_ID = "tray-show";
inline constexpr std::string_view TRAY_AUTOSTART_ID = "tray-autostart";
inline constexpr std::string_view TRAY_SHORTCUT_ID = "tray-shortcut";
inline constexpr std::string_view TRAY_CHECK_ID = "tray-check";
inline constexpr std::string_view TRAY_QUIT_ID = "tray-quit";

// Builds the icon and the menu of 8 entries; any failure is returned. Gives the check item
// "tray-autostart", so that a later switch outside the menu can set its mark.
Result<std::shared_ptr<CheckItemBackend>> build_tray(const ApplicationHandle& app);

void handle_tray_icon_event(const ApplicationHandle& app, const TrayIconEvent& event);

void handle_tray_menu_event(const ApplicationHandle& app,
                            const std::shared_ptr<CheckItemBackend>& autostart_item,
                            const MenuEvent& event);

}  // namespace plumora
