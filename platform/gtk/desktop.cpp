#include "platform/gtk/desktop.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "lib/thread.h"
#include "platform/gtk/components_gtk.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/hosted_page/downloads.h"
#include "platform/gtk/local_origin_server.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/notifications.h"
#include "platform/gtk/theme_icon.h"
#include "platform/gtk/web_windows.h"
#include "platform/gtk/xdg.h"

namespace plumora::gtk {

namespace {

constexpr const char* SETUP_FAILED = "Failed to setup app: error encountered during setup hook: ";
constexpr const char* NO_DISPLAY = "cannot open the display";
constexpr const char* SELF_EXECUTABLE = "/proc/self/exe";
constexpr int FATAL_EXIT_CODE = 1;

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

void flush_console() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// The group leader that GDK made when it opened the display carries the class the program had
// then, before the identifier was known; desktops that group windows by it would show a second,
// unnamed application. The windows' own class is set from the program class when they are made.
void name_leader_window(const std::string& identifier) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* leader = display ? gdk_display_get_default_group(display) : nullptr;
  if (!leader) return;  // a display without one (Wayland)
  const char* instance = g_get_prgname();
  std::string value =
      std::string(instance ? instance : identifier.c_str()) + '\0' + identifier + '\0';
  gdk_property_change(leader, gdk_atom_intern_static_string("WM_CLASS"),
                      gdk_atom_intern_static_string("STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(value.data()),
                      static_cast<gint>(value.size()));
}

}  // namespace

struct GtkDesktop::State {
  std::vector<std::string> argv;  // as launched: handed on to a running instance, and re-run
  bool display_ok = false;
  std::shared_ptr<MainThread> main = std::make_shared<MainThread>();
  std::shared_ptr<SingleInstance> single_instance;
  std::shared_ptr<WindowStateStore> window_state;
  std::shared_ptr<UnfinishedDownloads> unfinished_downloads;
  SetupHook setup_hook;

  std::mutex mu;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> listeners;

  GMainLoop* loop = nullptr;
  std::atomic<bool> ending{false};
  int exit_code = 0;
  bool restart = false;
  std::function<void(RunEvent)> on_run_event;

  void emit(const std::string& name, const std::string& payload) {
    std::vector<std::function<void(const std::string&)>> heard;
    {
      std::lock_guard lock(mu);
      if (auto it = listeners.find(name); it != listeners.end()) heard = it->second;
    }
    for (auto& listener : heard) listener(payload);
  }

  // The orderly end, from any thread: the loop takes no more work, the components' exit
  // handling runs on the loop, then the loop stops and the process ends.
  void begin_end(int code, bool again) {
    if (ending.exchange(true)) return;
    exit_code = code;
    restart = again;
    main->stop_accepting();
    MainThread::queue([this] {
      if (window_state) window_state->save();
      if (unfinished_downloads) remove_unfinished_downloads(*unfinished_downloads);
      if (on_run_event) on_run_event(RunEvent::Exit);
      if (loop) g_main_loop_quit(loop);
    });
  }
};

namespace {

class GtkEventLoop final : public EventLoop {
 public:
  explicit GtkEventLoop(std::shared_ptr<GtkDesktop::State> state) : state_(std::move(state)) {}
  Status post(std::function<void()> task) override { return state_->main->post(std::move(task)); }
  bool on_loop_thread() const override { return state_->main->on_loop_thread(); }
  void listen(std::string event_name, std::function<void(const std::string&)> listener) override {
    std::lock_guard lock(state_->mu);
    state_->listeners[std::move(event_name)].push_back(std::move(listener));
  }
  void exit(int code) override { state_->begin_end(code, false); }
  void restart() override { state_->begin_end(0, true); }

