#include "platform/navigation_tracker.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace plumora {

namespace {

// Addresses allowed or asked for whose load never got that far; kept from piling up.
constexpr size_t REMEMBERED_LIMIT = 64;

std::string uri_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  std::string scheme(uri.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

}  // namespace

void NavigationTracker::program_navigation(const std::string& uri) {
  // A navigation superseded before the engine asked about it leaves its entry behind.
  if (program_navigations_.size() >= REMEMBERED_LIMIT) program_navigations_.clear();
  program_navigations_.insert(uri);
}

bool NavigationTracker::new_window_request(const std::string& uri) {
  // No window is ever opened for a page: whatever the name of the window asked for, the address
  // loads here, as a link without a target does, and meets the navigation hook as it starts.
  if (uri.empty()) return false;
  program_navigation(uri);
  return true;
}

// These certainly move the top-level page: the program's own navigations, user actions,
// history and reloads, and addresses the engine does not fetch itself (mailto:, tel:, ...).
// The rest (script navigations, frame loads) is let through here and, when it is the top
// frame's, meets the hook as its load starts, before any answer arrives. Redirects meet it when
// the final answer arrives.
bool NavigationTracker::certainly_top_level(const NavigationAction& action) {
  if (auto it = program_navigations_.find(action.uri); it != program_navigations_.end()) {
    program_navigations_.erase(it);
    return true;
  }
  if (action.redirect) return false;
  const std::string scheme = uri_scheme(action.uri);
  // A page's own data: and blob: addresses: a link that asks for one as a download starts no
  // load (the engine saves it), so the hook, which never lets them into a window, is not asked
  // here; one that does load meets it as its load starts.
  if (scheme == "data" || scheme == "blob") return false;
  if (action.typed || action.user_gesture) return true;
  static const std::array<std::string_view, 3> fetched = {"http", "https", "about"};
  return std::find(fetched.begin(), fetched.end(), scheme) == fetched.end();
}

void NavigationTracker::remember_approved(const std::string& uri) {
  if (approved_.size() >= REMEMBERED_LIMIT) approved_.clear();
  approved_.insert(uri);
}

bool NavigationTracker::consume_approved(const std::string& uri) {
  return approved_.erase(uri) > 0;
}

Verdict NavigationTracker::navigation_policy(const NavigationAction& action, const AskHook& ask) {
  if (!certainly_top_level(action)) {
    if (!action.redirect) let_through_ = LetThrough{action.uri, false};
    return Verdict::Allow;
  }
  if (!ask(action.uri)) return Verdict::Refuse;
  remember_approved(action.uri);
  let_through_ = LetThrough{action.uri, true};
  return Verdict::Allow;
}

Verdict NavigationTracker::response_policy(const std::string& uri, const AskHook& ask) {
  if (refused_ != uri && (consume_approved(uri) || ask(uri))) return Verdict::Allow;
  return Verdict::Refuse;
}

LoadStart NavigationTracker::load_started(const std::string& view_uri, const AskHook& ask) {
  if (error_page_loading_ && failed_uri_ && !view_uri.empty() && *failed_uri_ == view_uri) {
    return {};  // the engine's failure page for the load that just failed
  }
  // While a load starts, the view still names the page it leaves; the address comes from the
  // policy check that let the navigation through.
  auto starting = std::exchange(let_through_, std::nullopt);
  refused_.reset();
  if (starting && !starting->asked) {
    if (!ask(starting->uri)) {
      refused_ = starting->uri;
      skip_finish_ = true;  // the given-up load reports nothing
      return {.stop = true};
    }
    remember_approved(starting->uri);
  }
  error_page_loading_ = false;
  skip_finish_ = false;
  failure_finish_pending_ = false;
  failed_uri_.reset();
  return {.report = true};
}

void NavigationTracker::load_committed(const std::string& view_uri) {
  if (view_uri.empty()) {
    committed_.reset();
  } else {
    committed_ = view_uri;
  }
}

bool NavigationTracker::load_finished(const std::string& view_uri) {
  if (std::exchange(skip_finish_, false)) return false;
  // The failed load's own finish, which the engine sends right after the failure: the view may
  // name the failed address already (a load of the page it shows), as the failure page will.
  if (std::exchange(failure_finish_pending_, false)) return true;
  if (error_page_loading_ && failed_uri_ && !view_uri.empty() && *failed_uri_ == view_uri) {
    error_page_loading_ = false;
    return false;
  }
  return true;
}

bool NavigationTracker::load_failed(const std::string& uri, bool before_commit, LoadFailure kind,
                                    const AskHook& ask) {
  if (kind == LoadFailure::GivenUp) {
    consume_approved(uri);
    // A load given up for a newer navigation, or refused by the hook, has not finished: the
    // newer one reports its own start and finish. (Reporting it would tell the page-load hook
    // that the old address had loaded.)
    skip_finish_ = true;
    return false;  // the engine shows no failure page for these
  }
  if (refused_ == uri) {
    skip_finish_ = true;
    return true;  // refused as it started; it failed before the stop took hold
  }
  if (before_commit && !consume_approved(uri) && !ask(uri)) {
    skip_finish_ = true;
    return true;  // a redirected load the hook refuses: the current page stays as it is
  }
  failed_uri_ = uri;
  error_page_loading_ = true;
  failure_finish_pending_ = true;
  return false;
}

std::string NavigationTracker::shown_address(const std::string& view_uri) const {
  // From the failure until its failure page has loaded, the view may still name the page it
  // leaves; the window stands for the address that failed all the same.
  if (failed_uri_ && (error_page_loading_ || view_uri.empty() || view_uri == "about:blank"))
    return *failed_uri_;
  return view_uri;
}

}  // namespace plumora
