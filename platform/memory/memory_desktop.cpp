#include "platform/memory/memory_desktop.h"

#include <algorithm>
#include <future>
#include <list>
#include <stdexcept>

#include "lib/thread.h"

namespace plumora::memory {

namespace {
// Every wait for quiet has a real-time limit, so that a fault in a test hangs nothing.
constexpr auto kSettleLimit = std::chrono::seconds(30);
constexpr const char* WINDOW_CLOSED_ERROR = "the window is closed";
constexpr const char* NO_PAGE_ERROR = "the window shows no page yet";
constexpr const char* LOOP_ENDED_ERROR = "the event loop takes no more work";

thread_local bool tls_is_worker = false;
thread_local bool tls_is_loop = false;

std::string page_text(const WindowPage& page, const std::string& local_origin) {
  if (const auto* app_page = std::get_if<AppPage>(&page)) {
    if (app_page->name == "index.html") return local_origin + "/";
    return local_origin + "/" + app_page->name;
  }
  return std::get<ParsedUrl>(page).text;
}
}  // namespace

struct Sleeper {
  std::chrono::steady_clock::time_point deadline;
  bool woken = false;
};

struct MemoryDesktop::State : std::enable_shared_from_this<MemoryDesktop::State> {
  Script script;

  mutable std::mutex mu;
  std::condition_variable cv;

  std::vector<Operation> ops;
  std::string out;
  std::string err;
  std::vector<std::string> components;
  std::optional<int> exit_code;
  std::optional<std::string> fatal;
  std::vector<MessageDialog> dialogs;
  std::vector<ProcessCommand> processes;
  std::vector<std::string> listened;
  std::multimap<std::string, std::function<void(const std::string&)>> listeners;
  std::optional<TraySpec> tray;
  ApplicationBuilder builder;
  bool window_state_registered = false;
  std::vector<std::string> window_state_excluded;
  std::weak_ptr<const ApplicationParts> parts;
  bool setup_done = false;

  struct WindowSlot;
  std::map<std::string, std::shared_ptr<WindowSlot>, std::less<>> windows;

  // The event loop: a thread of its own running queued tasks.
  Thread loop_thread;
  std::deque<std::function<void()>> queue;
  bool loop_busy = false;
  bool loop_stopped = false;

  // Manual clock and the threads it governs.
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
  std::list<Sleeper*> sleepers;
  size_t live_workers = 0;
  size_t running_workers = 0;

  void record(std::string kind, std::string target, std::string detail) {
    std::lock_guard lock(mu);
    ops.push_back({std::move(kind), std::move(target), std::move(detail)});
  }

