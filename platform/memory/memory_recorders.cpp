// The simple parts of the in-memory desktop: each records what the program asked of it and
// answers as the test's Script says.
#include <algorithm>

#include "platform/memory/memory_state.h"

namespace plumora::memory {

namespace {

class MemoryLoop final : public EventLoop {
 public:
  explicit MemoryLoop(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Status post(std::function<void()> task) override { return s_->post(std::move(task)); }
  bool on_loop_thread() const override { return tls_is_loop; }
  // The multimap keeps several listeners under one name, and listened records every call in order,
  // including repeated names.
  void listen(std::string name, std::function<void(const std::string&)> listener) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({OperationKind::Listen, name, ""});
    s_->listened.push_back(name);
    s_->listeners.emplace(std::move(name), std::move(listener));
  }
  void exit(int code) override {
    {
      std::lock_guard lock(s_->mu);
      s_->ops.push_back({OperationKind::Exit, "", std::to_string(code)});
      // Only the first exit code is kept; later exit and restart calls are still recorded as
      // operations.
      if (!s_->exit_code) s_->exit_code = code;
      // Wakes any thread waiting on cv for exit_code to be set.
      s_->cv.notify_all();
    }
  }
  void restart() override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({OperationKind::Restart, "", ""});
    // A restart ends the run with code 0 unless an exit code was already set.
    if (!s_->exit_code) s_->exit_code = 0;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

class MemoryRuntime final : public Runtime {
 public:
  explicit MemoryRuntime(std::shared_ptr<State> s) : s_(std::move(s)) {}
  using Runtime::start_worker_thread;
  Status start_worker_thread(std::string name, std::function<void()> body) override {
    return s_->start_worker(std::move(name), std::move(body));
  }
  void sleep_for(std::chrono::nanoseconds duration) override { s_->sleep_for(duration); }
  // Returns the manual clock, which moves only through sleep_for on a non-worker thread or through
  // advance.
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(s_->mu);
    return s_->clock;
  }

 private:
  std::shared_ptr<State> s_;
};

// Joins the program and its arguments with a separator character, so a program "a" with args {"b
// c", "d"} gives "a", then "b c", then "d" joined by that separator, and an argument that contains
// spaces stays one field.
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
    // Each folder comes only from the Script; an unset one becomes an error instead of a real
    // system path.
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
    // A variable missing from the Script gives a default-constructed EnvValue.
    return it == s_->script.env.end() ? EnvValue{} : it->second;
  }
  Result<ProcessOutput> run_process(const ProcessCommand& command) override {
    std::function<Result<ProcessOutput>(const ProcessCommand&)> runner;
    {
      std::lock_guard lock(s_->mu);
      s_->ops.push_back({OperationKind::Process, command.program, joined_command(command)});
      s_->processes.push_back(command);
      // The runner is copied under the lock and called after the lock is released, so a scripted
      // runner may call back into the desktop, which takes mu again.
      runner = s_->script.run_process;
    }
    // The call is recorded even when no runner is scripted; the program then counts as not found.
    if (!runner) return make_error("program not found");
    return runner(command);
  }
  Status start_process(const ProcessCommand& command) override {
    std::function<Status(const ProcessCommand&)> starter;
    {
      std::lock_guard lock(s_->mu);
      s_->ops.push_back({OperationKind::StartProcess, command.program, joined_command(command)});
      s_->processes.push_back(command);
      starter = s_->script.start_process;
    }
    // Without a scripted starter, starting a process succeeds.
    return starter ? starter(command) : success();
  }
  void print_stdout(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({OperationKind::Stdout, "", std::string(text)});
    // Output is kept twice: in ops, in order with the other calls, and in out, joined into one
    // string.
    s_->out += text;
  }
  void print_stderr(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({OperationKind::Stderr, "", std::string(text)});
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
      s_->ops.push_back({OperationKind::Dialog, dialog.title, dialog.text});
      s_->dialogs.push_back(dialog);
      answer = s_->script.dialog_answer;
    }
    // With no scripted answer the dialog answers false.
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
    s_->ops.push_back({OperationKind::Notify, title, body});
    // The notification is recorded before the scripted error is returned, so a failed notification
    // still appears in ops.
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
    // checked_ is guarded by the desktop's mutex, like every recorded state.
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({OperationKind::Check, id_, checked ? "true" : "false"});
    // The stored state always follows the last set_checked, since this backend never fails.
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
  bool host_present() override {
    std::lock_guard lock(s_->mu);
    // A host is reported only once a tray was built and the Script says a host exists.
    return s_->tray.has_value() && s_->script.tray_host;
  }
  Result<MenuEntry> make_item(std::string id, std::string text, bool enabled,
                              std::optional<std::string> accelerator) override {
    // Plain items carry no backend; only check items get one, so that their toggles are recorded.
    return MenuEntry{MenuEntry::Kind::Item,  std::move(id), std::move(text), enabled, false,
                     std::move(accelerator), nullptr};
  }
  Result<MenuEntry> make_check_item(std::string id, std::string text, bool enabled, bool checked,
                                    std::optional<std::string> accelerator) override {
    // The backend starts with the same checked value as the entry it is returned with.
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
    s_->ops.push_back({OperationKind::Tray, spec.id, spec.tooltip});
    // A scripted error comes after the Tray operation is recorded and before tray is set, so
    // host_present stays false after a failed build.
    if (s_->script.tray_error) return make_error(*s_->script.tray_error);
    auto handle = std::make_shared<MemoryTrayHandle>(spec.id);
    // A later successful build replaces the stored spec.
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
    // The enabled state lives in the Script, so enable and disable change what later reads return.
    return s_->script.autostart_enabled;
  }
  Status enable() override { return change(true); }
  Status disable() override { return change(false); }

 private:
  Status change(bool on) {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({OperationKind::Autostart, "", on ? "enable" : "disable"});
    // On a scripted switch error the request is still recorded, but the enabled state keeps its
    // old value.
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
    // The schemes are returned as a copy of the Script's list.
    return s_->script.url_schemes;
  }
  Status register_url_scheme(std::string_view scheme) override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({OperationKind::RegisterScheme, "", std::string(scheme)});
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
    // With no program given, the recorded target is an empty string.
    s_->ops.push_back({OperationKind::Open, program.value_or(""), std::string(text)});
    if (s_->script.opener_error) return failure(*s_->script.opener_error);
    return success();
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

std::shared_ptr<const ApplicationParts> make_parts(const std::shared_ptr<State>& s,
                                                   ApplicationContext context,
                                                   const std::vector<ComponentSpec>* components) {
  // With no component list every part is wanted; otherwise a part is wanted only if some
  // ComponentSpec holds that registration's type, which decltype(registration) names.
  auto wanted = [components](auto registration) {
    if (!components) return true;
    return std::any_of(components->begin(), components->end(), [](const ComponentSpec& c) {
      return std::holds_alternative<decltype(registration)>(c);
    });
  };
  auto parts = std::make_shared<ApplicationParts>();
  parts->context = std::make_shared<const ApplicationContext>(std::move(context));
  // The loop, windows, runtime, system services and tray are always built; only dialogs,
  // notifications, autostart, URL schemes and the opener depend on registration.
  parts->loop = std::make_shared<MemoryLoop>(s);
  parts->windows = make_memory_windows(s);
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
  // The State keeps only a weak reference, since every part holds a shared_ptr to the State and a
  // strong reference back would keep both alive for ever.
  s->parts = parts;
  return parts;
}

}  // namespace plumora::memory
