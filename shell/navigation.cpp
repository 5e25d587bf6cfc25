#include "shell/navigation.h"

#include <algorithm>
#include <string>

#include "config/settings.h"

namespace plumora {

OnceText ERROR_PAGE_URL;

bool OnceText::set(std::string value) {
  bool stored = false;
  std::call_once(once_, [&] {
    // Lives for the whole process: readers on detached threads may hold a view of it.
    value_.store(new std::string(std::move(value)));
    stored = true;
  });
  return stored;
}

std::optional<std::string_view> OnceText::get() const {
  const std::string* value = value_.load();
  if (value == nullptr) return std::nullopt;
  return std::string_view(*value);
}

bool is_error_page_address(std::string_view text) {
  auto error_page = ERROR_PAGE_URL.get();
  return error_page && text.starts_with(*error_page);
}

bool is_service_url(const ParsedUrl& url) {
  if (url.scheme != "https" && url.scheme != "http") return false;
  return std::any_of(SERVICE_DOMAINS.begin(), SERVICE_DOMAINS.end(),
                     [&](std::string_view domain) { return host_under_domain(url.host, domain); });
}

bool is_start_url(const ParsedUrl& url) {
  static const std::string start = [] {
    auto parsed = parse_url_text(START_URL);
    return parsed ? parsed->full_text() : std::string(START_URL);
  }();
  return url.full_text() == start;
}

namespace {

void show_and_focus(const ApplicationHandle& app, std::string_view label) {
  if (auto window = find_window(app, label)) {
    (void)show_window(*window);
    (void)focus_window(*window);
  }
}

void hide(const ApplicationHandle& app, std::string_view label) {
  if (auto window = find_window(app, label)) (void)hide_window(*window);
}

std::string current_address(const PageWindow& window) {
  auto url = current_page_url(window);
  return url ? url->full_text() : std::string();
}

void navigate_to_error_page(const PageWindow& main) {
  auto error_page = ERROR_PAGE_URL.get();
  if (!error_page) return;
  if (auto url = parse_url_text(*error_page)) (void)navigate_window(main, *url);
}

}  // namespace

bool handle_main_navigation(const ApplicationHandle& app, const std::shared_ptr<LoadState>& state,
                            const ParsedUrl& url) {
  if (is_error_page_address(url.full_text())) return true;
  if (is_service_url(url)) {
    if (is_start_url(url) && !state->start_page_asked.load()) {
      state->start_page_asked_at.store(monotonic_now(app).time_since_epoch().count());
      state->start_page_asked.store(true);
    }
    if (is_start_url(url) && state->error_page_pending.load()) {
      // A request for the start page that lands while the error page loads (a reload key, a
      // page that asks again) cancels the error page. It is no return to the service: no
      // splash, no watchdog, and the error page is asked for again, replacing that request.
      (void)post_to_event_loop(app, [app] {
        if (auto main = find_window(app, "main")) navigate_to_error_page(*main);
      });
      return true;
    }
    if (state->error_shown.load()) {
      state->error_shown.store(false);
      // The loading window comes back in front of the error page while the service reloads.
      show_and_focus(app, "splash");
    }
    if (!is_start_url(url) || state->waiting_generation.load() == 0) {
      start_load_watchdog(state, app);
    }
    return true;
  }
  if (url.scheme == "http" || url.scheme == "https") {
    (void)open_in_browser(app, url.full_text());
  }
  return false;
}

void handle_main_page_load(const ApplicationHandle& app, const std::shared_ptr<LoadState>& state,
                           const PageWindow& window, PageLoadKind kind) {
  if (kind != PageLoadKind::Finished) return;
  state->error_page_pending.store(false);
  if (is_error_page_address(current_address(window))) {
    hide(app, "splash");
    show_and_focus(app, "main");
    return;
  }
  auto url = current_page_url(window);
  if (!url || !is_service_url(*url)) return;
  state->ever_loaded.store(true);
  state->loaded.store(true);
  state->error_shown.store(false);
  {
    std::lock_guard lock(state->retries_mutex);
    state->retries = 0;
  }
  hide(app, "splash");
  show_and_focus(app, "main");
}

namespace {

// Only the watchdog that is waiting clears the mark; an outdated one leaves it to the newer.
void stop_waiting(LoadState& state, uint64_t my_generation) {
  uint64_t expected = my_generation;
  state.waiting_generation.compare_exchange_strong(expected, 0);
}

// The setup step's watchdog starts before the engine asks for the start page, which on a busy
// machine comes seconds later: the page gets its whole period from the moment it was asked for.
// Had it not been asked for by now, the reload that follows asks for it.
void wait_out_first_request_period(const ApplicationHandle& app, const LoadState& state) {
  if (!state.start_page_asked.load()) return;
  const std::chrono::steady_clock::time_point asked{
      std::chrono::steady_clock::duration(state.start_page_asked_at.load())};
  const auto deadline = asked + WATCHDOG_PERIOD;
  const auto now = monotonic_now(app);
  if (deadline > now) sleep_for(app, deadline - now);
}

}  // namespace

void start_load_watchdog(const std::shared_ptr<LoadState>& state, const ApplicationHandle& app) {
  if (state->ever_loaded.load() && !state->error_shown.load()) return;
  const uint64_t my_generation = state->generation.fetch_add(1) + 1;
  state->loaded.store(false);
  state->waiting_generation.store(my_generation);
  // A refused thread leaves this load unwatched; the next service navigation tries again.
  if (!start_worker_thread(app, "load-watchdog", [app, state, my_generation] {
        run_load_watchdog(app, state, my_generation);
      })) {
    stop_waiting(*state, my_generation);
  }
}

void run_load_watchdog(ApplicationHandle app, std::shared_ptr<LoadState> state,
                       uint64_t my_generation) {
  const bool started_before_first_request = !state->start_page_asked.load();
  for (bool first = true;; first = false) {
    sleep_for(app, WATCHDOG_PERIOD);
    if (first && started_before_first_request) wait_out_first_request_period(app, *state);
    if (state->generation.load() != my_generation || state->loaded.load()) {
      stop_waiting(*state, my_generation);
      return;
    }

    std::unique_lock lock(state->retries_mutex);
    const uint32_t n = state->retries;
    if (n < WATCHDOG_MAX_RELOADS) {
      state->retries = n + 1;
      lock.unlock();
      if (auto main = find_window(app, "main")) {
        if (auto start = parse_url_text(START_URL)) (void)navigate_window(*main, *start);
      }
      continue;
    }
    lock.unlock();

    // Marked before the navigation: from here a request for the start page is no return.
    state->error_page_pending.store(true);
    state->error_shown.store(true);
    stop_waiting(*state, my_generation);
    {
      std::lock_guard reset(state->retries_mutex);
      state->retries = 0;
    }
    if (auto main = find_window(app, "main")) {
      navigate_to_error_page(*main);
      (void)show_window(*main);
      (void)focus_window(*main);
    }
    hide(app, "splash");
    return;
  }
}

}  // namespace plumora
