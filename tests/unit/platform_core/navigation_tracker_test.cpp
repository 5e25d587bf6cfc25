// The navigation tracker on sequences of engine events as the web engine sends them: what the
// navigation hook is asked, what each event is answered, and which page stays committed.
#include "platform/navigation_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumora {
namespace {

// One engine event and the answer it must get.
enum class Event {
  Program,     // the program asks the view to load the address
  NewWindow,   // a page asks for a new window: a link's named target, window.open
  Link,        // a policy check of a link, form, history step or reload
  Script,      // a policy check with no user action behind it (a script, or a frame)
  Redirect,    // a policy check of a redirect
  Response,    // the top frame's main resource answered
  Start,       // load started; the address is the view's at the time
  Commit,      // load committed
  Finish,      // load finished
  GivenUp,     // load failed: cancelled for a newer navigation, or stopped
  Failed,      // load failed before it committed
  FailedLate,  // load failed after it committed
};

// Answers, as one word each: "allow" / "refuse" (policy checks), "started" / "stop" / "-"
// (load start), "finished" / "-" (finish), "page" / "handled" (failures: the engine shows its
// failure page, or nothing), "here" / "-" (new window), "-" (everything else).
struct Step {
  Event event;
  std::string uri;
  // Defaults to "-", so steps expecting "-" can leave the answer out.
  std::string answer = "-";
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> asked;  // what the hook was asked, in order
};

// The hook in play and in the committed test refuses any address containing "denied", so DENIED is
// the only refused address. MAILTO names a scheme the engine does not fetch, and LOCAL is a
// local-origin page used to show the committed page changing.
const std::string A = "http://www.plumora.localhost/a";
const std::string B = "http://www.plumora.localhost/b";
const std::string HANGING = "http://www.plumora.localhost/hanging";
const std::string DENIED = "http://www.plumora.localhost/denied";
const std::string FRAME = "http://www.plumora.localhost/frame";
const std::string MAILTO = "mailto:teacher@example.com";
const std::string LOCAL = "http://plumora-app.localhost:4000/error.html";

// Drives one event into the tracker and reduces the result to the step's answer word. Link sets
// typed, Script sets no flag, and Redirect sets redirect. For Start, "stop" is checked before
// "started", so a load that is both stopped and reported reads as "stop". Failures tell
// load_failed whether the load had not yet committed (false only for FailedLate) and whether it
// was GivenUp or Failed, and a true result reads as "handled".
std::string run(NavigationTracker& tracker, const Step& step, const AskHook& ask) {
  auto word = [](Verdict v) { return v == Verdict::Allow ? "allow" : "refuse"; };
  switch (step.event) {
    case Event::Program:
      tracker.program_navigation(step.uri);
      return "-";
    case Event::NewWindow:
      return tracker.new_window_request(step.uri) ? "here" : "-";
    case Event::Link:
      return word(tracker.navigation_policy({.uri = step.uri, .typed = true}, ask));
    case Event::Script:
      return word(tracker.navigation_policy({.uri = step.uri}, ask));
    case Event::Redirect:
      return word(tracker.navigation_policy({.uri = step.uri, .redirect = true}, ask));
    case Event::Response:
      return word(tracker.response_policy(step.uri, ask));
    case Event::Start: {
      LoadStart start = tracker.load_started(step.uri, ask);
      return start.stop ? "stop" : start.report ? "started" : "-";
    }
    case Event::Commit:
      tracker.load_committed(step.uri);
      return "-";
    case Event::Finish:
      return tracker.load_finished(step.uri) ? "finished" : "-";
    case Event::GivenUp:
    case Event::Failed:
    case Event::FailedLate: {
      LoadFailure kind = step.event == Event::GivenUp ? LoadFailure::GivenUp : LoadFailure::Failed;
      bool handled = tracker.load_failed(step.uri, step.event != Event::FailedLate, kind, ask);
      return handled ? "handled" : "page";
    }
  }
  // Reached only for an event outside the enum.
  return "?";
}

// Each case gets its own tracker. The hook records every address it is asked about, in order, and
// allows any address without "denied".
void play(const Case& c) {
  SCOPED_TRACE(c.name);
  NavigationTracker tracker;
  std::vector<std::string> asked;
  AskHook ask = [&](const std::string& uri) {
    asked.push_back(uri);
    return uri.find("denied") == std::string::npos;
  };
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1) + " " + c.steps[i].uri);
    EXPECT_EQ(run(tracker, c.steps[i], ask), c.steps[i].answer);
  }
  // The list is compared only after every step has run, so a stray or missing ask shows up as a
  // list difference, not at the step that caused it.
  EXPECT_EQ(asked, c.asked);
}

