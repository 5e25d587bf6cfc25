// The tray icon as a StatusNotifierItem on the session bus, registered with the
// StatusNotifierWatcher whenever one is present, and its menu exported with libdbusmenu. No
// watcher (no tray host) is a normal state: the item waits on the bus and registers when a
// watcher appears. What the watcher last said (registered or not, a host or not) is kept, so
// that the program can ask at once whether anyone shows the icon.
#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/gtk/components_gtk.h"
#include "platform/gtk/theme_icon.h"
#include "platform/gtk/xdg.h"

namespace plumora::gtk {

namespace {

namespace sni {
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
constexpr const char* REGISTER_ITEM = "RegisterStatusNotifierItem";
constexpr const char* HOST_REGISTERED_PROPERTY = "IsStatusNotifierHostRegistered";
constexpr const char* HOST_REGISTERED_SIGNAL = "StatusNotifierHostRegistered";
constexpr const char* HOST_UNREGISTERED_SIGNAL = "StatusNotifierHostUnregistered";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_INTROSPECTION = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";
}  // namespace sni

using Post = std::function<void(std::function<void()>)>;

// dbusmenu reads "_" as a mnemonic mark; "__" shows one underscore.
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// The pixmaps, ARGB32 in network byte order as the item protocol wants them; an image whose
// pixels do not match its size is left out.
GVariant* pixmaps_of(const std::vector<RgbaImage>& icons) {
  std::vector<GVariant*> pixmaps;
  for (const auto& icon : icons) {
    if (icon.width == 0 || icon.height == 0 ||
        icon.pixels.size() != size_t{icon.width} * icon.height * 4)
      continue;
    std::vector<uint8_t> argb(icon.pixels.size());
    for (size_t i = 0; i + 3 < icon.pixels.size(); i += 4) {
      argb[i] = icon.pixels[i + 3];
      argb[i + 1] = icon.pixels[i];
      argb[i + 2] = icon.pixels[i + 1];
      argb[i + 3] = icon.pixels[i + 2];
    }
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    pixmaps.push_back(g_variant_new("(ii@ay)", static_cast<gint32>(icon.width),
                                    static_cast<gint32>(icon.height), data));
  }
  if (pixmaps.empty()) return empty_pixmaps();
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), pixmaps.data(), pixmaps.size());
}

// What the item shows for the icon it was given. The program's own icon comes at every size the
// build has, with its name in the icon theme when that is installed, so that a panel picks a
// sharp one at any scale; any other image comes as it is.
struct ItemIcon {
  std::vector<RgbaImage> pixmaps;
  std::string name;
};