  // ---- loop ----
  void loop_main() {
    tls_is_loop = true;
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return loop_stopped || !queue.empty(); });
      if (loop_stopped) {
        queue.clear();
        loop_busy = false;
        cv.notify_all();
        return;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      loop_busy = true;
      lock.unlock();
      task();
      lock.lock();
      loop_busy = false;
      cv.notify_all();
    }
  }

  Status post(std::function<void()> task) {
    if (script.loop_refuses_work) return failure(LOOP_ENDED_ERROR);
    if (tls_is_loop) {
      task();
      return success();
    }
    return queue_later(std::move(task));
  }

  // Work the engine does by itself (a navigation's policy question): behind whatever the loop
  // runs now, also when the loop thread itself asked.
  Status queue_later(std::function<void()> task) {
    std::lock_guard lock(mu);
    if (loop_stopped) return failure(LOOP_ENDED_ERROR);
    queue.push_back(std::move(task));
    cv.notify_all();
    return success();
  }

  // Runs fn on the loop thread and waits for it (inline on the loop thread itself).
  template <class F>
  auto on_loop(F fn) -> decltype(fn()) {
    if (tls_is_loop) return fn();
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mu);
      if (loop_stopped) throw std::runtime_error("the memory event loop has ended");
      queue.push_back([promise, fn]() mutable {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      });
      cv.notify_all();
    }
    return future.get();
  }

  void stop_loop() {
    std::lock_guard lock(mu);
    loop_stopped = true;
    cv.notify_all();
  }

  // ---- clock ----
  void sleep_for(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mu);
    if (!tls_is_worker) {
      // The test's own thread: nobody else would move the clock for it.
      clock += duration;
      cv.notify_all();
      return;
    }
    Sleeper me{clock + duration};
    sleepers.push_back(&me);
    --running_workers;
    cv.notify_all();
    cv.wait(lock, [&] { return me.woken; });
    // advance() removed us and counted us running again before waking us.
  }

  bool quiet_locked() const { return queue.empty() && !loop_busy && running_workers == 0; }

  void settle() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kSettleLimit, [&] { return quiet_locked(); })) {
      throw std::runtime_error("memory desktop did not settle: a thread is still busy");
    }
  }

  void advance(std::chrono::nanoseconds duration) {
    settle();
    std::chrono::steady_clock::time_point target;
    {
      std::lock_guard lock(mu);
      target = clock + duration;
    }
    while (true) {
      {
        std::lock_guard lock(mu);
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto* s : sleepers) {
          if (s->deadline <= target && (!next || s->deadline < *next)) next = s->deadline;
        }
        if (!next) {
          clock = target;
          break;
        }
        clock = std::max(clock, *next);
        for (auto it = sleepers.begin(); it != sleepers.end();) {
          if ((*it)->deadline <= clock) {
            (*it)->woken = true;
            ++running_workers;
            it = sleepers.erase(it);
          } else {
            ++it;
          }
        }
        cv.notify_all();
      }
      settle();
    }
    settle();
  }

  Status start_worker(std::function<void()> body) {
    {
      std::lock_guard lock(mu);
      ++live_workers;
      ++running_workers;
    }
    auto self = shared_from_this();
    auto thread = start_thread({"worker"}, [self, body = std::move(body)] {
      tls_is_worker = true;
      try {
        body();
      } catch (...) {
        self->record("worker-exception", "", "");
      }
      std::lock_guard lock(self->mu);
      --self->live_workers;
      --self->running_workers;
      self->cv.notify_all();
    });
    if (!thread) {
      std::lock_guard lock(mu);
      --live_workers;
      --running_workers;
      cv.notify_all();
      return std::move(thread).take_error();
    }
    thread->detach();
    return success();
  }
};

// ---- windows ----
struct MemoryDesktop::State::WindowSlot : WindowBackend {
  std::weak_ptr<State> state;
  WindowRecord record;
  std::string label_text;

  const std::string& label() const override { return label_text; }

  Status op(std::string kind, std::string detail, const std::function<void(WindowRecord&)>& act) {
    auto s = state.lock();
    if (!s) return failure("the application has ended");
    std::lock_guard lock(s->mu);
    if (record.closed) return failure(WINDOW_CLOSED_ERROR);
    s->ops.push_back({std::move(kind), label_text, std::move(detail)});
    act(record);
    return success();
  }

