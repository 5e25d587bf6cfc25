// The in-memory desktop's windows: what the program does to them is recorded, navigations pass
// the hook on the loop thread, and closes go through the window-event handlers.
#include <algorithm>

#include "platform/memory/memory_state.h"
#include "platform/window_placement.h"

namespace plumora::memory {

std::string page_text(const WindowPage& page, const std::string& local_origin) {
  if (const auto* app_page = std::get_if<AppPage>(&page)) {
    // The app's index page maps to the origin root; for example, origin "o" gives "o/" for
    // index.html and "o/a.html" for a.html.
    if (app_page->name == "index.html") return local_origin + "/";
    return local_origin + "/" + app_page->name;
  }
  // Any page that is not an AppPage is a ParsedUrl, whose text is used unchanged.
  return std::get<ParsedUrl>(page).text;
}

Status WindowSlot::op(OperationKind kind, std::string detail,
                      const std::function<void(WindowRecord&)>& act) {
  // Fails once the State is gone, so a window handle kept past the application's end gets an
  // error.
  auto s = state.lock();
  if (!s) return failure("the application has ended");
  std::lock_guard lock(s->mu);
  // A closed window records nothing and does not run act.
  if (record.closed) return failure(WINDOW_CLOSED_ERROR);
  s->ops.push_back({kind, label_text, std::move(detail)});
  act(record);
  return success();
}

Status WindowSlot::show() {
  return op(OperationKind::Show, "", [](WindowRecord& r) { r.visible = true; });
}

Status WindowSlot::hide() {
  return op(OperationKind::Hide, "", [](WindowRecord& r) {
    r.visible = false;
    // A hidden window also loses focus.
    r.focused = false;
  });
}

Status WindowSlot::restore() {
  return op(OperationKind::Restore, "", [](WindowRecord&) {});
}

Status WindowSlot::focus() {
  return op(OperationKind::Focus, "", [](WindowRecord& r) { r.focused = true; });
}

Status WindowSlot::close() {
  auto s = state.lock();
  if (!s) return failure("the application has ended");
  {
    // Recorded in the caller's order; the handlers decide later, on the loop thread.
    std::lock_guard lock(s->mu);
    if (record.closed) return failure(WINDOW_CLOSED_ERROR);
    s->ops.push_back({OperationKind::Close, label_text, ""});
  }
  auto self = shared_slot();
  // On the loop thread the handlers run inline; from any other thread they are posted to the loop.
  if (tls_is_loop) {
    self->close_through_handlers();
    return success();
  }
  return s->post([self] { self->close_through_handlers(); });
}

Status WindowSlot::navigate(const ParsedUrl& url) {
  auto s = state.lock();
  if (!s) return failure("the application has ended");
  // The Navigate operation is recorded at once, in the caller's order, before the hook has decided
  // anything.
  if (auto status = op(OperationKind::Navigate, url.text, [](WindowRecord&) {}); !status.ok())
    return status;
  // Like the engine: the hook sees the navigation later, on the loop thread.
  auto self = shared_slot();
  auto go = [self, url] { self->decide_and_go(url); };
  // From the loop thread, post would run the hook inline, so queue_later is used to put it behind
  // the current task.
  return tls_is_loop ? s->queue_later(std::move(go)) : s->post(std::move(go));
}

Status WindowSlot::run_script(std::string script) {
  return op(OperationKind::Script, std::move(script), [](WindowRecord&) {});
}

Result<ParsedUrl> WindowSlot::current_url() {
  auto s = state.lock();
  if (!s) return make_error("the application has ended");
  std::string text;
  {
    std::lock_guard lock(s->mu);
    auto failure_it = s->script.url_failures.find(label_text);
    // A scripted failure for this label wins over the stored address.
    if (failure_it != s->script.url_failures.end()) return make_error(failure_it->second);
    text = record.url;
  }
  // An empty address means no page: either a refused first page or nothing loaded yet.
  if (text.empty()) return make_error(NO_PAGE_ERROR);
  return parse_url_text(text);
}

Result<std::optional<MonitorGeometry>> WindowSlot::monitor() {
  auto s = state.lock();
  if (!s) return make_error("the application has ended");
  std::lock_guard lock(s->mu);
  if (s->script.monitor_error) return make_error(*s->script.monitor_error);
  return s->script.monitor;
}

Status WindowSlot::move_to(int32_t x, int32_t y) {
  // The detail is "x,y", for example "10,-5".
  return op(OperationKind::Move, std::to_string(x) + "," + std::to_string(y),
            [x, y](WindowRecord& r) { r.position = std::make_pair(x, y); });
}

bool WindowSlot::decide_and_go(const ParsedUrl& url) {
  NavigationHook hook;
  {
    auto s = state.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    if (record.closed) return false;
    // The hook is copied under the lock and called without it, so the hook may call back into the
    // window.
    hook = record.spec.on_navigation;
  }
  // Without a hook every navigation is allowed.
  bool allowed = !hook || hook(url);
  if (!allowed) return false;
  auto s = state.lock();
  if (!s) return false;
  bool refused = false;
  {
    std::lock_guard lock(s->mu);
    // The address is stored even when its origin is scripted to refuse, so current_url reports the
    // page that failed.
    record.url = url.text;
    refused = s->script.refusing_origins.count(origin_of(url)) > 0;
  }
  if (refused) {
    // Like the engine, after the navigation's own turn: the load starts and fails at once.
    (void)s->queue_later([self = shared_slot()] {
      self->report_page_load(PageLoadKind::Started);
      self->report_page_load(PageLoadKind::Finished);
    });
  }
  return true;
}

void WindowSlot::report_page_load(PageLoadKind kind) {
  PageLoadHook hook;
  {
    auto s = state.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (record.closed) return;
    hook = record.spec.on_page_load;
  }
  if (hook) hook(PageWindow(shared_slot()), kind);
}

void WindowSlot::load_first_page(const std::string& text) {
  // An address that does not parse cannot go through decide_and_go, so the hook is never asked
  // about it.
  auto url = parse_url_text(text);
  bool allowed = false;
  if (url) {
    allowed = decide_and_go(*url);
  } else {
    auto s = state.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    // Such an address is kept only when there is no hook; with a hook it counts as refused.
    allowed = !record.spec.on_navigation;  // an address no hook can be asked about
  }
  if (allowed) return;
  auto s = state.lock();
  if (!s) return;
  std::lock_guard lock(s->mu);
  // A refused first page clears the address, unless the window was closed in the meantime.
  if (!record.closed) record.url.clear();
}

void WindowSlot::close_through_handlers() {
  auto s = state.lock();
  if (!s) return;
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(s->mu);
    if (record.closed) return;
    // The handlers are bound under the lock and called after it is released, so they may act on
    // windows and other parts.
    handlers = bind_window_event_handlers(s->builder.window_event_handlers(), s->parts);
  }
  PageWindow window(shared_slot());
  auto prevented = std::make_shared<bool>(false);
  // Any handler may set prevented; every handler still sees the request, and one prevent is enough
  // to keep the window.
  WindowEvent request{WindowEvent::Kind::CloseRequested, [prevented] { *prevented = true; }};
  for (const auto& handler : handlers) handler(window, request);
  if (*prevented) return;
  {
    std::lock_guard lock(s->mu);
    if (record.closed) return;  // a handler closed it already
    record.closed = true;
    // The window is marked closed before Destroyed is sent, so a handler acting on it then gets
    // WINDOW_CLOSED_ERROR.
    record.visible = false;
    record.focused = false;
  }
  WindowEvent destroyed{WindowEvent::Kind::Destroyed, nullptr};
  for (const auto& handler : handlers) handler(window, destroyed);
  std::lock_guard lock(s->mu);
  auto it = s->windows.find(label_text);
  // Only the entry that is still this slot is erased, which frees the label for a new window.
  if (it != s->windows.end() && it->second.get() == this) s->windows.erase(it);
}
namespace {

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
      // on_loop throws once the loop has ended; the exception is returned as an error.
      return s_->on_loop([&] { return build_here(std::move(spec)); });
    } catch (const std::runtime_error& e) {
      return make_error(e.what());
    }
  }
  Status remove_app_menu() override {
    std::lock_guard lock(s_->mu);
    s_->ops.push_back({OperationKind::RemoveMenu, "", ""});
    if (s_->script.remove_menu_error) return failure(*s_->script.remove_menu_error);
    return success();
  }

 private:
  Result<PageWindow> build_here(WindowSpec spec) {
    std::unique_lock lock(s_->mu);
    // The Build operation is recorded before the scripted failure and the duplicate checks, so a
    // failed build still appears in ops.
    s_->ops.push_back(
        {OperationKind::Build, spec.label, page_text(spec.page, s_->script.local_origin)});
    auto failure_it = s_->script.build_failures.find(spec.label);
    if (failure_it != s_->script.build_failures.end()) return make_error(failure_it->second);
    // A label stays taken until close_through_handlers erases it, even after a close was
    // requested.
    if (s_->windows.count(spec.label)) {
      return make_error("a window labelled \"" + spec.label + "\" already exists");
    }
    auto slot = std::make_shared<State::WindowSlot>();
    slot->state = s_;
    slot->self_ref = slot;
    slot->label_text = spec.label;
    slot->record.url = page_text(spec.page, s_->script.local_origin);
    slot->record.visible = spec.visible;
    // A window built hidden is never focused, whatever the spec says.
    slot->record.focused = spec.visible && spec.focused;
    // Centring needs a scripted monitor and no monitor error; otherwise the window has no
    // position.
    if (spec.centred && s_->script.monitor && !s_->script.monitor_error) {
      const WindowPosition pos =
          centred_position(*s_->script.monitor, spec.inner_size.width, spec.inner_size.height);
      slot->record.built_at = std::make_pair(pos.x, pos.y);
      slot->record.position = slot->record.built_at;
    }
    bool tracked = s_->window_state_registered &&
                   std::find(s_->window_state_excluded.begin(), s_->window_state_excluded.end(),
                             spec.label) == s_->window_state_excluded.end();
    // A tracked window is shown and focused unless the Script says it was saved hidden.
    if (tracked && !s_->script.saved_hidden.count(spec.label)) {
      // The window-state component shows and focuses a tracked window while it is created.
      s_->ops.push_back({OperationKind::RestoreState, spec.label, "shown"});
      slot->record.visible = true;
      slot->record.focused = true;
    }
    std::string first_page = slot->record.url;
    std::optional<std::chrono::nanoseconds> delay;
    if (auto it = s_->script.first_page_delays.find(spec.label);
        it != s_->script.first_page_delays.end())
      delay = it->second;
    slot->record.spec = std::move(spec);
    s_->windows[slot->label_text] = slot;
    // The lock is released before queueing, because queue_later and start_worker lock the same
    // mutex.
    lock.unlock();
    // The engine asks the navigation hook about the first page once the builder has its
    // window, not inside build.
    auto load = [slot, first_page] { slot->load_first_page(first_page); };
    // Without a delay the first page loads behind the current loop task, after build has returned
    // its window.
    if (!delay) {
      (void)s_->queue_later(std::move(load));
    } else {
      // The slow engine as a thread of the desktop's, so that advance() moves it on.
      (void)s_->start_worker("slow-engine", [s = s_, load, delay] {
        // Sleeps on the manual clock, so the first page loads only once advance moves the clock
        // past the delay.
        s->sleep_for(*delay);
        (void)s->queue_later(load);
      });
    }
    return PageWindow(slot);
  }

  std::shared_ptr<State> s_;
};

}  // namespace

std::shared_ptr<WindowManager> make_memory_windows(std::shared_ptr<State> s) {
  return std::make_shared<MemoryWindows>(std::move(s));
}

}  // namespace plumora::memory
