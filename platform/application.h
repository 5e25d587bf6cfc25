// The running application as the program's code sees it: a handle cloned into every callback and
// worker thread, the builder that start-up fills, and the desktop that builds and runs it.
//
// Threading: the event-loop thread runs every window, page-load, navigation, tray and menu
// callback. post_to_event_loop is the one way to run work there, safe from any thread; window
// operations called from a worker are marshalled there by the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "platform/components.h"
#include "platform/context.h"
#include "platform/system.h"
#include "platform/window.h"

namespace plumora {

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Queues the task for the event-loop thread; runs it at once when called there. Fails once
  // the loop no longer takes work (the task is then dropped unrun).
  virtual Status post(std::function<void()> task) = 0;
  virtual bool on_loop_thread() const = 0;
  // The listener stays for the life of the process and gets each event's payload text.
  virtual void listen(std::string event_name, std::function<void(const std::string&)> listener) = 0;
  // The orderly end: components' exit handling (window state is saved), then exit with code.
  // Returns to the caller; the process ends shortly after.
  virtual void exit(int code) = 0;
  // The same, then the program starts again.
  virtual void restart() = 0;
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual std::optional<PageWindow> find(std::string_view label) = 0;
  // Builds on the event-loop thread; from a worker it waits for the answer.
  virtual Result<PageWindow> build(WindowSpec spec) = 0;
  virtual Status remove_app_menu() = 0;
};

// ---- threads ----
// Every thread starts through start_thread (lib/thread.h) under a name by its role, the name the
// system's tools show (top -H, gdb); the worker threads of the program's own code through
// Runtime::start_worker_thread, so that the in-memory desktop counts them and runs their sleeps
// on its clock. The program's threads, by name:
//
//   (the process)   the event loop: the thread that makes the desktop; ends with the process
//   context-build   builds the context on an 8 MiB stack (run_application, through
//                   run_on_sized_thread); joined once the context is built
//   load-watchdog   watches one load of "main" (start_load_watchdog); ends by itself: a newer
//                   watchdog, a finished load, the error page
//   close-exit      ends the program after "main" closed without a tray host (shell/startup.cpp)
//   startup-update  the start-up update check (setup_application); ends with the check, or with
//                   the process for an update
//   tray-update     the check of the tray's "检查更新", one per click; the same
//   page-notification  a page's notification call, one per call (the page commands); ends
//                   once the notification service has answered
//   package-hash    hashes the portable download, one per download; joined when it ends
//   prefault        touches the pages of a large buffer (start_prefault, lib); joined when the
//                   buffer grows or is filled
//   reaper          waits for one started process (start_process, GTK); ends when it exits
//   local-origin    serves the local origin (start_local_origin, GTK); joined when it stops
//   memory-loop     the in-memory desktop's event loop, in unit tests
//   slow-engine     the in-memory desktop's delayed first page of a window, in unit tests
//
// The libraries underneath (GLib, the web engine, D-Bus) run threads of their own.

// Threads and time. The in-memory desktop replaces the clock so timelines run in milliseconds.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Default stack, detached at once; the name is the thread's role (the list above).
  virtual Status start_worker_thread(std::string name, std::function<void()> body) = 0;
  // A worker named "worker", for tests that do not care which role it plays.
  Status start_worker_thread(std::function<void()> body) {
    return start_worker_thread("worker", std::move(body));
  }
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

struct ApplicationParts {
  std::shared_ptr<const ApplicationContext> context;
  std::shared_ptr<EventLoop> loop;
  std::shared_ptr<WindowManager> windows;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<SystemServices> system;
  // Always built: the tray is part of every desktop, with or without a tray host.
  std::shared_ptr<TrayComponent> tray;
  // Null when their component was not registered; the accessors below end the process then.
  std::shared_ptr<DialogComponent> dialogs;
  std::shared_ptr<NotificationComponent> notifications;
  std::shared_ptr<AutostartComponent> autostart;
  std::shared_ptr<UrlSchemeComponent> url_scheme;
  std::shared_ptr<OpenerComponent> opener;
};

// Cheap to copy; every copy reaches the same application.
class ApplicationHandle {
 public:
  ApplicationHandle() = default;
  explicit ApplicationHandle(std::shared_ptr<const ApplicationParts> parts)
      : parts_(std::move(parts)) {}
  const ApplicationParts& parts() const { return *parts_; }
  bool valid() const { return parts_ != nullptr; }

 private:
  std::shared_ptr<const ApplicationParts> parts_;
};

