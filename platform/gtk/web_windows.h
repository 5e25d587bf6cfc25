// Web-view windows on GTK 3 and WebKitGTK: building them from a WindowSpec, the operations of
// a PageWindow and the window-event handlers. The view's navigation events are
// navigation_events.h's; what a window that shows the service adds is
// hosted_page/service_window.h's.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/gtk/components_gtk.h"
#include "platform/gtk/hosted_page/downloads.h"
#include "platform/gtk/hosted_page/failure_page.h"
#include "platform/gtk/hosted_page/permission_prompts.h"
#include "platform/gtk/local_origin_server.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/notifications.h"
#include "platform/navigation_tracker.h"

namespace plumora::gtk {

// Everything a window takes from the desktop.
struct WindowEnvironment {
  std::shared_ptr<MainThread> main;
  std::shared_ptr<Runtime> runtime;  // starts the bridge's worker threads
  std::shared_ptr<const ApplicationContext> context;
  std::shared_ptr<LocalOriginServer> origin;
  std::shared_ptr<WindowStateStore> window_state;  // null without the component
  std::vector<std::string> window_state_excluded;
  std::vector<WindowEventHandler> event_handlers;
  std::shared_ptr<DesktopNotifications> notifications;  // null without the component
  std::shared_ptr<const DownloadServices> downloads;    // null: downloads are the engine's
};

// One window's live state; touched on the event-loop thread only.
struct WebWindow {
  std::string label;
  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  bool minimizable = true;
  bool maximizable = true;
  bool always_on_top = false;
  NavigationHook on_navigation;
  PageLoadHook on_page_load;
  std::string bridge_token;  // known only to the top frame's page API
  // What the engine reported of the top-level page: what the hooks hear, and which page the
  // view has committed (the page whose calls the bridge judges).
  NavigationTracker navigation;
  std::shared_ptr<FailureRecovery> failure;  // windows that show the service
};

class GtkWindowBackend;

class GtkWindowManager final : public WindowManager,
                               public std::enable_shared_from_this<GtkWindowManager> {
 public:
  explicit GtkWindowManager(WindowEnvironment env);
  ~GtkWindowManager() override;

  std::optional<PageWindow> find(std::string_view label) override;
  Result<PageWindow> build(WindowSpec spec) override;
  Status remove_app_menu() override;

  // ---- for the page bridge (event-loop thread) ----
  const WindowEnvironment& environment() const { return env_; }
  WebWindow* web_window(std::string_view label);
  std::vector<std::string> labels();

  // ---- for the backends and signal handlers (event-loop thread) ----
  void forget(const std::string& label);
  const std::vector<WindowEventHandler>& event_handlers() const { return env_.event_handlers; }

 private:
  Result<PageWindow> build_here(WindowSpec spec);
  WebKitWebView* make_view(WebKitUserContentManager* content, WebKitSettings* settings);
  WebKitWebContext* web_context();
  // A live window's view, for a new one to share its web process; null when none is open.
  WebKitWebView* any_web_view();

  WindowEnvironment env_;
  WebKitWebContext* web_context_ = nullptr;
  // The user's answers to the permission prompts, for the run.
  std::shared_ptr<PermissionAnswers> permission_answers_ = std::make_shared<PermissionAnswers>();
  std::mutex mu_;  // guards windows_ (find may come from any thread)
  std::map<std::string, std::shared_ptr<GtkWindowBackend>, std::less<>> windows_;
};

// The window a signal handler's data names (its backend), held while the handler runs: a hook
// may close the window, and its state goes with its backend.
struct HeldWindow {
  std::shared_ptr<WindowBackend> backend;
  WebWindow& state;
};
HeldWindow hold_window(gpointer data);

// What a page call brings with it, and how it is answered: exactly once.
struct PageCall;
// Handles one message of a page's bridge (event-loop thread).
void handle_page_call(GtkWindowManager& manager, WebWindow& caller, JSCValue* message,
                      WebKitScriptMessageReply* reply);

// The name of the bridge's script message handler.
inline constexpr const char* BRIDGE_HANDLER_NAME = "plumoraBridge";

// The small script that gives the top frame's page API its channel; carries the token.
std::string bridge_bootstrap_script(const std::string& token);

}  // namespace plumora::gtk