using E = Event;

// The first page of a window, then a page that is on show.
const std::vector<Step> FIRST_PAGE = {{E::Program, A},          {E::Script, A, "allow"},
                                      {E::Start, A, "started"}, {E::Response, A, "allow"},
                                      {E::Commit, A},           {E::Finish, A, "finished"}};

// Prepends the first page, so each case starts with A committed and finished, and with A as the
// first address asked.
std::vector<Step> after_first_page(std::vector<Step> steps) {
  steps.insert(steps.begin(), FIRST_PAGE.begin(), FIRST_PAGE.end());
  return steps;
}

TEST(NavigationTracker, ProgramNavigationsLinksAndScripts) {
  // The program's navigation and a link are asked at their policy check. A script's navigation is
  // allowed there and asked when its load starts, and a refusal at that point answers "stop".
  // Start carries the view's address, which is still A, so the tracker asks about the pending
  // address, not the one given: the data: link is asked that way and stopped. The blob: link is
  // never asked, and MAILTO is asked at once at its check.
  const Case cases[] = {
      {"the program's navigation is asked about at its policy check, once",
       after_first_page({{E::Program, B},
                         {E::Script, B, "allow"},
                         {E::Start, B, "started"},
                         {E::Response, B, "allow"},
                         {E::Commit, B},
                         {E::Finish, B, "finished"}}),
       {A, B}},
      {"a link to a page's own blob: or data: address is let through unasked: as a download it "
       "starts no load, and one that does load meets the hook as it starts",
       after_first_page({{E::Link, "blob:http://www.plumora.localhost/5b7e1c2a", "allow"},
                         {E::Link, "data:text/plain,denied", "allow"},
                         {E::Start, A, "stop"}}),
       {A, "data:text/plain,denied"}},
      {"a refused navigation of the program's goes no further",
       after_first_page({{E::Program, DENIED}, {E::Script, DENIED, "refuse"}}),
       {A, DENIED}},
      {"a link is asked about at its policy check",
       after_first_page({{E::Link, DENIED, "refuse"},
                         {E::Link, B, "allow"},
                         {E::Start, A, "started"},
                         {E::Response, B, "allow"},
                         {E::Commit, B},
                         {E::Finish, B, "finished"}}),
       {A, DENIED, B}},
      {"an address the engine does not fetch is asked about at once",
       after_first_page({{E::Script, MAILTO, "allow"}}),
       {A, MAILTO}},
      {"a script's navigation is asked about as its load starts, before any answer",
       after_first_page({{E::Script, B, "allow"},
                         {E::Start, A, "started"},
                         {E::Response, B, "allow"},
                         {E::Commit, B},
                         {E::Finish, B, "finished"}}),
       {A, B}},
      {"a script's refused navigation is stopped, and its end is not reported",
       after_first_page({{E::Script, DENIED, "allow"},
                         {E::Start, A, "stop"},
                         {E::GivenUp, DENIED, "page"},
                         {E::Finish, A, "-"}}),
       {A, DENIED}},
      {"a refused load that fails before the stop takes hold shows no failure page",
       after_first_page({{E::Script, DENIED, "allow"},
                         {E::Start, A, "stop"},
                         {E::Failed, DENIED, "handled"},
                         {E::Finish, A, "-"}}),
       {A, DENIED}},
      {"an answer for a refused load is refused",
       after_first_page(
           {{E::Script, DENIED, "allow"}, {E::Start, A, "stop"}, {E::Response, DENIED, "refuse"}}),
       {A, DENIED}},
  };
  // Each case is played on its own tracker.
  for (const auto& c : cases) play(c);
}

TEST(NavigationTracker, NewWindowRequestsLoadHereThroughTheHook) {
  // new_window_request answers "here" for any non-empty address, including a refused one. The
  // policy check that follows then asks the hook, as for a navigation of the program's, so DENIED
  // is refused there. An empty address answers "-" and asks nothing.
  const Case cases[] = {
      {"an allowed address loads in the window that asked",
       after_first_page({{E::NewWindow, B, "here"},
                         {E::Script, B, "allow"},
                         {E::Start, A, "started"},
                         {E::Response, B, "allow"},
                         {E::Commit, B},
                         {E::Finish, B, "finished"}}),
       {A, B}},
      {"a refused one leaves the page as it is",
       after_first_page({{E::NewWindow, DENIED, "here"}, {E::Script, DENIED, "refuse"}}),
       {A, DENIED}},
      {"a request without an address does nothing", after_first_page({{E::NewWindow, ""}}), {A}},
  };
  for (const auto& c : cases) play(c);
}