// ---- builder and components ----
using SecondInstanceCallback = std::function<void(
    const ApplicationHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

namespace window_state_flags {
constexpr uint32_t SIZE = 1 << 0;
constexpr uint32_t POSITION = 1 << 1;
constexpr uint32_t MAXIMIZED = 1 << 2;
constexpr uint32_t VISIBLE = 1 << 3;
constexpr uint32_t DECORATIONS = 1 << 4;
constexpr uint32_t FULLSCREEN = 1 << 5;
constexpr uint32_t ALL = SIZE | POSITION | MAXIMIZED | VISIBLE | DECORATIONS | FULLSCREEN;
}  // namespace window_state_flags

// One registration per component, holding what start-up sets in code for it.
struct SingleInstanceRegistration {
  SecondInstanceCallback on_second_instance;
};
struct WindowStateRegistration {
  uint32_t flags = 0;
  std::vector<std::string> excluded_labels;
};
struct UpdaterRegistration {};
struct DeepLinkRegistration {};
struct OpenerRegistration {};
struct DialogRegistration {};
struct NotificationRegistration {};
struct AutostartRegistration {
  std::vector<std::string> launch_args;
};
using ComponentSpec =
    std::variant<SingleInstanceRegistration, WindowStateRegistration, UpdaterRegistration,
                 DeepLinkRegistration, OpenerRegistration, DialogRegistration,
                 NotificationRegistration, AutostartRegistration>;

// "single-instance", "window-state", "updater", "deep-link", "opener", "dialog", "notification"
// or "autostart".
std::string_view component_identifier(const ComponentSpec& component);

ComponentSpec single_instance_component(SecondInstanceCallback callback);
ComponentSpec window_state_component(uint32_t flags, std::vector<std::string> excluded_labels);
ComponentSpec updater_component();
ComponentSpec deep_link_component();
ComponentSpec opener_component();
ComponentSpec dialog_component();
ComponentSpec notification_component();
ComponentSpec autostart_component(std::vector<std::string> launch_args);

using WindowEventHandler = std::function<void(const PageWindow& window, WindowEvent& event)>;
// The same with the application the window belongs to. The handle is empty (not valid()) for
// events that come while the application is being torn down.
using AppWindowEventHandler =
    std::function<void(const ApplicationHandle& app, const PageWindow& window, WindowEvent& event)>;
using SetupHook = std::function<Status(const ApplicationHandle& app)>;

class ApplicationBuilder {
 public:
  ApplicationBuilder& register_component(ComponentSpec component) {
    components_.push_back(std::move(component));
    return *this;
  }
  ApplicationBuilder& register_window_event_handler(AppWindowEventHandler handler) {
    window_event_handlers_.push_back(std::move(handler));
    return *this;
  }
  ApplicationBuilder& register_window_event_handler(WindowEventHandler handler) {
    return register_window_event_handler(
        [handler = std::move(handler)](const ApplicationHandle&, const PageWindow& window,
                                       WindowEvent& event) { handler(window, event); });
  }
  ApplicationBuilder& register_setup_hook(SetupHook hook) {
    setup_hook_ = std::move(hook);
    return *this;
  }
  const std::vector<ComponentSpec>& components() const { return components_; }
  const std::vector<AppWindowEventHandler>& window_event_handlers() const {
    return window_event_handlers_;
  }
  const SetupHook& setup_hook() const { return setup_hook_; }

 private:
  std::vector<ComponentSpec> components_;
  std::vector<AppWindowEventHandler> window_event_handlers_;
  SetupHook setup_hook_ = [](const ApplicationHandle&) { return success(); };
};

enum class RunEvent { Ready, ExitRequested, Exit };

// The desktop a process runs on: GTK for the program, memory for unit tests.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Sets the components up in registration order. A second launch ends inside the
  // single-instance component here (exit code 0, before any window exists).
  virtual Result<ApplicationHandle> build_application(ApplicationBuilder builder,
                                                      ApplicationContext context) = 0;
  // Runs the loop; when ready the setup hook runs once on the loop thread, and a setup error
  // ends the program with "Failed to setup app: error encountered during setup hook: " + text.
  // Returns the exit code when the loop ends (the real desktop ends the process instead).
  virtual int run_event_loop(const ApplicationHandle& app,
                             std::function<void(RunEvent)> on_run_event) = 0;
  virtual void print_stderr(std::string_view text) = 0;
  // Ends the process at once with the code (the in-memory desktop records it and returns).
  virtual void end_process(int code) = 0;
  // A fatal error: the message on standard error, then a non-zero end.
  virtual void fatal_error(std::string_view message) = 0;
};

// ---- what the program calls, through the handle ----
// A part whose component start-up never registered: a fault of the program, not of the
// desktop, so the process ends at once with a message that names the component.
[[noreturn]] void unregistered_component(std::string_view identifier);
template <class Part>
Part& registered_part(const std::shared_ptr<Part>& part, std::string_view identifier) {
  if (!part) unregistered_component(identifier);
  return *part;
}

inline const ApplicationContext& app_context(const ApplicationHandle& app) {
  return *app.parts().context;
}
inline const SemanticVersion& package_version(const ApplicationHandle& app) {
  return app_context(app).package_info.version;
}
inline const std::string& bundle_identifier(const ApplicationHandle& app) {
  return app_context(app).config.identifier;
}
// Nothing when the component has no entry.
const nlohmann::json* component_setting(const ApplicationHandle& app, std::string_view component);

