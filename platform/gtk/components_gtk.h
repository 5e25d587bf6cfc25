// How the GTK desktop (desktop.cpp) reaches the Linux forms of its components. The desktop owns
// the application, the event loop and the windows; each component lives in a file of its own.
// Everything here is called on the event-loop thread unless it says otherwise.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"

namespace plumora::gtk {

// Paths, environment, processes and console of the real system (system_services.cpp).
std::shared_ptr<SystemServices> make_system_services(const ApplicationContext& context);

// ---- single instance (single_instance.cpp) ----
// A per-user lock and a local socket named from the identifier. For the first instance it
// starts listening and calls on_message on the event-loop thread (through the GLib main
// context) with each later launch's arguments (program path first) and working directory.
// For a later launch it sends the message and answers not first: the caller ends with code 0.
struct SingleInstance;
struct SingleInstanceStart {
  bool first = false;
  // A later launch whose message the running instance did not take in time: the line the
  // caller prints before it ends with code 0 all the same.
  std::optional<BoxedError> undelivered;
};
// argv: the whole command line of this launch. While another instance holds the lock this is
// never first. Without a lock to be had, the socket alone decides.
SingleInstanceStart single_instance_acquire(
    const std::string& identifier, const std::vector<std::string>& argv,
    std::function<void(std::vector<std::string>, std::string)> on_message,
    std::shared_ptr<SingleInstance>& out_instance);

// ---- window state (window_state.cpp) ----
class WindowStateStore {
 public:
  virtual ~WindowStateStore() = default;
  // While a window is being created: applies the saved size, position, maximized, decorations
  // and full-screen state, and answers whether to show and focus it now (true when the saved
  // state says visible, when nothing is saved, or when the label is not tracked).
  virtual bool restore(const std::string& label, GtkWindow* window) = 0;
  // Remembers a tracked window until it is destroyed, so that save() can read it at exit.
  virtual void track(const std::string& label, GtkWindow* window) = 0;
  // At application exit: writes every tracked window's state, whole, through a rename.
  virtual void save() = 0;
};
std::shared_ptr<WindowStateStore> make_window_state_store(const std::string& identifier,
                                                          uint32_t flags,
                                                          std::vector<std::string> excluded);

// ---- URL scheme (deep_link.cpp) ----
std::shared_ptr<UrlSchemeComponent> make_url_scheme_component(
    const ApplicationContext& context, std::shared_ptr<SystemServices> system);
// The "deep-link://new-url" payload (a JSON array of URL texts) for links of the configured
// schemes on this launch's command line, or nothing when there are none.
std::optional<std::string> deep_link_payload_from_args(const ApplicationContext& context,
                                                       const std::vector<std::string>& argv);

// ---- opener (opener.cpp) ----
std::shared_ptr<OpenerComponent> make_opener_component();

// ---- autostart (autostart.cpp) ----
std::shared_ptr<AutostartComponent> make_autostart_component(const ApplicationContext& context,
                                                             std::shared_ptr<SystemServices> system,
                                                             std::vector<std::string> launch_args);

// ---- tray (tray.cpp) ----
// post runs a task on the event-loop thread; menu and icon handlers are called through it.
std::shared_ptr<TrayComponent> make_tray_component(const ApplicationContext& context,
                                                   std::function<void(std::function<void()>)> post);
// Sends whatever the tray's bus connection still holds (the answer to a menu click that ended
// the program); called when the event loop has ended, before the process goes.
void flush_tray_bus(TrayComponent& tray);

}  // namespace plumora::gtk