  Status show() override {
    return op("show", "", [](WindowRecord& r) { r.visible = true; });
  }
  Status hide() override {
    return op("hide", "", [](WindowRecord& r) {
      r.visible = false;
      r.focused = false;
    });
  }
  Status restore() override {
    return op("restore", "", [](WindowRecord&) {});
  }
  Status focus() override {
    return op("focus", "", [](WindowRecord& r) { r.focused = true; });
  }
  Status close() override {
    auto s = state.lock();
    if (!s) return failure("the application has ended");
    {
      // Recorded in the caller's order; the handlers decide later, on the loop thread.
      std::lock_guard lock(s->mu);
      if (record.closed) return failure(WINDOW_CLOSED_ERROR);
      s->ops.push_back({"close", label_text, ""});
    }
    auto self = shared_slot();
    if (tls_is_loop) {
      self->close_through_handlers();
      return success();
    }
    return s->post([self] { self->close_through_handlers(); });
  }
  Status navigate(const ParsedUrl& url) override {
    auto s = state.lock();
    if (!s) return failure("the application has ended");
    if (auto status = op("navigate", url.text, [](WindowRecord&) {}); !status.ok()) return status;
    // Like the engine: the hook sees the navigation later, on the loop thread.
    auto self = shared_slot();
    auto go = [self, url] { self->decide_and_go(url); };
    return tls_is_loop ? s->queue_later(std::move(go)) : s->post(std::move(go));
  }
  Status run_script(std::string script) override {
    return op("script", std::move(script), [](WindowRecord&) {});
  }
  Result<ParsedUrl> current_url() override {
    auto s = state.lock();
    if (!s) return make_error("the application has ended");
    std::string text;
    {
      std::lock_guard lock(s->mu);
      auto failure_it = s->script.url_failures.find(label_text);
      if (failure_it != s->script.url_failures.end()) return make_error(failure_it->second);
      text = record.url;
    }
    if (text.empty()) return make_error(NO_PAGE_ERROR);
    return parse_url_text(text);
  }
  Result<std::optional<MonitorGeometry>> monitor() override {
    auto s = state.lock();
    if (!s) return make_error("the application has ended");
    std::lock_guard lock(s->mu);
    if (s->script.monitor_error) return make_error(*s->script.monitor_error);
    return s->script.monitor;
  }
  Status move_to(int32_t x, int32_t y) override {
    return op("move", std::to_string(x) + "," + std::to_string(y),
              [x, y](WindowRecord& r) { r.position = std::make_pair(x, y); });
  }

  // Runs on the loop thread.
  bool decide_and_go(const ParsedUrl& url) {
    NavigationHook hook;
    {
      auto s = state.lock();
      if (!s) return false;
      std::lock_guard lock(s->mu);
      if (record.closed) return false;
      hook = record.spec.on_navigation;
    }
    bool allowed = !hook || hook(url);
    if (allowed) {
      auto s = state.lock();
      if (!s) return false;
      std::lock_guard lock(s->mu);
      record.url = url.text;
    }
    return allowed;
  }

  // Runs on the loop thread, queued by build: the first page is a program navigation like
  // any other. A refused one leaves the window on no page at all.
  void load_first_page(const std::string& text) {
    auto url = parse_url_text(text);
    bool allowed = false;
    if (url) {
      allowed = decide_and_go(*url);
    } else {
      auto s = state.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      allowed = !record.spec.on_navigation;  // an address no hook can be asked about
    }
    if (allowed) return;
    auto s = state.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (!record.closed) record.url.clear();
  }

  // Runs on the loop thread; the program's close and the user's take this one road. Any
  // handler may keep the window; one that goes is announced as Destroyed and then forgotten,
  // so that its label is free again.
  void close_through_handlers() {
    auto s = state.lock();
    if (!s) return;
    std::vector<WindowEventHandler> handlers;
    {
      std::lock_guard lock(s->mu);
      if (record.closed) return;
      handlers = s->builder.window_event_handlers();
    }
    PageWindow window(shared_slot());
    auto prevented = std::make_shared<bool>(false);
    WindowEvent request{WindowEvent::Kind::CloseRequested, [prevented] { *prevented = true; }};
    for (const auto& handler : handlers) handler(window, request);
    if (*prevented) return;
    {
      std::lock_guard lock(s->mu);
      if (record.closed) return;  // a handler closed it already
      record.closed = true;
      record.visible = false;
      record.focused = false;
    }
    WindowEvent destroyed{WindowEvent::Kind::Destroyed, nullptr};
    for (const auto& handler : handlers) handler(window, destroyed);
    std::lock_guard lock(s->mu);
    auto it = s->windows.find(label_text);
    if (it != s->windows.end() && it->second.get() == this) s->windows.erase(it);
  }

  std::shared_ptr<WindowSlot> shared_slot() { return self_ref.lock(); }
  std::weak_ptr<WindowSlot> self_ref;
};

