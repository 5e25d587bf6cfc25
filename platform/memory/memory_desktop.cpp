/*
 * Implements the test desktop over one shared State. Queries and recorders take State's mutex to
 * copy or append. Event drivers look up their target under that mutex and then hand a closure to
 * on_loop, which runs it on the loop thread started in the constructor. run_event_loop runs the
 * setup hook of the builder that build_application stored. wait_for_setup, end_process and
 * fatal_error meet through State's condition variable, and the first exit code and the first fatal
 * message recorded are the ones kept.
 */
#include "platform/memory/memory_desktop.h"

#include <stdexcept>

#include "platform/memory/memory_state.h"

namespace plumora::memory {

std::string_view operation_name(OperationKind kind) {
  switch (kind) {
    case OperationKind::Show:
      return "show";
    case OperationKind::Hide:
      return "hide";
    case OperationKind::Focus:
      return "focus";
    case OperationKind::Restore:
      return "restore";
    case OperationKind::RestoreState:
      return "restore-state";
    case OperationKind::Close:
      return "close";
    case OperationKind::Navigate:
      return "navigate";
    case OperationKind::Script:
      return "script";
    case OperationKind::Build:
      return "build";
    case OperationKind::Move:
      return "move";
    case OperationKind::Open:
      return "open";
    case OperationKind::Notify:
      return "notify";
    case OperationKind::Dialog:
      return "dialog";
    case OperationKind::Process:
      return "process";
    case OperationKind::StartProcess:
      return "start-process";
    case OperationKind::Stdout:
      return "stdout";
    case OperationKind::Stderr:
      return "stderr";
    case OperationKind::Autostart:
      return "autostart";
    case OperationKind::RegisterScheme:
      return "register-scheme";
    case OperationKind::Tray:
      return "tray";
    case OperationKind::Check:
      return "check";
    case OperationKind::RemoveMenu:
      return "remove-menu";
    case OperationKind::Listen:
      return "listen";
    case OperationKind::Exit:
      return "exit";
    case OperationKind::Restart:
      return "restart";
    case OperationKind::EndProcess:
      return "end-process";
    case OperationKind::Fatal:
      return "fatal";
    case OperationKind::WorkerException:
      return "worker-exception";
  }
  // Reached only by a value outside the enumerators, for example an integer cast to OperationKind.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, OperationKind kind) {
  return out << operation_name(kind);
}

std::ostream& operator<<(std::ostream& out, const Operation& op) {
  return out << "{" << op.kind << ", \"" << op.target << "\", \"" << op.detail << "\"}";
}

namespace {

// Throws when parts.lock() yields nothing, which is the case before build_application has stored
// any parts.
ApplicationHandle handle_of(const std::shared_ptr<State>& s) {
  std::lock_guard lock(s->mu);
  auto parts = s->parts.lock();
  if (!parts) throw std::runtime_error("no application has been built on this desktop");
  return ApplicationHandle(parts);
}

// Hands back the shared slot, so the caller can keep using it after the mutex is released and
// while the closure runs on the loop. An unknown label throws on the caller's thread.
std::shared_ptr<State::WindowSlot> slot_of(const std::shared_ptr<State>& s,
                                           std::string_view label) {
  std::lock_guard lock(s->mu);
  auto it = s->windows.find(label);
  if (it == s->windows.end()) {
    throw std::runtime_error("no window labelled \"" + std::string(label) + "\"");
  }
  return it->second;
}
}  // namespace

// The loop thread captures a raw State pointer. This works because the destructor joins the thread
// before state_ can release State.
MemoryDesktop::MemoryDesktop() : state_(std::make_shared<State>()) {
  auto loop = start_thread({"memory-loop"}, [s = state_.get()] { s->loop_main(); });
  if (!loop) throw std::runtime_error("no thread for the memory event loop: " + loop.error().text);
  state_->loop_thread = std::move(*loop);
}

MemoryDesktop::~MemoryDesktop() {
  // Stops the loop first, so that the join below waits for loop_main to return.
  state_->stop_loop();
  if (state_->loop_thread.joinable()) state_->loop_thread.join();
}

Script& MemoryDesktop::script() {
  return state_->script;
}

Result<ApplicationHandle> MemoryDesktop::build_application(ApplicationBuilder builder,
                                                           ApplicationContext context) {
  {
    std::lock_guard lock(state_->mu);
    for (const auto& component : builder.components()) {
      // Component identifiers are recorded in builder order. If more than one window-state
      // registration is present, the last one's excluded labels win.
      state_->components.emplace_back(component_identifier(component));
      if (const auto* window_state = std::get_if<WindowStateRegistration>(&component)) {
        state_->window_state_registered = true;
        state_->window_state_excluded = window_state->excluded_labels;
      }
    }
    state_->builder = builder;
  }
  // The components pointer refers to this local builder, so it is valid only during make_parts.
  return ApplicationHandle(make_parts(state_, std::move(context), &builder.components()));
}

int MemoryDesktop::run_event_loop(const ApplicationHandle& app,
                                  std::function<void(RunEvent)> on_run_event) {
  SetupHook hook;
  {
    std::lock_guard lock(state_->mu);
    // The hook is copied under the mutex and run outside it on the loop thread.
    hook = state_->builder.setup_hook();
  }
  Status status = state_->on_loop([&] {
    // Ready is reported before the hook runs, inside the same loop task.
    if (on_run_event) on_run_event(RunEvent::Ready);
    return hook(app);
  });
  {
    std::lock_guard lock(state_->mu);
    // Set even when the hook failed, so that wait_for_setup wakes.
    state_->setup_done = true;
    state_->cv.notify_all();
  }
  if (!status.ok()) {
    // fatal_error also sets exit_code to 1 unless one was already set.
    fatal_error("Failed to setup app: error encountered during setup hook: " + status.error().text);
    return 1;
  }
  std::unique_lock lock(state_->mu);
  // Blocks until end_process, fatal_error or another setter gives an exit code.
  state_->cv.wait(lock, [&] { return state_->exit_code.has_value(); });
  return *state_->exit_code;
}

void MemoryDesktop::print_stderr(std::string_view text) {
  std::lock_guard lock(state_->mu);
  state_->ops.push_back({OperationKind::Stderr, "", std::string(text)});
  // Each call is both recorded as an operation and appended to the stderr text.
  state_->err += text;
}

void MemoryDesktop::end_process(int code) {
  std::lock_guard lock(state_->mu);
  state_->ops.push_back({OperationKind::EndProcess, "", std::to_string(code)});
  // The first code wins. After end_process(3) and then end_process(0), both are recorded but
  // exit_code stays 3.
  if (!state_->exit_code) state_->exit_code = code;
  state_->cv.notify_all();
}

void MemoryDesktop::fatal_error(std::string_view message) {
  std::lock_guard lock(state_->mu);
  state_->ops.push_back({OperationKind::Fatal, "", std::string(message)});
  state_->err += std::string(message) + "\n";
  // Only the first message is kept as the fatal one, while every message goes to stderr.
  if (!state_->fatal) state_->fatal = std::string(message);
  if (!state_->exit_code) state_->exit_code = 1;
  // Marks setup as ended, so that a waiting wait_for_setup returns false.
  state_->setup_done = true;
  state_->cv.notify_all();
}

ApplicationHandle MemoryDesktop::make_app(ApplicationContext context) {
  return ApplicationHandle(make_parts(state_, std::move(context)));
}

bool MemoryDesktop::wait_for_setup() {
  std::unique_lock lock(state_->mu);
  // Waits at most kSettleLimit of real time, not the manual clock. If the loop ended before setup,
  // exit_code alone satisfies the wait and the result is false.
  if (!state_->cv.wait_for(lock, kSettleLimit,
                           [&] { return state_->setup_done || state_->exit_code.has_value(); })) {
    throw std::runtime_error("the setup hook did not run");
  }
  return state_->setup_done && !state_->fatal;
}

std::vector<Operation> MemoryDesktop::operations() const {
  std::lock_guard lock(state_->mu);
  return state_->ops;
}

std::vector<Operation> MemoryDesktop::operations_of(OperationKind kind) const {
  std::lock_guard lock(state_->mu);
  std::vector<Operation> out;
  for (const auto& op : state_->ops) {
    if (op.kind == kind) out.push_back(op);
  }
  return out;
}

void MemoryDesktop::clear_operations() {
  std::lock_guard lock(state_->mu);
  state_->ops.clear();
}

std::string MemoryDesktop::stdout_text() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::string MemoryDesktop::stderr_text() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<WindowRecord> MemoryDesktop::window(std::string_view label) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return std::nullopt;
  // Returns a copy of the record. A label that has been freed by a close gives nothing.
  return it->second->record;
}

