// Desktop notifications through the session's notification service (libnotify, D-Bus
// org.freedesktop.Notifications). No service on the bus is a normal state: an error value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/components.h"

typedef struct _NotifyNotification NotifyNotification;

namespace plumora::gtk {

struct ShownNotification {
  int32_t id = 0;
  std::string title;
  std::string body;
};

// Any thread; each call waits for the service's answer.
class DesktopNotifications final : public NotificationComponent {
 public:
  explicit DesktopNotifications(std::string app_name);
  ~DesktopNotifications() override;

  Status show_notification(const std::string& title, const std::string& body) override;
  // The service's id of the shown notification. The body is plain text: a service that reads
  // markup gets it escaped. With on_activate, activating the notification (its default action)
  // runs it on the event-loop thread.
  Result<int32_t> show(const std::string& title, const std::string& body,
                       std::function<void()> on_activate = nullptr);
  Status close(int32_t id);
  std::vector<ShownNotification> active();

  // Channels are only kept, for pages that group their notifications.
  void put_channel(const std::string& id, nlohmann::json channel);
  void remove_channel(const std::string& id);
  nlohmann::json channels();

 private:
  struct Shown {
    NotifyNotification* notification;
    ShownNotification info;
  };
  std::mutex mu_;
  std::map<int32_t, Shown> shown_;
  std::map<std::string, nlohmann::json> channels_;
};

}  // namespace plumora::gtk