namespace {
using State = MemoryDesktop::State;

class MemoryLoop final : public EventLoop {
 public:
  explicit MemoryLoop(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Status post(std::function<void()> task) override { return s_->post(std::move(task)); }
  bool on_loop_thread() const override { return tls_is_loop; }
  void listen(std::string name, std::function<void(const std::string&)> listener) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"listen", name, ""});
    s_->listened.push_back(name);
    s_->listeners.emplace(std::move(name), std::move(listener));
  }
  void exit(int code) override {
    {
      std::lock_guard lock(s_->mu);
      s_->ops.push_back({"exit", "", std::to_string(code)});
      if (!s_->exit_code) s_->exit_code = code;
      s_->cv.notify_all();
    }
  }
  void restart() override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"restart", "", ""});
    if (!s_->exit_code) s_->exit_code = 0;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

class MemoryWindows final : public WindowManager {
 public:
  explicit MemoryWindows(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::optional<PageWindow> find(std::string_view label) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->windows.find(label);
    if (it == s_->windows.end()) return std::nullopt;
    return PageWindow(it->second);
  }

  // On the loop thread, like the real desktop: a close posted just before is done by then.
  Result<PageWindow> build(WindowSpec spec) override {
    try {
      return s_->on_loop([&] { return build_here(std::move(spec)); });
    } catch (const std::runtime_error& e) {
      return make_error(e.what());
    }
  }
  Status remove_app_menu() override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"remove-menu", "", ""});
    if (s_->script.remove_menu_error) return failure(*s_->script.remove_menu_error);
    return success();
  }

 private:
  Result<PageWindow> build_here(WindowSpec spec) {
    std::unique_lock lock(s_->mu);
    s_->ops.push_back({"build", spec.label, page_text(spec.page, s_->script.local_origin)});
    auto failure_it = s_->script.build_failures.find(spec.label);
    if (failure_it != s_->script.build_failures.end()) return make_error(failure_it->second);
    if (s_->windows.count(spec.label)) {
      return make_error("a window labelled \"" + spec.label + "\" already exists");
    }
    auto slot = std::make_shared<State::WindowSlot>();
    slot->state = s_;
    slot->self_ref = slot;
    slot->label_text = spec.label;
    slot->record.url = page_text(spec.page, s_->script.local_origin);
    slot->record.visible = spec.visible;
    slot->record.focused = spec.visible && spec.focused;
    bool tracked = s_->window_state_registered &&
                   std::find(s_->window_state_excluded.begin(), s_->window_state_excluded.end(),
                             spec.label) == s_->window_state_excluded.end();
    if (tracked && !s_->script.saved_hidden.count(spec.label)) {
      // The window-state component shows and focuses a tracked window while it is created.
      s_->ops.push_back({"restore-state", spec.label, "shown"});
      slot->record.visible = true;
      slot->record.focused = true;
    }
    std::string first_page = slot->record.url;
    slot->record.spec = std::move(spec);
    s_->windows[slot->label_text] = slot;
    lock.unlock();
    // The engine asks the navigation hook about the first page once the builder has its
    // window, not inside build.
    (void)s_->queue_later([slot, first_page] { slot->load_first_page(first_page); });
    return PageWindow(slot);
  }

  std::shared_ptr<State> s_;
};

class MemoryRuntime final : public Runtime {
 public:
  explicit MemoryRuntime(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Status start_worker_thread(std::function<void()> body) override {
    return s_->start_worker(std::move(body));
  }
  void sleep_for(std::chrono::nanoseconds duration) override { s_->sleep_for(duration); }
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(s_->mu);
    return s_->clock;
  }

 private:
  std::shared_ptr<State> s_;
};

std::string joined_command(const ProcessCommand& command) {
  std::string text = command.program;
  for (const auto& arg : command.args) text += "\x1f" + arg;
  return text;
}

class MemorySystem final : public SystemServices {
 public:
  explicit MemorySystem(std::shared_ptr<State> s) : s_(std::move(s)) {}

