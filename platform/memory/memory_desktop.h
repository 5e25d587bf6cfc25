// The in-memory desktop for unit tests: windows, tray, dialogs, processes and console kept in
// memory, every operation recorded in order, scripted results, and a manual clock behind
// sleep_for so that long timelines run in milliseconds.
//
// Threads are real: worker threads run, the event loop is a thread of its own that runs posted
// tasks and every hook. Tests drive events (a user navigation, a finished load, a tray click)
// and then call settle() or advance() to let everything that follows run to a quiet point.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/application.h"

namespace plumora::memory {

// What the desktop was asked to do, in order: `kind` names the operation; `target` is the
// window label or other subject; `detail` the argument text (URL, script, coordinates "x,y",
// message text). Navigate and Close are recorded when the program asks; the navigation hook and
// the window-event handlers hear of them later, on the loop thread.
enum class OperationKind {
  Show,
  Hide,
  Focus,
  Restore,
  RestoreState,  // the window-state component showed a tracked window while it was built
  Close,
  Navigate,
  Script,
  Build,
  Move,
  Open,
  Notify,
  Dialog,
  Process,
  StartProcess,
  Stdout,
  Stderr,
  Autostart,
  RegisterScheme,
  Tray,
  Check,  // a tray check item's mark set
  RemoveMenu,
  Listen,
  Exit,
  Restart,
  EndProcess,
  Fatal,
  WorkerException,
};
// "show", "restore-state", "start-process", ...: for failure messages.
std::string_view operation_name(OperationKind kind);
std::ostream& operator<<(std::ostream& out, OperationKind kind);

struct Operation {
  OperationKind kind;
  std::string target;
  std::string detail;
  bool operator==(const Operation&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Operation& op);

struct WindowRecord {
  WindowSpec spec;
  std::string url;  // current page address text
  bool visible = false;
  bool focused = false;
  bool closed = false;
  std::optional<std::pair<int32_t, int32_t>> position;
  // Where a centred window was placed while it was built, before anything showed it.
  std::optional<std::pair<int32_t, int32_t>> built_at;
};

struct Script {
  // Window building: a label listed here fails with this text.
  std::map<std::string, std::string> build_failures;
  // current_page_url of a label fails with this text.
  std::map<std::string, std::string> url_failures;
  // The monitor every window is on; nullopt: no monitor. monitor_error: the lookup fails.
  std::optional<MonitorGeometry> monitor = MonitorGeometry{0, 0, 1920, 1080, 1.0};
  std::optional<std::string> monitor_error;
  // The engine asks a label's navigation hook about its first page this long after the window
  // was built, on the manual clock (a busy machine); labels not listed: at once.
  std::map<std::string, std::chrono::nanoseconds> first_page_delays;
  // Origins ("http://127.0.0.1:41234") that refuse every connection. A load there comes to
  // an end at once, as on the real desktop: the page-load hook hears it start and finish, and
  // the window names the address that failed.
  std::set<std::string> refusing_origins;
  // The address a window reports for an app page ("index.html" -> this origin + "/").
  std::string local_origin = "http://app.localhost";
  // Window-state component: labels whose saved state says hidden.
  std::set<std::string> saved_hidden;
  // Dialog answers: called with each dialog; default answers false.
  std::function<bool(const MessageDialog&)> dialog_answer;
  // Processes: run_process results; default: the program is not found.
  std::function<Result<ProcessOutput>(const ProcessCommand&)> run_process;
  std::function<Status(const ProcessCommand&)> start_process;
  // Paths and environment.
  std::optional<std::filesystem::path> executable_path =
      std::filesystem::path("/opt/plumora/plumora-desktop");
  std::optional<std::filesystem::path> temp_dir = std::filesystem::path("/tmp");
  std::optional<std::filesystem::path> app_data_dir;
  std::map<std::string, EnvValue> env;
  // Autostart.
  bool autostart_enabled = false;
  std::optional<std::string> autostart_read_error;
  std::optional<std::string> autostart_switch_error;
  // URL scheme registration.
  std::vector<std::string> url_schemes = {"plumora"};
  std::optional<std::string> register_scheme_error;
  // Tray building fails with this text.
  std::optional<std::string> tray_error;
  // A tray host shows the built icon (none is shown before the icon is built).
  bool tray_host = true;
  // The menu removal fails with this text.
  std::optional<std::string> remove_menu_error;
  // Notifications fail with this text.
  std::optional<std::string> notification_error;
  // Opener fails with this text.
  std::optional<std::string> opener_error;
  // post_to_event_loop refuses work.
  bool loop_refuses_work = false;
};

class MemoryDesktop : public Desktop {
 public:
  MemoryDesktop();
  ~MemoryDesktop() override;

  // Set before driving events; the desktop reads it from its own threads.
  Script& script();

  // ---- Desktop ----
  Result<ApplicationHandle> build_application(ApplicationBuilder builder,
                                              ApplicationContext context) override;
  int run_event_loop(const ApplicationHandle& app,
                     std::function<void(RunEvent)> on_run_event) override;
  void print_stderr(std::string_view text) override;
  void end_process(int code) override;
  void fatal_error(std::string_view message) override;

  // A handle without a builder, for tests of single handlers.
  ApplicationHandle make_app(ApplicationContext context);
  // Blocks until run_event_loop has run the setup hook (true) or the loop ended first (false).
  bool wait_for_setup();

  // ---- what happened ----
  std::vector<Operation> operations() const;
  std::vector<Operation> operations_of(OperationKind kind) const;
  void clear_operations();
  std::string stdout_text() const;
  std::string stderr_text() const;
  std::optional<WindowRecord> window(std::string_view label) const;
  std::vector<std::string> component_order() const;
  std::optional<int> exit_code() const;  // from exit_application or end_process
  std::optional<std::string> fatal_message() const;
  std::vector<MessageDialog> dialogs() const;
  std::vector<ProcessCommand> processes() const;  // run and started, in order
  std::vector<std::string> listened_events() const;

  // ---- driving events (each runs on the loop thread and waits for it) ----
  // A navigation of the window's top-level page: the hook decides; allowed ones change the URL.
  bool user_navigates(std::string_view label, std::string_view url);
  void page_load(std::string_view label, PageLoadKind kind);
  // The user closes the window: the window-event handlers hear CloseRequested and may keep
  // it; one that goes sends Destroyed and frees its label. close_window takes the same road.
  void request_close(std::string_view label);
  void emit_app_event(std::string_view name, std::string_view payload);
  void second_instance(std::vector<std::string> args, std::string cwd);
  void tray_icon_event(const TrayIconEvent& event);
  void tray_menu_event(std::string_view id);
  std::optional<TraySpec> tray_spec() const;

  // ---- time ----
  std::chrono::steady_clock::time_point now() const;
  // Waits until the loop is idle and every worker thread sleeps or has ended. A sleep on a
  // thread the desktop did not start (the test's own) moves the clock on by itself.
  void settle();
  // Moves the manual clock forward, waking sleepers in deadline order and settling after each.
  void advance(std::chrono::nanoseconds duration);
  size_t sleeping_threads() const;
  size_t live_threads() const;

  // ---- used by the implementation ----
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plumora::memory
