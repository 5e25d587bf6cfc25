// The in-memory desktop's shared state, for its own source files only: the event loop and the
// manual clock (memory_loop.cpp), the windows (memory_windows.cpp), the recorders of the other
// desktop parts (memory_recorders.cpp) and the desktop that drives them (memory_desktop.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/thread.h"
#include "platform/memory/memory_desktop.h"

namespace plumora::memory {

// Every wait for quiet has a real-time limit, so that a fault in a test hangs nothing.
inline constexpr auto kSettleLimit = std::chrono::seconds(30);
inline constexpr const char* LOOP_ENDED_ERROR = "the event loop takes no more work";

// Set on the threads the desktop runs: its loop thread and the workers it started.
extern thread_local bool tls_is_worker;
extern thread_local bool tls_is_loop;

// The address a window reports for its page.
std::string page_text(const WindowPage& page, const std::string& local_origin);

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

  void record(OperationKind kind, std::string target, std::string detail);

  // ---- loop ----
  void loop_main();

  Status post(std::function<void()> task);

  // Work the engine does by itself (a navigation's policy question): behind whatever the loop
  // runs now, also when the loop thread itself asked.
  Status queue_later(std::function<void()> task);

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

  void stop_loop();

  // ---- clock ----
  void sleep_for(std::chrono::nanoseconds duration);

  bool quiet_locked() const { return queue.empty() && !loop_busy && running_workers == 0; }

  void settle();

  void advance(std::chrono::nanoseconds duration);

  Status start_worker(std::string name, std::function<void()> body);
};
using State = MemoryDesktop::State;

struct State::WindowSlot : WindowBackend {
  std::weak_ptr<State> state;
  WindowRecord record;
  std::string label_text;

  const std::string& label() const override { return label_text; }

  Status op(OperationKind kind, std::string detail, const std::function<void(WindowRecord&)>& act);

  Status show() override;
  Status hide() override;
  Status restore() override;
  Status focus() override;
  Status close() override;
  Status navigate(const ParsedUrl& url) override;
  Status run_script(std::string script) override;
  Result<ParsedUrl> current_url() override;
  Result<std::optional<MonitorGeometry>> monitor() override;
  Status move_to(int32_t x, int32_t y) override;

  // Runs on the loop thread.
  bool decide_and_go(const ParsedUrl& url);
  // Runs on the loop thread: a page-load report to the window's hook.
  void report_page_load(PageLoadKind kind);

  // Runs on the loop thread, queued by build: the first page is a program navigation like
  // any other. A refused one leaves the window on no page at all.
  void load_first_page(const std::string& text);

  // Runs on the loop thread; the program's close and the user's take this one road. Any
  // handler may keep the window; one that goes is announced as Destroyed and then forgotten,
  // so that its label is free again.
  void close_through_handlers();

  std::shared_ptr<WindowSlot> shared_slot() { return self_ref.lock(); }
  std::weak_ptr<WindowSlot> self_ref;
};
using WindowSlot = State::WindowSlot;

std::shared_ptr<WindowManager> make_memory_windows(std::shared_ptr<State> s);
// With components given, like the real desktop: a component that was not registered leaves
// its part empty. Without (a handle for tests of single handlers): every part is there.
std::shared_ptr<const ApplicationParts> make_parts(
    const std::shared_ptr<State>& s, ApplicationContext context,
    const std::vector<ComponentSpec>* components = nullptr);

}  // namespace plumora::memory