 private:
  std::shared_ptr<GtkDesktop::State> state_;
};

class ThreadRuntime final : public Runtime {
 public:
  using Runtime::start_worker_thread;
  Status start_worker_thread(std::string name, std::function<void()> body) override {
    PLUMORA_TRY(thread, start_thread({std::move(name)}, std::move(body)));
    thread->detach();
    return success();
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

GtkDesktop::GtkDesktop(int argc, char** argv) : state_(std::make_shared<State>()) {
  for (int i = 0; i < argc; ++i) state_->argv.emplace_back(argv[i]);
  // GTK takes its own options out of a copy; the launch's arguments stay whole.
  std::vector<char*> copy(argv, argv + argc);
  copy.push_back(nullptr);
  int copy_count = argc;
  char** copy_args = copy.data();
  state_->display_ok = gtk_init_check(&copy_count, &copy_args);
}

GtkDesktop::~GtkDesktop() = default;

Result<ApplicationHandle> GtkDesktop::build_application(ApplicationBuilder builder,
                                                        ApplicationContext context) {
  auto parts = std::make_shared<ApplicationParts>();
  parts->context = std::make_shared<const ApplicationContext>(std::move(context));
  parts->loop = std::make_shared<GtkEventLoop>(state_);
  parts->runtime = std::make_shared<ThreadRuntime>();
  parts->system = make_system_services(*parts->context);
  const ApplicationContext& ctx = *parts->context;
  std::weak_ptr<const ApplicationParts> weak_parts = parts;
  state_->setup_hook = builder.setup_hook();

  WindowEnvironment env;
  env.main = state_->main;
  env.runtime = parts->runtime;
  env.context = parts->context;
  env.event_handlers = bind_window_event_handlers(builder.window_event_handlers(), weak_parts);

  for (const auto& component : builder.components()) {
    if (const auto* single = std::get_if<SingleInstanceRegistration>(&component)) {
      auto callback = single->on_second_instance;
      auto start = single_instance_acquire(
          ctx.config.identifier, state_->argv,
          [weak_parts, callback](std::vector<std::string> args, std::string cwd) {
            auto live = weak_parts.lock();
            if (live && callback) callback(ApplicationHandle(live), args, cwd);
          },
          state_->single_instance);
      // A later launch has handed its arguments over, or found the running instance deaf; it
      // ends here, before any window.
      if (!start.first) {
        if (start.undelivered) print_stderr(start.undelivered->display() + "\n");
        end_process(0);
      }
      continue;
    }
    if (!state_->display_ok) return make_error(NO_DISPLAY);
    std::visit(
        Overloaded{
            [](const SingleInstanceRegistration&) {},
            [&](const WindowStateRegistration& window_state) {
              env.window_state = make_window_state_store(ctx.config.identifier, window_state.flags,
                                                         window_state.excluded_labels);
              env.window_state_excluded = window_state.excluded_labels;
              state_->window_state = env.window_state;
            },
            // Works from its settings entry when the program calls it; nothing to set up here.
            [](const UpdaterRegistration&) {},
            [&](const DeepLinkRegistration&) {
              parts->url_scheme = make_url_scheme_component(ctx, parts->system);
              // Announced while building, before the setup hook can listen.
              if (auto payload = deep_link_payload_from_args(ctx, state_->argv)) {
                state_->emit(std::string(DEEP_LINK_EVENT), *payload);
              }
            },
            [&](const OpenerRegistration&) { parts->opener = make_opener_component(); },
            [&](const DialogRegistration&) {
              parts->dialogs = make_dialog_component(state_->main);
            },
            [&](const NotificationRegistration&) {
              auto notifications = std::make_shared<DesktopNotifications>(ctx.config.product_name);
              parts->notifications = notifications;
              env.notifications = notifications;
            },
            [&](const AutostartRegistration& autostart) {
              parts->autostart =
                  make_autostart_component(ctx, parts->system, autostart.launch_args);
            },
        },
        component);
  }
  if (!state_->display_ok) return make_error(NO_DISPLAY);

  // The identifier names the windows' class and the icon in the user's icon theme; the desktop
  // entries of the components say the same (StartupWMClass, Icon). The icon is written only
  // when missing or different; without it the desktop shows a generic one, so a home that
  // cannot be written is no failure here.
  gdk_set_program_class(ctx.config.identifier.c_str());
  name_leader_window(ctx.config.identifier);
  (void)install_theme_icon(xdg_data_home(), ctx.config.identifier, theme_icon_images());

  auto downloads = std::make_shared<const DownloadServices>(
      DownloadServices{env.notifications, parts->opener, parts->runtime, parts->system});
  state_->unfinished_downloads = downloads->unfinished;
  env.downloads = downloads;

  auto origin = start_local_origin(ctx.assets);
  if (!origin) return origin.error();
  env.origin = *origin;
  parts->windows = std::make_shared<GtkWindowManager>(std::move(env));
  auto main = state_->main;
  parts->tray =
      make_tray_component(ctx, [main](std::function<void()> task) { (void)main->post(task); });
  return ApplicationHandle(std::shared_ptr<const ApplicationParts>(std::move(parts)));
}

int GtkDesktop::run_event_loop(const ApplicationHandle& app,
                               std::function<void(RunEvent)> on_run_event) {
  state_->on_run_event = on_run_event;
  state_->loop = g_main_loop_new(nullptr, FALSE);
  SetupHook hook = state_->setup_hook;
  MainThread::queue([this, app, hook, on_run_event] {
    if (on_run_event) on_run_event(RunEvent::Ready);
    if (!hook) return;
    if (auto status = hook(app); !status.ok()) fatal_error(SETUP_FAILED + status.error().text);
  });
  g_main_loop_run(state_->loop);
  if (app.valid() && app.parts().tray) flush_tray_bus(*app.parts().tray);

  if (state_->restart) {
    flush_console();
    // The new process must find the single-instance lock free and inherit none of ours.
    state_->single_instance.reset();
    close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    std::vector<char*> args;
    for (auto& arg : state_->argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execv(SELF_EXECUTABLE, args.data());
    fatal_error(std::string("restart failed: ") + std::strerror(errno));
  }
  end_process(state_->exit_code);
  return state_->exit_code;
}

void GtkDesktop::print_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void GtkDesktop::end_process(int code) {
  flush_console();
  // Worker threads may still run: no static destructors under their feet.
  _exit(code);
}

void GtkDesktop::fatal_error(std::string_view message) {
  print_stderr(std::string(message) + "\n");
  end_process(FATAL_EXIT_CODE);
}

}  // namespace plumora::gtk