  Result<std::filesystem::path> temp_directory() override {
    std::lock_guard lock(s_->mu);
    if (!s_->script.temp_dir) return make_error("no temporary folder");
    return *s_->script.temp_dir;
  }
  Result<std::filesystem::path> current_executable_path() override {
    std::lock_guard lock(s_->mu);
    if (!s_->script.executable_path) return make_error("the executable's path is unknown");
    return *s_->script.executable_path;
  }
  Result<std::filesystem::path> app_data_directory() override {
    std::lock_guard lock(s_->mu);
    if (!s_->script.app_data_dir) return make_error("no application-data folder");
    return *s_->script.app_data_dir;
  }
  EnvValue read_env(std::string_view name) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->script.env.find(std::string(name));
    return it == s_->script.env.end() ? EnvValue{} : it->second;
  }
  Result<ProcessOutput> run_process(const ProcessCommand& command) override {
    std::function<Result<ProcessOutput>(const ProcessCommand&)> runner;
    {
      std::lock_guard lock(s_->mu);
      s_->ops.push_back({"process", command.program, joined_command(command)});
      s_->processes.push_back(command);
      runner = s_->script.run_process;
    }
    if (!runner) return make_error("program not found");
    return runner(command);
  }
  Status start_process(const ProcessCommand& command) override {
    std::function<Status(const ProcessCommand&)> starter;
    {
      std::lock_guard lock(s_->mu);
      s_->ops.push_back({"start-process", command.program, joined_command(command)});
      s_->processes.push_back(command);
      starter = s_->script.start_process;
    }
    return starter ? starter(command) : success();
  }
  void print_stdout(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"stdout", "", std::string(text)});
    s_->out += text;
  }
  void print_stderr(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"stderr", "", std::string(text)});
    s_->err += text;
  }

 private:
  std::shared_ptr<State> s_;
};

class MemoryDialogs final : public DialogComponent {
 public:
  explicit MemoryDialogs(std::shared_ptr<State> s) : s_(std::move(s)) {}
  bool show_message_dialog(const MessageDialog& dialog) override {
    std::function<bool(const MessageDialog&)> answer;
    {
      std::lock_guard lock(s_->mu);
      s_->ops.push_back({"dialog", dialog.title, dialog.text});
      s_->dialogs.push_back(dialog);
      answer = s_->script.dialog_answer;
    }
    return answer ? answer(dialog) : false;
  }

 private:
  std::shared_ptr<State> s_;
};

class MemoryNotifications final : public NotificationComponent {
 public:
  explicit MemoryNotifications(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Status show_notification(const std::string& title, const std::string& body) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"notify", title, body});
    if (s_->script.notification_error) return failure(*s_->script.notification_error);
    return success();
  }

 private:
  std::shared_ptr<State> s_;
};

class MemoryCheckItem final : public CheckItemBackend {
 public:
  MemoryCheckItem(std::shared_ptr<State> s, std::string id, bool checked)
      : s_(std::move(s)), id_(std::move(id)), checked_(checked) {}
  Status set_checked(bool checked) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"check", id_, checked ? "true" : "false"});
    checked_ = checked;
    return success();
  }
  bool is_checked() const override {
    std::lock_guard lock(s_->mu);
    return checked_;
  }

 private:
  std::shared_ptr<State> s_;
  std::string id_;
  bool checked_;
};

class MemoryTrayHandle final : public TrayHandleBackend {
 public:
  explicit MemoryTrayHandle(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }

 private:
  std::string id_;
};

class MemoryTray final : public TrayComponent {
 public:
  explicit MemoryTray(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<MenuEntry> make_item(std::string id, std::string text, bool enabled,
                              std::optional<std::string> accelerator) override {
    return MenuEntry{MenuEntry::Kind::Item,  std::move(id), std::move(text), enabled, false,
                     std::move(accelerator), nullptr};
  }
  Result<MenuEntry> make_check_item(std::string id, std::string text, bool enabled, bool checked,
                                    std::optional<std::string> accelerator) override {
    auto check = std::make_shared<MemoryCheckItem>(s_, id, checked);
    return MenuEntry{MenuEntry::Kind::Check, std::move(id), std::move(text), enabled, checked,
                     std::move(accelerator), check};
  }
  Result<MenuEntry> make_separator() override {
    return MenuEntry{MenuEntry::Kind::Separator, "", "", true, false, std::nullopt, nullptr};
  }
  Result<Menu> make_menu(std::vector<MenuEntry> entries) override {
    return Menu{std::move(entries)};
  }
  Result<TrayHandle> build_tray(TraySpec spec) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"tray", spec.id, spec.tooltip});
    if (s_->script.tray_error) return make_error(*s_->script.tray_error);
    auto handle = std::make_shared<MemoryTrayHandle>(spec.id);
    s_->tray = std::move(spec);
    return TrayHandle(handle);
  }

 private:
  std::shared_ptr<State> s_;
};