bool same_image(const RgbaImage& a, const RgbaImage& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

ItemIcon item_icon(const std::optional<RgbaImage>& icon, const std::optional<RgbaImage>& own,
                   const std::string& name) {
  if (!icon) return {};
  if (!own || !same_image(*icon, *own)) return {{*icon}, {}};
  ItemIcon shown{icon_at_every_size(*icon), {}};
  std::error_code ec;
  if (!name.empty() &&
      std::filesystem::is_regular_file(
          theme_icon_path(xdg_data_home(), name, static_cast<int>(icon->width)), ec))
    shown.name = name;
  return shown;
}

// The live check mark: set from the menu handler, shown through the exported menu item.
class DbusmenuCheck final : public CheckItemBackend {
 public:
  DbusmenuCheck(bool checked, Post post) : checked_(checked), post_(std::move(post)) {}
  ~DbusmenuCheck() override {
    if (item_) g_object_unref(item_);
  }

  Status set_checked(bool checked) override {
    checked_ = checked;
    std::lock_guard lock(mutex_);
    if (!item_) return success();
    DbusmenuMenuitem* item = DBUSMENU_MENUITEM(g_object_ref(item_));
    post_([item, checked] {
      dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      g_object_unref(item);
    });
    return success();
  }

  bool is_checked() const override { return checked_; }

  void attach(DbusmenuMenuitem* item) {
    std::lock_guard lock(mutex_);
    if (item_) g_object_unref(item_);
    item_ = DBUSMENU_MENUITEM(g_object_ref(item));
  }

 private:
  std::atomic<bool> checked_;
  Post post_;
  std::mutex mutex_;
  DbusmenuMenuitem* item_ = nullptr;
};

// Whether the watcher that is on the bus now holds the item and has a host. Shared with the bus
// callbacks, which may outlive the item. Written on the event-loop thread, read from any.
struct HostPresence {
  std::atomic<bool> registered{false};
  // A watcher that cannot say whether it has a host is taken to be one.
  std::atomic<bool> host{true};
  // Each appearance of the watcher; an answer that belongs to an earlier one is dropped.
  std::atomic<unsigned> generation{0};
  bool present() const { return registered && host; }
};

using SharedPresence = std::shared_ptr<HostPresence>;

// A call's callback data: the presence and the watcher appearance the call was made for.
struct PresenceCall {
  SharedPresence presence;
  unsigned generation;
};

void on_host_property(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PresenceCall> call(static_cast<PresenceCall*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;  // no answer: keep taking the watcher for a host
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (call->generation == call->presence->generation && value &&
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    call->presence->host = g_variant_get_boolean(value);
  }
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
}

void ask_host_registered(GDBusConnection* bus, const SharedPresence& presence) {
  g_dbus_connection_call(
      bus, sni::WATCHER_NAME, sni::WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", sni::WATCHER_INTERFACE, sni::HOST_REGISTERED_PROPERTY),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_host_property,
      new PresenceCall{presence, presence->generation});
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PresenceCall> call(static_cast<PresenceCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error) g_error_free(error);
  if (!reply) return;
  g_variant_unref(reply);
  if (call->generation != call->presence->generation) return;
  call->presence->registered = true;
  ask_host_registered(G_DBUS_CONNECTION(source), call->presence);
}

class StatusNotifierItem final : public TrayHandleBackend {
 public:
  StatusNotifierItem(TraySpec settings, ItemIcon icon, Post post)
      : settings_(std::move(settings)), icon_(std::move(icon)), post_(std::move(post)) {}

  ~StatusNotifierItem() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (bus_ && host_signal_id_) g_dbus_connection_signal_unsubscribe(bus_, host_signal_id_);
    if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (bus_ && !bus_name_.empty()) release_name();
    if (menu_server_) g_object_unref(menu_server_);
    if (bus_) g_object_unref(bus_);
  }

  const std::string& id() const override { return settings_.id; }

  bool host_present() const { return presence_->present(); }

  void flush() {
    if (bus_) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // Exports item and menu and waits for a watcher. Without a session bus there is nothing to
  // show the item on; that counts like a bus without a tray host.
  void start() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_ || g_dbus_connection_is_closed(bus_)) return;
    build_menu();
    if (!export_item()) return;
    claim_name();
    // Both host signals, from whichever connection owns the watcher name.
    host_signal_id_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, sni::WATCHER_INTERFACE, nullptr, sni::WATCHER_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, new SharedPresence(presence_),
        [](gpointer data) { delete static_cast<SharedPresence*>(data); });
    watch_id_ =
        g_bus_watch_name_on_connection(bus_, sni::WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, this, nullptr);
  }

 private:
  void build_menu() {
    menu_server_ = dbusmenu_server_new(sni::MENU_PATH);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (auto& entry : settings_.menu.entries) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (entry.kind == MenuEntry::Kind::Separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                       menu_label(entry.text).c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        if (entry.kind == MenuEntry::Kind::Check) {
          auto check = std::dynamic_pointer_cast<DbusmenuCheck>(entry.check);
          if (!check) {
            check = std::make_shared<DbusmenuCheck>(entry.checked, post_);
            entry.check = check;
          }
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                         DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             check->is_checked()
                                                 ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
          check->attach(item);
        }
        g_signal_connect_data(
            item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
            new MenuChoice{this, entry.id},
            [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); },
            static_cast<GConnectFlags>(0));
      }
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    dbusmenu_server_set_root(menu_server_, root);
    g_object_unref(root);
  }

  bool export_item() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(sni::ITEM_INTROSPECTION, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, sni::ITEM_PATH, info->interfaces[0],
                                                   &vtable, this, nullptr, nullptr);
    return object_id_ != 0;
  }

  // The item's well-known name; when it cannot be had, the unique name serves as well.
  void claim_name() {
    static std::atomic<int> counter{0};
    std::string name =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    if (result == 1) {
      bus_name_ = name;
      service_ = name;
    } else {
      service_ = g_dbus_connection_get_unique_name(bus_);
    }
  }

  void release_name() {
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
  }

  // A watcher appeared (at start, or a panel that started or restarted): register with it.
  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    HostPresence& presence = *self->presence_;
    ++presence.generation;
    presence.registered = false;
    presence.host = true;
    g_dbus_connection_call(bus, sni::WATCHER_NAME, sni::WATCHER_PATH, sni::WATCHER_INTERFACE,
                           sni::REGISTER_ITEM, g_variant_new("(s)", self->service_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered,
                           new PresenceCall{self->presence_, presence.generation});
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    HostPresence& presence = *static_cast<StatusNotifierItem*>(data)->presence_;
    ++presence.generation;
    presence.registered = false;
  }

  // A host came or went: read the watcher's answer again (another host may remain).
  static void on_watcher_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*,
                                const gchar* signal, GVariant*, gpointer data) {
    std::string_view name = signal;
    if (name != sni::HOST_REGISTERED_SIGNAL && name != sni::HOST_UNREGISTERED_SIGNAL) return;
    ask_host_registered(bus, *static_cast<SharedPresence*>(data));
  }

  struct MenuChoice {
    StatusNotifierItem* item;
    std::string id;
  };

  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* choice = static_cast<MenuChoice*>(data);
    auto handler = choice->item->settings_.on_menu_event;
    if (!handler) return;
    choice->item->post_([handler, event = MenuEvent{choice->id}] { handler(event); });
  }

  void icon_event(TrayIconEvent::Button button) {
    auto handler = settings_.on_icon_event;
    if (!handler) return;
    TrayIconEvent event{TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Up};
    post_([handler, event] { handler(event); });
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string_view name = method;
    if (name == "Activate") {
      self->icon_event(TrayIconEvent::Button::Left);
    } else if (name == "ContextMenu") {
      // The host opens the exported menu itself.
      self->icon_event(TrayIconEvent::Button::Right);
    } else if (name == "SecondaryActivate") {
      self->icon_event(TrayIconEvent::Button::Middle);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const TraySpec& settings = self->settings_;
    std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(settings.id.c_str());
    if (name == "Title") return g_variant_new_string(settings.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps_of(self->icon_.pixmaps);
    if (name == "IconName") return g_variant_new_string(self->icon_.name.c_str());
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
      return g_variant_new_string("");
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), settings.tooltip.c_str(), "");
    // An item that is only a menu has the host open the menu on a left click too.
    if (name == "ItemIsMenu") return g_variant_new_boolean(settings.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(sni::MENU_PATH);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  TraySpec settings_;
  ItemIcon icon_;
  Post post_;
  GDBusConnection* bus_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  guint host_signal_id_ = 0;
  SharedPresence presence_ = std::make_shared<HostPresence>();
  std::string bus_name_;
  std::string service_;
};

class StatusNotifierTray final : public TrayComponent {
 public:
  StatusNotifierTray(const ApplicationContext& context, Post post)
      : identifier_(context.config.identifier),
        own_icon_(context.default_window_icon),
        post_(std::move(post)) {}

  Result<MenuEntry> make_item(std::string id, std::string text, bool enabled,
                              std::optional<std::string> accelerator) override {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::Item;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.enabled = enabled;
    entry.accelerator = std::move(accelerator);
    return entry;
  }

  Result<MenuEntry> make_check_item(std::string id, std::string text, bool enabled, bool checked,
                                    std::optional<std::string> accelerator) override {
    auto entry = make_item(std::move(id), std::move(text), enabled, std::move(accelerator));
    entry->kind = MenuEntry::Kind::Check;
    entry->checked = checked;
    entry->check = std::make_shared<DbusmenuCheck>(checked, post_);
    return entry;
  }

  Result<MenuEntry> make_separator() override {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::Separator;
    return entry;
  }

  Result<Menu> make_menu(std::vector<MenuEntry> entries) override {
    return Menu{std::move(entries)};
  }

  Result<TrayHandle> build_tray(TraySpec settings) override {
    ItemIcon icon = item_icon(settings.icon, own_icon_, identifier_);
    auto item = std::make_shared<StatusNotifierItem>(std::move(settings), std::move(icon), post_);
    item->start();
    // The icon stays until the process ends, whether or not the caller keeps the handle.
    std::lock_guard lock(mu_);
    items_.push_back(item);
    return TrayHandle(item);
  }

  bool host_present() override {
    std::lock_guard lock(mu_);
    for (const auto& item : items_)
      if (item->host_present()) return true;
    return false;
  }

  void flush() {
    std::lock_guard lock(mu_);
    for (const auto& item : items_) item->flush();
  }

 private:
  std::string identifier_;             // the icon's name in the icon theme
  std::optional<RgbaImage> own_icon_;  // the program's own icon
  Post post_;
  std::mutex mu_;
  std::vector<std::shared_ptr<StatusNotifierItem>> items_;
};

}  // namespace

void flush_tray_bus(TrayComponent& tray) {
  if (auto* status_notifier = dynamic_cast<StatusNotifierTray*>(&tray)) status_notifier->flush();
}

std::shared_ptr<TrayComponent> make_tray_component(
    const ApplicationContext& context, std::function<void(std::function<void()>)> post) {
  return std::make_shared<StatusNotifierTray>(context, std::move(post));
}

}  // namespace plumora::gtk