std::vector<std::string> MemoryDesktop::component_order() const {
  std::lock_guard lock(state_->mu);
  return state_->components;
}

std::optional<int> MemoryDesktop::exit_code() const {
  std::lock_guard lock(state_->mu);
  return state_->exit_code;
}

std::optional<std::string> MemoryDesktop::fatal_message() const {
  std::lock_guard lock(state_->mu);
  return state_->fatal;
}

std::vector<MessageDialog> MemoryDesktop::dialogs() const {
  std::lock_guard lock(state_->mu);
  return state_->dialogs;
}

std::vector<ProcessCommand> MemoryDesktop::processes() const {
  std::lock_guard lock(state_->mu);
  return state_->processes;
}

std::vector<std::string> MemoryDesktop::listened_events() const {
  std::lock_guard lock(state_->mu);
  return state_->listened;
}

bool MemoryDesktop::user_navigates(std::string_view label, std::string_view url) {
  auto slot = slot_of(state_, label);
  // The URL is parsed on the caller's thread, so a bad one throws before the loop sees anything.
  auto parsed = parse_url_text(url);
  if (!parsed) throw std::runtime_error("not a URL: " + std::string(url));
  return state_->on_loop([&] { return slot->decide_and_go(*parsed); });
}

void MemoryDesktop::page_load(std::string_view label, PageLoadKind kind) {
  auto slot = slot_of(state_, label);
  state_->on_loop([&] { slot->report_page_load(kind); });
}