class MemoryAutostart final : public AutostartComponent {
 public:
  explicit MemoryAutostart(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<bool> is_enabled() override {
    std::lock_guard lock(s_->mu);
    if (s_->script.autostart_read_error) return make_error(*s_->script.autostart_read_error);
    return s_->script.autostart_enabled;
  }
  Status enable() override { return change(true); }
  Status disable() override { return change(false); }

 private:
  Status change(bool on) {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"autostart", "", on ? "enable" : "disable"});
    if (s_->script.autostart_switch_error) return failure(*s_->script.autostart_switch_error);
    s_->script.autostart_enabled = on;
    return success();
  }
  std::shared_ptr<State> s_;
};

class MemoryUrlScheme final : public UrlSchemeComponent {
 public:
  explicit MemoryUrlScheme(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::vector<std::string> configured_schemes() override {
    std::lock_guard lock(s_->mu);
    return s_->script.url_schemes;
  }
  Status register_url_scheme(std::string_view scheme) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"register-scheme", "", std::string(scheme)});
    if (s_->script.register_scheme_error) return failure(*s_->script.register_scheme_error);
    return success();
  }

 private:
  std::shared_ptr<State> s_;
};

class MemoryOpener final : public OpenerComponent {
 public:
  explicit MemoryOpener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Status open_in_browser(std::string_view text, std::optional<std::string> program) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({"open", program.value_or(""), std::string(text)});
    if (s_->script.opener_error) return failure(*s_->script.opener_error);
    return success();
  }

 private:
  std::shared_ptr<State> s_;
};

// With components given, like the real desktop: a component that was not registered leaves
// its part empty. Without (a handle for tests of single handlers): every part is there.
std::shared_ptr<const ApplicationParts> make_parts(
    const std::shared_ptr<State>& s, ApplicationContext context,
    const std::vector<ComponentSpec>* components = nullptr) {
  auto wanted = [components](auto registration) {
    if (!components) return true;
    return std::any_of(components->begin(), components->end(), [](const ComponentSpec& c) {
      return std::holds_alternative<decltype(registration)>(c);
    });
  };
  auto parts = std::make_shared<ApplicationParts>();
  parts->context = std::make_shared<const ApplicationContext>(std::move(context));
  parts->loop = std::make_shared<MemoryLoop>(s);
  parts->windows = std::make_shared<MemoryWindows>(s);
  parts->runtime = std::make_shared<MemoryRuntime>(s);
  parts->system = std::make_shared<MemorySystem>(s);
  if (wanted(DialogRegistration{})) parts->dialogs = std::make_shared<MemoryDialogs>(s);
  if (wanted(NotificationRegistration{})) {
    parts->notifications = std::make_shared<MemoryNotifications>(s);
  }
  parts->tray = std::make_shared<MemoryTray>(s);
  if (wanted(AutostartRegistration{})) parts->autostart = std::make_shared<MemoryAutostart>(s);
  if (wanted(DeepLinkRegistration{})) parts->url_scheme = std::make_shared<MemoryUrlScheme>(s);
  if (wanted(OpenerRegistration{})) parts->opener = std::make_shared<MemoryOpener>(s);
  std::lock_guard lock(s->mu);
  s->parts = parts;
  return parts;
}

ApplicationHandle handle_of(const std::shared_ptr<State>& s) {
  std::lock_guard lock(s->mu);
  auto parts = s->parts.lock();
  if (!parts) throw std::runtime_error("no application has been built on this desktop");
  return ApplicationHandle(parts);
}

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

