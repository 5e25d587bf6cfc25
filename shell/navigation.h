// The main window's navigation rule, its page-load handling and the load watchdog that reloads
// the start page and finally shows the local error page when the front-end does not load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/url.h"
#include "platform/application.h"
#include "platform/window.h"

namespace plumora {

inline constexpr std::chrono::seconds WATCHDOG_PERIOD{15};
inline constexpr uint32_t WATCHDOG_MAX_RELOADS = 2;

// Shared by the navigation hook, the page-load hook and every watchdog thread of "main".
struct LoadState {
  std::atomic<uint64_t> generation{0};
  std::mutex retries_mutex;
  uint32_t retries = 0;  // guarded by retries_mutex
  std::atomic<bool> loaded{false};
  std::atomic<bool> error_shown{false};
  std::atomic<bool> ever_loaded{false};
  // The generation of the watchdog that still waits on a pending load; 0 while none does.
  std::atomic<uint64_t> waiting_generation{0};
  // From a give-up's navigation to the error page until a page of "main" finishes loading.
  std::atomic<bool> error_page_pending{false};
  // When "main" first asked for the start page (platform clock, set once on the loop thread):
  // a watchdog started before that counts its first deadline from there.
  std::atomic<bool> start_page_asked{false};
  std::atomic<std::chrono::steady_clock::rep> start_page_asked_at{0};
};

// A text that is set once for the whole process; later sets keep the first value.
class OnceText {
 public:
  // False when a value was already set (the new one is dropped).
  bool set(std::string value);
  // Nothing until set.
  std::optional<std::string_view> get() const;

 private:
  std::once_flag once_;
  std::atomic<const std::string*> value_{nullptr};
};

// The local address of the error page, set by the setup step before "main" is built.
extern OnceText ERROR_PAGE_URL;

// True when the text begins with ERROR_PAGE_URL (never while it is unset).
bool is_error_page_address(std::string_view text);

// An http or https address on a service domain or one of its subdomains (host_under_domain).
bool is_service_url(const ParsedUrl& url);

// True for START_URL as the parser writes it.
bool is_start_url(const ParsedUrl& url);

// Navigation hook of "main": true allows the navigation. A service navigation starts a newer
// watchdog, except one to the start page while a watchdog still waits: that one keeps its
// deadlines, so a page that asks for the start page again and again cannot put them off. A
// navigation to the start page while the error page is on its way in changes nothing, and the
// error page is asked for again.
bool handle_main_navigation(const ApplicationHandle& app, const std::shared_ptr<LoadState>& state,
                            const ParsedUrl& url);

// Page-load hook of "main". The handle reaches "splash" and "main" by label.
void handle_main_page_load(const ApplicationHandle& app, const std::shared_ptr<LoadState>& state,
                           const PageWindow& window, PageLoadKind kind);

void start_load_watchdog(const std::shared_ptr<LoadState>& state, const ApplicationHandle& app);

// Body of one watchdog thread. Its first deadline is a period after its start, or, when it
// started before "main" first asked for the start page, a period after that request.
void run_load_watchdog(ApplicationHandle app, std::shared_ptr<LoadState> state,
                       uint64_t my_generation);

}  // namespace plumora