TEST(NavigationTracker, RedirectsFramesAndNewerNavigations) {
  // A redirect is allowed at its check and asked when the response arrives, or at the failure if
  // it fails first. A refused response is given up with a failure page and no finish. A script
  // check with no load start after it is never asked. When two checks come before a start, only
  // the later address is asked and stopped. In the last case each new program navigation gives up
  // the pending load, and the finish that arrives with B before B's own check answers "-".
  const Case cases[] = {
      {"a redirect is asked about when the final answer arrives",
       after_first_page({{E::Link, B, "allow"},
                         {E::Start, A, "started"},
                         {E::Redirect, DENIED, "allow"},
                         {E::Response, DENIED, "refuse"},
                         {E::GivenUp, DENIED, "page"},
                         {E::Finish, A, "-"}}),
       {A, B, DENIED}},
      {"a redirect that fails before its answer is asked about then",
       after_first_page({{E::Link, B, "allow"},
                         {E::Start, A, "started"},
                         {E::Redirect, DENIED, "allow"},
                         {E::Failed, DENIED, "handled"},
                         {E::Finish, A, "-"}}),
       {A, B, DENIED}},
      {"a frame's navigation is let through and never asked about",
       after_first_page({{E::Script, FRAME, "allow"}}),
       {A}},
      {"a frame that moves just before the page: the page's address is asked about",
       after_first_page({{E::Script, FRAME, "allow"},
                         {E::Script, DENIED, "allow"},
                         {E::Start, A, "stop"},
                         {E::GivenUp, DENIED, "page"},
                         {E::Finish, A, "-"}}),
       {A, DENIED}},
      {"a load given up for a newer one reports no finish",
       {{E::Program, HANGING},
        {E::Script, HANGING, "allow"},
        {E::Start, HANGING, "started"},
        {E::Program, HANGING},
        {E::GivenUp, HANGING, "page"},
        {E::Finish, HANGING, "-"},
        {E::Script, HANGING, "allow"},
        {E::Start, HANGING, "started"},
        {E::Program, B},
        {E::GivenUp, HANGING, "page"},
        {E::Finish, B, "-"},
        {E::Script, B, "allow"},
        {E::Start, B, "started"},
        {E::Response, B, "allow"},
        {E::Commit, B},
        {E::Finish, B, "finished"}},
       {HANGING, HANGING, B}},
  };
  for (const auto& c : cases) play(c);
}

TEST(NavigationTracker, FailedLoads) {
  // After a Failed before commit answers "page", the next finish reports "finished" even with an
  // empty address. The engine's failure page then starts, commits and finishes, answering "-" at
  // each step. A FailedLate after commit answers "page" and asks nothing more, and a later
  // ordinary load reports as usual.
  const Case cases[] = {
      {"a failed first load finishes once; the engine's failure page reports nothing",
       {{E::Program, A},
        {E::Script, A, "allow"},
        {E::Start, A, "started"},
        {E::Failed, A, "page"},
        {E::Finish, "", "finished"},
        {E::Start, A, "-"},
        {E::Commit, A},
        {E::Finish, A, "-"}},
       {A}},
      {"a load of the address shown that fails again finishes once; the failure page reports "
       "nothing",
       after_first_page({{E::Program, A},
                         {E::Script, A, "allow"},
                         {E::Start, A, "started"},
                         {E::Failed, A, "page"},
                         {E::Finish, A, "finished"},
                         {E::Start, A, "-"},
                         {E::Commit, A},
                         {E::Finish, A, "-"},
                         {E::Program, A},
                         {E::Script, A, "allow"},
                         {E::Start, A, "started"},
                         {E::Failed, A, "page"},
                         {E::Finish, A, "finished"},
                         {E::Start, A, "-"},
                         {E::Commit, A},
                         {E::Finish, A, "-"}}),
       {A, A, A}},
      {"a load that fails after it committed is not asked about again",
       after_first_page({{E::Link, B, "allow"},
                         {E::Start, A, "started"},
                         {E::Response, B, "allow"},
                         {E::Commit, B},
                         {E::FailedLate, B, "page"}}),
       {A, B}},
      {"the next load after a failure reports as usual",
       {{E::Program, A},
        {E::Script, A, "allow"},
        {E::Start, A, "started"},
        {E::Failed, A, "page"},
        {E::Finish, "", "finished"},
        {E::Start, A, "-"},
        {E::Commit, A},
        {E::Finish, A, "-"},
        {E::Program, A},
        {E::Script, A, "allow"},
        {E::Start, A, "started"},
        {E::Response, A, "allow"},
        {E::Commit, A},
        {E::Finish, A, "finished"}},
       {A, A}},
  };
  for (const auto& c : cases) play(c);
}