inline std::optional<PageWindow> find_window(const ApplicationHandle& app, std::string_view label) {
  return app.parts().windows->find(label);
}
inline Result<PageWindow> build_window(const ApplicationHandle& app, WindowSpec spec) {
  return app.parts().windows->build(std::move(spec));
}
inline Status remove_app_menu(const ApplicationHandle& app) {
  return app.parts().windows->remove_app_menu();
}
inline Status post_to_event_loop(const ApplicationHandle& app, std::function<void()> task) {
  return app.parts().loop->post(std::move(task));
}
inline void listen_app_event(const ApplicationHandle& app, std::string name,
                             std::function<void(const std::string&)> listener) {
  app.parts().loop->listen(std::move(name), std::move(listener));
}
inline void exit_application(const ApplicationHandle& app, int code) {
  app.parts().loop->exit(code);
}
inline void restart_application(const ApplicationHandle& app) {
  app.parts().loop->restart();
}

inline Status start_worker_thread(const ApplicationHandle& app, std::string name,
                                  std::function<void()> body) {
  return app.parts().runtime->start_worker_thread(std::move(name), std::move(body));
}
inline Status start_worker_thread(const ApplicationHandle& app, std::function<void()> body) {
  return app.parts().runtime->start_worker_thread(std::move(body));
}
inline void sleep_for(const ApplicationHandle& app, std::chrono::nanoseconds duration) {
  app.parts().runtime->sleep_for(duration);
}
inline std::chrono::steady_clock::time_point monotonic_now(const ApplicationHandle& app) {
  return app.parts().runtime->now();
}

inline void print_stdout(const ApplicationHandle& app, std::string_view text) {
  app.parts().system->print_stdout(text);
}
inline void print_stderr(const ApplicationHandle& app, std::string_view text) {
  app.parts().system->print_stderr(text);
}
inline Result<std::filesystem::path> temp_directory(const ApplicationHandle& app) {
  return app.parts().system->temp_directory();
}
inline Result<std::filesystem::path> current_executable_path(const ApplicationHandle& app) {
  return app.parts().system->current_executable_path();
}
inline Result<std::filesystem::path> app_data_directory(const ApplicationHandle& app) {
  return app.parts().system->app_data_directory();
}
inline EnvValue read_env(const ApplicationHandle& app, std::string_view name) {
  return app.parts().system->read_env(name);
}
inline Result<ProcessOutput> run_process(const ApplicationHandle& app, const ProcessCommand& cmd) {
  return app.parts().system->run_process(cmd);
}
inline Status start_process(const ApplicationHandle& app, const ProcessCommand& cmd) {
  return app.parts().system->start_process(cmd);
}

inline bool show_message_dialog(const ApplicationHandle& app, const MessageDialog& dialog) {
  return registered_part(app.parts().dialogs, "dialog").show_message_dialog(dialog);
}
inline Status show_notification(const ApplicationHandle& app, const std::string& title,
                                const std::string& body) {
  return registered_part(app.parts().notifications, "notification").show_notification(title, body);
}
inline TrayComponent& tray_component(const ApplicationHandle& app) {
  return *app.parts().tray;
}
inline bool tray_host_present(const ApplicationHandle& app) {
  return app.parts().tray->host_present();
}
inline Result<bool> autostart_is_enabled(const ApplicationHandle& app) {
  return registered_part(app.parts().autostart, "autostart").is_enabled();
}
inline Status enable_autostart(const ApplicationHandle& app) {
  return registered_part(app.parts().autostart, "autostart").enable();
}
inline Status disable_autostart(const ApplicationHandle& app) {
  return registered_part(app.parts().autostart, "autostart").disable();
}
inline std::vector<std::string> configured_url_schemes(const ApplicationHandle& app) {
  return registered_part(app.parts().url_scheme, "deep-link").configured_schemes();
}
inline Status register_url_scheme(const ApplicationHandle& app, std::string_view scheme) {
  return registered_part(app.parts().url_scheme, "deep-link").register_url_scheme(scheme);
}
inline Status open_in_browser(const ApplicationHandle& app, std::string_view text,
                              std::optional<std::string> program = std::nullopt) {
  return registered_part(app.parts().opener, "opener").open_in_browser(text, std::move(program));
}

// The builder's handlers as a backend calls them, each given the application that the parts
// belong to while it lives.
std::vector<WindowEventHandler> bind_window_event_handlers(
    const std::vector<AppWindowEventHandler>& handlers,
    std::weak_ptr<const ApplicationParts> parts);

// ---- a thread with a given stack, joined by the caller (start-up's context thread) ----
enum class ThreadOutcome { Finished, EndedAbnormally, NotCreated };
// Runs body on a new thread with that name and stack size and joins it. A body that throws
// ends abnormally.
ThreadOutcome run_on_sized_thread(const std::string& name, size_t stack_size,
                                  const std::function<void()>& body);

}  // namespace plumora
