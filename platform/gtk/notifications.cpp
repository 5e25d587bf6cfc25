/*
 * Wraps libnotify. show creates a notification, sends it to the session's service and keeps it in
 * a map keyed by the service's id until close removes it, so active can list what is shown. Every
 * public method takes the one mutex, so shown notifications and the separately kept channel
 * records stay consistent across threads; the service is called while that lock is held. Before a
 * notification is shown, its body is escaped only when the service reports the body-markup
 * capability, which is asked over D-Bus with a blocking call.
 */
#include "platform/gtk/notifications.h"

#include <libnotify/notify.h>

#include "platform/gtk/glib_errors.h"

namespace plumora::gtk {

namespace {
constexpr const char* NOTIFY_FAILED = "the desktop notification could not be shown";
constexpr const char* UNKNOWN_NOTIFICATION = "no such notification";
// The action a notification server runs when the notification itself is clicked.
constexpr const char* DEFAULT_ACTION = "default";
constexpr const char* DEFAULT_ACTION_LABEL = "打开";

// libnotify gets free_activation as this action's free function, so the heap callback is deleted
// when the action goes.
void run_activation(NotifyNotification*, char*, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}

void free_activation(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// The desktop notification service on the session bus.
constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
constexpr const char* NOTIFICATIONS_INTERFACE = "org.freedesktop.Notifications";

// Servers that read markup in bodies would take a "<" or "&" of the text for markup: the body
// goes to them escaped, once, whoever shows it. The capabilities are asked on the bus directly:
// libnotify's own query warns on standard error when no server is there, a normal state.
std::string body_for_server(const std::string& body) {
  bool markup = false;
  // With no session bus, or no answer from the service within the default timeout, markup stays
  // false and the body goes out unescaped.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_INTERFACE, "GetCapabilities",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) {
      GVariantIter* caps = nullptr;
      const gchar* cap = nullptr;
      g_variant_get(reply, "(as)", &caps);
      // "&s" borrows each string from the reply, so cap is valid only until the reply is unreffed
      // below.
      while (g_variant_iter_next(caps, "&s", &cap)) {
        if (g_strcmp0(cap, "body-markup") == 0) markup = true;
      }
      g_variant_iter_free(caps);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  if (!markup) return body;
  // For example "a < b & c" becomes "a &lt; b &amp; c".
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  std::string out = escaped;
  g_free(escaped);
  return out;
}
}  // namespace

// libnotify is initialised once per process; a later instance keeps the first app name.
DesktopNotifications::DesktopNotifications(std::string app_name) {
  if (!notify_is_initted()) notify_init(app_name.c_str());
}

DesktopNotifications::~DesktopNotifications() {
  // Each kept notification holds one reference from its creation, dropped here.
  for (auto& [id, shown] : shown_) g_object_unref(shown.notification);
}

Status DesktopNotifications::show_notification(const std::string& title, const std::string& body) {
  auto id = show(title, body);
  if (!id) return id.error();
  return success();
}

Result<int32_t> DesktopNotifications::show(const std::string& title, const std::string& body,
                                           std::function<void()> on_activate) {
  std::lock_guard lock(mu_);
  // An empty body skips the capability query and is sent as null, so the notification has a title
  // only.
  const std::string shown_body = body.empty() ? body : body_for_server(body);
  NotifyNotification* notification = notify_notification_new(
      title.c_str(), shown_body.empty() ? nullptr : shown_body.c_str(), nullptr);
  if (on_activate) {
    // The service's signal reaches the proxy's context: the default one, the event loop's.
    notify_notification_add_action(
        notification, DEFAULT_ACTION, DEFAULT_ACTION_LABEL, run_activation,
        new std::function<void()>(std::move(on_activate)), free_activation);
  }
  GError* error = nullptr;
  // On failure nothing is kept: the new notification is released and the error text comes from
  // NOTIFY_FAILED and the GError.
  if (!notify_notification_show(notification, &error)) {
    g_object_unref(notification);
    return make_error(take_error_text(NOTIFY_FAILED, error));
  }
  gint id = 0;
  // The id is read after showing, since the service assigns it in its answer.
  g_object_get(notification, "id", &id, nullptr);
  // If the service reuses an id still in the map, the older object's reference is dropped and
  // replaced, so each id holds one object. info keeps the body as given, not the escaped one.
  auto [it, fresh] = shown_.try_emplace(id, Shown{notification, {id, title, body}});
  if (!fresh) {
    g_object_unref(it->second.notification);
    it->second = Shown{notification, {id, title, body}};
  }
  return static_cast<int32_t>(id);
}

Status DesktopNotifications::close(int32_t id) {
  std::lock_guard lock(mu_);
  auto it = shown_.find(id);
  if (it == shown_.end()) return failure(UNKNOWN_NOTIFICATION);
  GError* error = nullptr;
  // The entry is removed whether or not the service closed it, so a failed close still forgets the
  // notification.
  gboolean closed = notify_notification_close(it->second.notification, &error);
  g_object_unref(it->second.notification);
  shown_.erase(it);
  if (!closed) return failure(take_error_text(NOTIFY_FAILED, error));
  return success();
}

std::vector<ShownNotification> DesktopNotifications::active() {
  std::lock_guard lock(mu_);
  std::vector<ShownNotification> out;
  // A copy, so callers read it without holding the lock.
  for (const auto& [id, shown] : shown_) out.push_back(shown.info);
  return out;
}

void DesktopNotifications::put_channel(const std::string& id, nlohmann::json channel) {
  std::lock_guard lock(mu_);
  // Putting an id that already exists replaces its record.
  channels_[id] = std::move(channel);
}

void DesktopNotifications::remove_channel(const std::string& id) {
  std::lock_guard lock(mu_);
  channels_.erase(id);
}

nlohmann::json DesktopNotifications::channels() {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  // Channels come out in the map's sorted id order.
  for (const auto& [id, channel] : channels_) out.push_back(channel);
  return out;
}

}  // namespace plumora::gtk
