// What a web view's engine reports about a window's top-level page, in the order it happens,
// and what the backend does about each report: whether a navigation goes ahead, what the
// page-load hook hears, what is stopped, and which page the view has committed. No engine
// here: the backend's glue turns the engine's signals into these calls and the answers into
// engine calls, so the rules can be driven by tables of events in tests.
//
// A service that cannot be reached, and who handles it:
// - A load that fails at once (a refused connection, a name that does not resolve, no network)
//   finishes at its address: load_failed() keeps the address, the page-load hook hears
//   "finished", and shown_address() names the address that failed from the failure on (both
//   desktops keep this: tests/desktop_contract). The shell's load watchdog counts it as a
//   loaded page and ends (shell/navigation.h); a window that shows the service puts its
//   failure page there, which retries by itself (gtk/hosted_page/failure_page.h, with its
//   schedule in load_retry.h).
// - A load that hangs (the connection taken, no answer) never finishes, and nothing here cuts
//   it off. Until the first service page of "main" has finished loading, the shell's load
//   watchdog reloads the start page at 15 s and 30 s and shows the local error page at 45 s.
//   After that nobody does: a page that hangs is the student's to stop or reload, as in a
//   browser (a form that uploads a large file must never be cut off).
// - A retry that hangs: the failure page stops a retry of its own that has neither committed
//   nor failed within RETRY_BOUND (load_retry.h), and that counts as another failure, so the
//   schedule goes on; the student's own loads are never bounded. The error page asks for the
//   start page once, when its countdown ends; that load is the watchdog's again, which brings
//   the error page back.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace plumora {

// Asks the window's navigation hook about a top-level address: true lets it go ahead.
using AskHook = std::function<bool(const std::string& uri)>;

// One navigation policy check of the engine. The engine asks the same question for every
// frame's navigations and does not say which frame moves.
struct NavigationAction {
  std::string uri;
  bool redirect = false;
  // Any navigation type but "other": a link, a form, history, a reload.
  bool typed = false;
  bool user_gesture = false;
};

enum class Verdict { Allow, Refuse };

// What to do as a load starts.
struct LoadStart {
  bool report = false;  // the page-load hook hears "started"
  bool stop = false;    // stop the load: the hook refused it, the page stays
};

enum class LoadFailure {
  GivenUp,  // cancelled for a newer navigation, or stopped by a policy decision
  Failed,   // anything else (no answer, a refused connection, a name that does not resolve)
};

struct NavigationTracker {
  // The program asked the view to load this address (the first page, navigate()).
  void program_navigation(const std::string& uri);
  // A page asked for a new window (a link's named target, window.open). True when the address
  // is to load in this window instead, as the program's own navigation, through the hook.
  bool new_window_request(const std::string& uri);

  Verdict navigation_policy(const NavigationAction& action, const AskHook& ask);
  // The answer of the top frame's main resource arrived, at its final address.
  Verdict response_policy(const std::string& uri, const AskHook& ask);

  // The engine's load events; view_uri is the view's address at the time, empty when none.
  LoadStart load_started(const std::string& view_uri, const AskHook& ask);
  void load_committed(const std::string& view_uri);
  bool load_finished(const std::string& view_uri);  // true: the hook hears "finished"
  // before_commit: the failure came before the page committed. True when the engine is to show
  // no failure page of its own (the current page stays).
  bool load_failed(const std::string& uri, bool before_commit, LoadFailure kind,
                   const AskHook& ask);

  // The page the window shows, from the view's address: while the engine shows its failure
  // page, the address that failed.
  std::string shown_address(const std::string& view_uri) const;
  // The address of the last committed load: the page whose scripts run in the view, while a
  // newer load is still pending too. Nothing before the first page commits.
  const std::optional<std::string>& committed() const { return committed_; }

 private:
  bool certainly_top_level(const NavigationAction& action);
  void remember_approved(const std::string& uri);
  bool consume_approved(const std::string& uri);

  // Navigations the program itself started (their first policy check is the top frame's).
  std::multiset<std::string> program_navigations_;
  // Top-level addresses the navigation hook has allowed for the load under way.
  std::set<std::string> approved_;
  // The address of the last failed top-level load, kept while the engine's failure page shows.
  std::optional<std::string> failed_uri_;
  bool error_page_loading_ = false;
  // The failed load's finish is still to come, ahead of the failure page's load.
  bool failure_finish_pending_ = false;
  // The next finish belongs to a load that was given up, not one that came to an end.
  bool skip_finish_ = false;
  // The last navigation the policy check let through, with whether the hook has seen it. Only
  // the top frame's loads report a start, so the one that starts next is this one.
  struct LetThrough {
    std::string uri;
    bool asked = false;
  };
  std::optional<LetThrough> let_through_;
  // A load the hook refused as it started: stopped, but its answer or failure may still come.
  std::optional<std::string> refused_;
  std::optional<std::string> committed_;
};

}  // namespace plumora
