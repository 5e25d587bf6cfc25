// The desktop components the program registers: dialogs, notifications, tray and menus,
// autostart, URL scheme and opener. Each is one interface; the real desktop and the in-memory
// one implement them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "platform/context.h"

namespace plumora {

// ---- dialogs ----
enum class DialogKind { Info, Warning, Error };

struct DialogButtons {
  enum class Kind { Ok, OkCustom, OkCancelCustom };
  Kind kind = Kind::Ok;
  std::string ok_label;      // OkCustom, OkCancelCustom
  std::string cancel_label;  // OkCancelCustom
};

struct MessageDialog {
  std::string title;
  DialogKind kind = DialogKind::Info;
  std::string text;
  DialogButtons buttons;
};

class DialogComponent {
 public:
  virtual ~DialogComponent() = default;
  // Blocks the calling thread (never the event loop) until answered; true only for OK.
  virtual bool show_message_dialog(const MessageDialog& dialog) = 0;
};

// ---- notifications ----
class NotificationComponent {
 public:
  virtual ~NotificationComponent() = default;
  virtual Status show_notification(const std::string& title, const std::string& body) = 0;
};

// ---- tray and menus ----
// The live side of a check item: setting its mark updates the shown menu.
class CheckItemBackend {
 public:
  virtual ~CheckItemBackend() = default;
  virtual Status set_checked(bool checked) = 0;
  virtual bool is_checked() const = 0;
};

struct MenuEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::shared_ptr<CheckItemBackend> check;  // Kind::Check only; shared with the menu handler
};

struct Menu {
  std::vector<MenuEntry> entries;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct MenuEvent {
  std::string id;
};

struct TraySpec {
  std::string id;
  std::optional<RgbaImage> icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  std::function<void(const MenuEvent&)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class TrayHandleBackend {
 public:
  virtual ~TrayHandleBackend() = default;
  virtual const std::string& id() const = 0;
};
using TrayHandle = std::shared_ptr<TrayHandleBackend>;

class TrayComponent {
 public:
  virtual ~TrayComponent() = default;
  virtual Result<MenuEntry> make_item(std::string id, std::string text, bool enabled,
                                      std::optional<std::string> accelerator) = 0;
  virtual Result<MenuEntry> make_check_item(std::string id, std::string text, bool enabled,
                                            bool checked,
                                            std::optional<std::string> accelerator) = 0;
  virtual Result<MenuEntry> make_separator() = 0;
  virtual Result<Menu> make_menu(std::vector<MenuEntry> entries) = 0;
  // Event handlers run on the event-loop thread.
  virtual Result<TrayHandle> build_tray(TraySpec spec) = 0;
  // Whether a tray host shows a built icon now: false without one, and until the icon is known
  // to it. Answered at once, from any thread, with what the desktop last heard.
  virtual bool host_present() = 0;
};

// ---- autostart ----
class AutostartComponent {
 public:
  virtual ~AutostartComponent() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// ---- URL scheme (deep link) ----
// The application event a running program hears links of its schemes by; its payload is a JSON
// array of the URL texts.
inline constexpr std::string_view DEEP_LINK_EVENT = "deep-link://new-url";

class UrlSchemeComponent {
 public:
  virtual ~UrlSchemeComponent() = default;
  // The schemes of the "deep-link" settings, in order.
  virtual std::vector<std::string> configured_schemes() = 0;
  virtual Status register_url_scheme(std::string_view scheme) = 0;
};

// ---- opener ----
class OpenerComponent {
 public:
  virtual ~OpenerComponent() = default;
  // No program: the system's default handler for the text's scheme. Never through a shell.
  virtual Status open_in_browser(std::string_view text, std::optional<std::string> program) = 0;
};

}  // namespace plumora