void MemoryDesktop::request_close(std::string_view label) {
  auto slot = slot_of(state_, label);
  state_->on_loop([&] { slot->close_through_handlers(); });
}

void MemoryDesktop::emit_app_event(std::string_view name, std::string_view payload) {
  std::vector<std::function<void(const std::string&)>> targets;
  {
    std::lock_guard lock(state_->mu);
    auto [begin, end] = state_->listeners.equal_range(std::string(name));
    // Listeners are copied under the mutex and called with it released. One added during this
    // delivery hears only later events.
    for (auto it = begin; it != end; ++it) targets.push_back(it->second);
  }
  std::string text(payload);
  state_->on_loop([&] {
    for (const auto& listener : targets) listener(text);
  });
}

void MemoryDesktop::second_instance(std::vector<std::string> args, std::string cwd) {
  SecondInstanceCallback callback;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& component : state_->builder.components()) {
      if (const auto* single = std::get_if<SingleInstanceRegistration>(&component)) {
        // If several single-instance registrations exist, the last one wins. With none, the call
        // does nothing.
        callback = single->on_second_instance;
      }
    }
  }
  if (!callback) return;
  // Throws when no application has been built.
  auto app = handle_of(state_);
  state_->on_loop([&] { callback(app, args, cwd); });
}

void MemoryDesktop::tray_icon_event(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(state_->mu);
    // With no tray built, both handlers stay empty and the event is dropped.
    if (state_->tray) handler = state_->tray->on_icon_event;
  }
  if (handler) state_->on_loop([&] { handler(event); });
}

void MemoryDesktop::tray_menu_event(std::string_view id) {
  std::function<void(const MenuEvent&)> handler;
  {
    std::lock_guard lock(state_->mu);
    if (state_->tray) handler = state_->tray->on_menu_event;
  }
  MenuEvent event{std::string(id)};
  // The closure captures locals by reference, which relies on on_loop waiting for it to finish.
  if (handler) state_->on_loop([&] { handler(event); });
}

std::optional<TraySpec> MemoryDesktop::tray_spec() const {
  std::lock_guard lock(state_->mu);
  return state_->tray;
}

std::chrono::steady_clock::time_point MemoryDesktop::now() const {
  std::lock_guard lock(state_->mu);
  // This is the manual clock, which moves only through advance or a sleep on an outside thread,
  // never with real time.
  return state_->clock;
}

void MemoryDesktop::settle() {
  state_->settle();
}

void MemoryDesktop::advance(std::chrono::nanoseconds duration) {
  state_->advance(duration);
}

size_t MemoryDesktop::sleeping_threads() const {
  std::lock_guard lock(state_->mu);
  return state_->sleepers.size();
}

size_t MemoryDesktop::live_threads() const {
  std::lock_guard lock(state_->mu);
  // Counts worker threads that are still running, whether or not they sleep.
  return state_->live_workers;
}

}  // namespace plumora::memory