MemoryDesktop::MemoryDesktop() : state_(std::make_shared<State>()) {
  auto loop = start_thread({"memory-loop"}, [s = state_.get()] { s->loop_main(); });
  if (!loop) throw std::runtime_error("no thread for the memory event loop: " + loop.error().text);
  state_->loop_thread = std::move(*loop);
}

MemoryDesktop::~MemoryDesktop() {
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
      state_->components.emplace_back(component_identifier(component));
      if (const auto* window_state = std::get_if<WindowStateRegistration>(&component)) {
        state_->window_state_registered = true;
        state_->window_state_excluded = window_state->excluded_labels;
      }
    }
    state_->builder = builder;
  }
  return ApplicationHandle(make_parts(state_, std::move(context), &builder.components()));
}

int MemoryDesktop::run_event_loop(const ApplicationHandle& app,
                                  std::function<void(RunEvent)> on_run_event) {
  SetupHook hook;
  {
    std::lock_guard lock(state_->mu);
    hook = state_->builder.setup_hook();
  }
  Status status = state_->on_loop([&] {
    if (on_run_event) on_run_event(RunEvent::Ready);
    return hook(app);
  });
  {
    std::lock_guard lock(state_->mu);
    state_->setup_done = true;
    state_->cv.notify_all();
  }
  if (!status.ok()) {
    fatal_error("Failed to setup app: error encountered during setup hook: " + status.error().text);
    return 1;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->exit_code.has_value(); });
  return *state_->exit_code;
}

void MemoryDesktop::print_stderr(std::string_view text) {
  std::lock_guard lock(state_->mu);
  state_->ops.push_back({"stderr", "", std::string(text)});
  state_->err += text;
}

void MemoryDesktop::end_process(int code) {
  std::lock_guard lock(state_->mu);
  state_->ops.push_back({"end-process", "", std::to_string(code)});
  if (!state_->exit_code) state_->exit_code = code;
  state_->cv.notify_all();
}

void MemoryDesktop::fatal_error(std::string_view message) {
  std::lock_guard lock(state_->mu);
  state_->ops.push_back({"fatal", "", std::string(message)});
  state_->err += std::string(message) + "\n";
  if (!state_->fatal) state_->fatal = std::string(message);
  if (!state_->exit_code) state_->exit_code = 1;
  state_->setup_done = true;
  state_->cv.notify_all();
}

ApplicationHandle MemoryDesktop::make_app(ApplicationContext context) {
  return ApplicationHandle(make_parts(state_, std::move(context)));
}

bool MemoryDesktop::wait_for_setup() {
  std::unique_lock lock(state_->mu);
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

std::vector<Operation> MemoryDesktop::operations_of(std::string_view kind) const {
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
  auto parsed = parse_url_text(url);
  if (!parsed) throw std::runtime_error("not a URL: " + std::string(url));
  return state_->on_loop([&] { return slot->decide_and_go(*parsed); });
}

void MemoryDesktop::page_load(std::string_view label, PageLoadKind kind) {
  auto slot = slot_of(state_, label);
  state_->on_loop([&] {
    PageLoadHook hook;
    {
      std::lock_guard lock(state_->mu);
      hook = slot->record.spec.on_page_load;
    }
    if (hook) hook(PageWindow(slot), kind);
  });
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
        callback = single->on_second_instance;
      }
    }
  }
  if (!callback) return;
  auto app = handle_of(state_);
  state_->on_loop([&] { callback(app, args, cwd); });
}

void MemoryDesktop::tray_icon_event(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(state_->mu);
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
  if (handler) state_->on_loop([&] { handler(event); });
}

std::optional<TraySpec> MemoryDesktop::tray_spec() const {
  std::lock_guard lock(state_->mu);
  return state_->tray;
}

std::chrono::steady_clock::time_point MemoryDesktop::now() const {
  std::lock_guard lock(state_->mu);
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
  return state_->live_workers;
}

}  // namespace plumora::memory