// shown_address takes the view's current address and returns the address that counts as shown.
// Before any failure it returns the view's address. After A fails before committing, it stays A
// whatever the view reports, through the failure page's own start and finish. Once a new typed
// navigation's load starts, the view's address is returned again.
TEST(NavigationTracker, TheShownAddressIsTheFailedOneWhileTheFailurePageShows) {
  NavigationTracker tracker;
  AskHook yes = [](const std::string&) { return true; };
  // With nothing loaded, the view's own address comes back.
  EXPECT_EQ(tracker.shown_address(""), "");
  tracker.program_navigation(A);
  (void)tracker.navigation_policy({.uri = A}, yes);
  (void)tracker.load_started(A, yes);
  EXPECT_EQ(tracker.shown_address(A), A);
  (void)tracker.load_failed(A, true, LoadFailure::Failed, yes);
  EXPECT_EQ(tracker.shown_address(""), A);
  EXPECT_EQ(tracker.shown_address("about:blank"), A);
  // The view may still name the page it leaves (B) until the failure page is in: the failed
  // load finishes at its own address.
  EXPECT_EQ(tracker.shown_address(B), A);
  // The engine's failure page comes and goes; a new load leaves the failure behind.
  (void)tracker.load_finished(B);
  // The failed load finishing at B does not end the failure.
  EXPECT_EQ(tracker.shown_address(B), A);
  (void)tracker.load_started(A, yes);
  (void)tracker.load_finished(A);
  EXPECT_EQ(tracker.shown_address(""), A);
  EXPECT_EQ(tracker.shown_address(A), A);
  (void)tracker.navigation_policy({.uri = B, .typed = true}, yes);
  (void)tracker.load_started(A, yes);
  // The load for B's typed navigation has started, so the failure is left behind and the view's
  // empty address is returned as it is.
  EXPECT_EQ(tracker.shown_address(""), "");
}

// Which page the view has committed after each event: the page whose calls the bridge judges.
TEST(NavigationTracker, TheCommittedPageIsTheLastCommittedLoad) {
  struct Committed {
    const char* name;
    std::vector<Step> steps;
    // One entry per step: what committed() returns right after that step.
    std::vector<std::optional<std::string>> after;  // after each step
  };
  const std::optional<std::string> none;
  const std::optional<std::string> a = A, b = B, local = LOCAL;
  // FIRST_PAGE commits A at its fifth step, and the first six entries of each longer case repeat
  // that. LOCAL becomes committed at its own commit. A hanging load that never commits and a
  // refused load that is given up both leave A committed. The engine's failure page for B's failed
  // load commits B, the failed address.
  const Committed cases[] = {
      {"nothing before the first page commits", FIRST_PAGE, {none, none, none, none, a, a}},
      {"a pending load leaves the page it starts from committed",
       after_first_page({{E::Program, LOCAL},
                         {E::Script, LOCAL, "allow"},
                         {E::Start, LOCAL, "started"},
                         {E::Response, LOCAL, "allow"},
                         {E::Commit, LOCAL},
                         {E::Finish, LOCAL, "finished"}}),
       {none, none, none, none, a, a, a, a, a, a, local, local}},
      {"a load given up or refused never changes it",
       after_first_page({{E::Program, HANGING},
                         {E::Script, HANGING, "allow"},
                         {E::Start, A, "started"},
                         {E::Script, DENIED, "allow"},
                         {E::Start, A, "stop"},
                         {E::GivenUp, DENIED, "page"},
                         {E::Finish, A, "-"}}),
       {none, none, none, none, a, a, a, a, a, a, a, a, a}},
      {"the engine's failure page is the failed address",
       after_first_page({{E::Link, B, "allow"},
                         {E::Start, A, "started"},
                         {E::Failed, B, "page"},
                         {E::Finish, A, "finished"},
                         {E::Start, B, "-"},
                         {E::Commit, B},
                         {E::Finish, B, "-"}}),
       {none, none, none, none, a, a, a, a, a, a, a, b, b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the indexing into after inside the loop.
    ASSERT_EQ(c.steps.size(), c.after.size());
    NavigationTracker tracker;
    // The same refusal rule as play, but nothing is recorded: this test checks only the answers
    // and committed().
    AskHook ask = [](const std::string& uri) { return uri.find("denied") == std::string::npos; };
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      EXPECT_EQ(run(tracker, c.steps[i], ask), c.steps[i].answer);
      EXPECT_EQ(tracker.committed(), c.after[i]);
    }
  }
}

}  // namespace
}  // namespace plumora
