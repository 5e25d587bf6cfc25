// The in-memory desktop's clock and event loop, which every shell and updater timeline relies on.
#include "platform/memory/memory_desktop.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace plumora::memory {
namespace {

using namespace std::chrono_literals;

// Returns a default ApplicationContext, because none of these tests read any of its settings.
ApplicationContext empty_context() {
  return ApplicationContext{};
}

// Trace: "a" wakes at 15 s and starts "c", which sleeps 15 s from its own start and so wakes at 30
// s, while "b" wakes at 20 s.
TEST(MemoryClock, WakesSleepersInDeadlineOrderAndCountsFromEachStart) {
  MemoryDesktop desktop;
  auto app = desktop.make_app(empty_context());
  const auto start = desktop.now();
  std::vector<std::string> order;
  std::mutex mu;
  // The workers log from their own threads, so every append goes through mu.
  auto log = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  ASSERT_TRUE(start_worker_thread(app, [&] {
    sleep_for(app, 15s);
    log("a@" + std::to_string((monotonic_now(app) - start) / 1s));
    // A thread started by a woken thread sleeps from the moment it starts.
    (void)start_worker_thread(app, [&] {
      sleep_for(app, 15s);
      log("c@" + std::to_string((monotonic_now(app) - start) / 1s));
    });
  }));
  ASSERT_TRUE(start_worker_thread(app, [&] {
    sleep_for(app, 20s);
    log("b@" + std::to_string((monotonic_now(app) - start) / 1s));
  }));
  // Settling lets both workers reach their sleep before the sleepers are counted.
  desktop.settle();
  // Only "a" and "b" are asleep, because "c" does not exist until "a" wakes.
  EXPECT_EQ(desktop.sleeping_threads(), 2u);
  // 29 s passes the deadlines of "a" (15 s) and "b" (20 s) but stops one second short of the 30 s
  // deadline of "c".
  desktop.advance(29s);
  EXPECT_EQ(order, (std::vector<std::string>{"a@15", "b@20"}));
  desktop.advance(1s);
  EXPECT_EQ(order, (std::vector<std::string>{"a@15", "b@20", "c@30"}));
  // Every worker, including the one started by "a", has returned by now.
  EXPECT_EQ(desktop.live_threads(), 0u);
}

TEST(MemoryRuntime, AWorkerRunsUnderTheNameOfItsRole) {
  MemoryDesktop desktop;
  auto app = desktop.make_app(empty_context());
  std::vector<std::string> names;
  std::mutex mu;
  auto record = [&] {
    // Sixteen bytes is the Linux limit for a thread name, terminator included, and "tray-update"
    // fits inside it.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    names.push_back(name);
  };
  ASSERT_TRUE(start_worker_thread(app, "tray-update", record));
  // Settling before the second start keeps the recorded names in start order; a worker started
  // without a role runs as "worker".
  desktop.settle();
  ASSERT_TRUE(start_worker_thread(app, record));
  desktop.settle();
  EXPECT_EQ(names, (std::vector<std::string>{"tray-update", "worker"}));
}

// When no worker is asleep, sleeping on the test thread advances the clock by exactly the
// requested span.
TEST(MemoryClock, SleepOnTheTestThreadMovesTheClockItself) {
  MemoryDesktop desktop;
  auto app = desktop.make_app(empty_context());
  const auto start = desktop.now();
  sleep_for(app, 3s);
  EXPECT_EQ(desktop.now() - start, 3s);
}

TEST(MemoryLoop, PostRunsOnTheLoopAndInlineThere) {
  MemoryDesktop desktop;
  auto app = desktop.make_app(empty_context());
  std::atomic<int> step{0};
  ASSERT_TRUE(post_to_event_loop(app, [&] {
    // The posted task runs on the loop thread even though it was posted from the test thread.
    EXPECT_TRUE(app.parts().loop->on_loop_thread());
    // Posting from the loop thread runs at once, before this task goes on.
    (void)post_to_event_loop(app, [&] { step = 1; });
    EXPECT_EQ(step.load(), 1);
    step = 2;
  }));
  desktop.settle();
  EXPECT_EQ(step.load(), 2);
  // The scripted refusal makes every later post return false.
  desktop.script().loop_refuses_work = true;
  EXPECT_FALSE(post_to_event_loop(app, [] {}));
}

TEST(MemoryWindows, ProgramNavigationPassesTheHookLater) {
  MemoryDesktop desktop;
  auto app = desktop.make_app(empty_context());
  std::vector<std::string> seen;
  WindowSpec spec;
  spec.label = "main";
  spec.page = AppPage{"index.html"};
  spec.on_navigation = [&](const ParsedUrl& url) {
    seen.push_back(url.text);
    return url.host != "blocked.localhost";
  };
  auto window = build_window(app, spec);
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(desktop.window("main")->url, "http://app.localhost/");
  auto allowed = parse_url_text("http://ok.localhost/a");
  auto denied = parse_url_text("http://blocked.localhost/b");
  ASSERT_TRUE(allowed.ok() && denied.ok());
  // Both calls succeed, including the one to the denied address, because the hook only decides
  // later on the loop.
  ASSERT_TRUE(navigate_window(*window, *allowed));
  ASSERT_TRUE(navigate_window(*window, *denied));
  desktop.settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"http://app.localhost/", "http://ok.localhost/a",
                                            "http://blocked.localhost/b"}));
  // The denied navigation left the window on the last address the hook allowed.
  EXPECT_EQ(desktop.window("main")->url, "http://ok.localhost/a");
  // A user navigation gets the hook's answer at once, so the blocked host makes this call return
  // false.
  EXPECT_FALSE(desktop.user_navigates("main", "http://blocked.localhost/c"));
  EXPECT_EQ(current_page_url(*window)->text, "http://ok.localhost/a");

  // With a scripted failure for "main", reading the page address fails even though the window
  // still exists.
  desktop.script().url_failures["main"] = "gone";
  EXPECT_FALSE(current_page_url(*window).ok());
  EXPECT_FALSE(build_window(app, spec).ok());  // the label is taken
}

TEST(MemoryWindows, WindowStateShowsTrackedWindowsUnlessSavedHidden) {
  MemoryDesktop desktop;
  desktop.script().saved_hidden = {"hidden"};
  ApplicationBuilder builder;
  // Every state flag is on, and "splash" is named so that its state is not tracked.
  builder.register_component(window_state_component(window_state_flags::ALL, {"splash"}));
  auto app = desktop.build_application(builder, empty_context());
  ASSERT_TRUE(app.ok());
  for (auto [label, expect_visible] : std::vector<std::pair<std::string, bool>>{
           {"main", true}, {"splash", false}, {"hidden", false}}) {
    WindowSpec spec;
    spec.label = label;
    // Each window asks to start hidden, so any window that ends up visible was shown by the
    // window-state component.
    spec.visible = false;
    ASSERT_TRUE(build_window(*app, spec).ok());
    EXPECT_EQ(desktop.window(label)->visible, expect_visible) << label;
  }
}

TEST(MemoryComponents, APartWhoseComponentWasNeverRegisteredEndsTheProcessNamingIt) {
  // The threadsafe style is used because the desktop runs threads of its own, and the fast style
  // is unreliable when a process has more than one thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MemoryDesktop desktop;
  ApplicationBuilder builder;
  builder.register_component(dialog_component());
  auto app = desktop.build_application(builder, empty_context());
  ASSERT_TRUE(app.ok());
  // The scripted answer makes the dialog report true.
  desktop.script().dialog_answer = [](const MessageDialog&) { return true; };
  EXPECT_TRUE(show_message_dialog(*app, MessageDialog{}));
  // Each death message names the component whose part was used without being registered.
  EXPECT_DEATH((void)show_notification(*app, "t", "b"), "\"notification\" component");
  EXPECT_DEATH((void)enable_autostart(*app), "\"autostart\" component");
  EXPECT_DEATH((void)register_url_scheme(*app, "plumora"), "\"deep-link\" component");
  EXPECT_DEATH((void)open_in_browser(*app, "https://example.com/"), "\"opener\" component");
}

TEST(MemoryWindows, FirstPageReachesTheHookAfterBuildReturns) {
  struct Case {
    const char* name;
    WindowPage page;
    bool has_hook;
    bool allow;
    std::string seen;  // what the hook was asked about; empty: nothing
    std::string url;   // the window's address afterwards; empty: no page at all
  };
  const Case cases[] = {
      {"allowed address", *parse_url_text("https://www.plumora.localhost/login"), true, true,
       "https://www.plumora.localhost/login", "https://www.plumora.localhost/login"},
      {"allowed app page", AppPage{"update-progress.html"}, true, true,
       "http://app.localhost/update-progress.html", "http://app.localhost/update-progress.html"},
      {"denied address", *parse_url_text("https://elsewhere.localhost/"), true, false,
       "https://elsewhere.localhost/", ""},
      {"no hook", AppPage{"index.html"}, false, true, "", "http://app.localhost/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDesktop desktop;
    auto app = desktop.make_app(empty_context());
    std::vector<std::string> seen;
    // The flag starts true and is ANDed on each call, so a single call off the loop thread clears
    // it for good.
    std::atomic<bool> hook_on_loop{true};
    WindowSpec spec{.label = "main", .page = c.page};
    if (c.has_hook) {
      spec.on_navigation = [&](const ParsedUrl& url) {
        hook_on_loop = hook_on_loop && app.parts().loop->on_loop_thread();
        seen.push_back(url.text);
        return c.allow;
      };
    }
    // Built on the loop thread, as the setup step does: the hook is not asked inside build.
    std::optional<PageWindow> window;
    // Starting true makes the expectation fail if the posted task never runs.
    bool asked_inside_build = true;
    ASSERT_TRUE(post_to_event_loop(app, [&] {
      auto built = build_window(app, spec);
      // The window is copied out only when the build succeeds, so a failed build leaves it empty
      // and the ASSERT_TRUE below stops the case.
      if (built) window = *built;
      asked_inside_build = !seen.empty();
    }));
    desktop.settle();
    ASSERT_TRUE(window);  // a refused first page still gives a window
    EXPECT_FALSE(asked_inside_build);
    EXPECT_TRUE(hook_on_loop);
    // The hook is asked at most once, and only about the first page.
    EXPECT_EQ(seen, c.seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.seen});
    // A refused first page leaves the window with an empty address.
    EXPECT_EQ(desktop.window("main")->url, c.url);
    auto shown = current_page_url(*window);
    if (c.url.empty()) {
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error().text, "the window shows no page yet");
    } else {
      ASSERT_TRUE(shown);
      EXPECT_EQ(shown->text, c.url);
    }
  }
}

TEST(MemoryWindows, ProgramNavigationFromTheLoopThreadIsDecidedAfterTheCaller) {
  MemoryDesktop desktop;
  auto app = desktop.make_app(empty_context());
  std::vector<std::string> seen;
  WindowSpec spec{.label = "main", .page = AppPage{"index.html"}};
  spec.on_navigation = [&](const ParsedUrl& url) {
    seen.push_back(url.text);
    return true;
  };
  // The window is built from the test thread, and the settle below delivers the first page to the
  // hook before the log is cleared.
  auto window = build_window(app, spec);
  ASSERT_TRUE(window);
  desktop.settle();
  seen.clear();
  // Starting at 1 makes the expectation fail if the posted task never runs.
  size_t seen_inside = 1;
  ASSERT_TRUE(post_to_event_loop(app, [&] {
    (void)navigate_window(*window, *parse_url_text("http://next.localhost/"));
    seen_inside = seen.size();
  }));
  desktop.settle();
  EXPECT_EQ(seen_inside, 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"http://next.localhost/"}));
}

// A desktop whose one window-event handler logs every event and may keep "keep" open.
struct WindowEvents : ::testing::Test {
  MemoryDesktop desktop;
  ApplicationHandle app;
  std::mutex mu;
  // The loop thread appends here, so every access to events goes through mu.
  std::vector<std::string> events;  // "<label> <kind>"
  std::atomic<bool> handler_on_loop{true};

  void SetUp() override {
    ApplicationBuilder builder;
    // The handler logs each event it receives, and for a window labelled "keep" it hides the
    // window and cancels the close.
    builder.register_window_event_handler([this](const PageWindow& window, WindowEvent& event) {
      handler_on_loop = handler_on_loop && app.parts().loop->on_loop_thread();
      const char* kind = event.kind == WindowEvent::Kind::CloseRequested ? "close-requested"
                         : event.kind == WindowEvent::Kind::Destroyed    ? "destroyed"
                                                                         : "other";
      {
        std::lock_guard lock(mu);
        events.push_back(window.label() + " " + kind);
      }
      // Hiding the window and then preventing the close keeps "keep" alive but invisible, which is
      // what the cases that keep it check.
      if (event.kind == WindowEvent::Kind::CloseRequested && window.label() == "keep") {
        (void)hide_window(window);
        event.prevent_close();
      }
    });
    auto built = desktop.build_application(builder, empty_context());
    ASSERT_TRUE(built);
    app = *built;
  }
  // The log is returned as a copy taken under the lock, because the loop thread may still be
  // appending.
  std::vector<std::string> logged() {
    std::lock_guard lock(mu);
    return events;
  }
};

TEST_F(WindowEvents, EveryCloseAsksTheHandlersAndAClosedWindowFreesItsLabel) {
  enum class Driver { ProgramFromWorker, ProgramOnLoop, User };
  struct Case {
    const char* name;
    Driver driver;
    const char* label;
    std::vector<std::string> events;
    bool stays;
  };
  const Case cases[] = {
      {"program, worker",
       Driver::ProgramFromWorker,
       "update-progress",
       {"update-progress close-requested", "update-progress destroyed"},
       false},
      {"program, loop",
       Driver::ProgramOnLoop,
       "update-progress",
       {"update-progress close-requested", "update-progress destroyed"},
       false},
      {"user",
       Driver::User,
       "update-progress",
       {"update-progress close-requested", "update-progress destroyed"},
       false},
      {"program keeps, worker", Driver::ProgramFromWorker, "keep", {"keep close-requested"}, true},
      {"program keeps, loop", Driver::ProgramOnLoop, "keep", {"keep close-requested"}, true},
      {"user keeps", Driver::User, "keep", {"keep close-requested"}, true},
  };
  // "update-progress" is closed and built again in each case that uses it, while "keep" is built
  // once and reused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A kept window is the same one for every case that keeps it.
    std::optional<PageWindow> window = find_window(app, c.label);
    // The window is built only when its label is free, which for "keep" happens on its first case
    // alone.
    if (!window) {
      auto built = build_window(app, WindowSpec{.label = c.label});
      ASSERT_TRUE(built);
      window = *built;
    }
    // Settling delivers any events from the build before the log is cleared.
    desktop.settle();
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    switch (c.driver) {
      case Driver::ProgramFromWorker:
        // The call is made from the test thread, which is not the loop thread.
        EXPECT_TRUE(close_window(*window));
        break;
      case Driver::ProgramOnLoop: {
        // On the loop thread the handlers run at once, inside the call.
        std::optional<bool> gone_at_return;
        ASSERT_TRUE(post_to_event_loop(app, [&] {
          EXPECT_TRUE(close_window(*window));
          // This records whether the window was already gone by the time close_window returned on
          // the loop thread.
          gone_at_return = !find_window(app, c.label).has_value();
        }));
        desktop.settle();
        EXPECT_EQ(gone_at_return, !c.stays);
        break;
      }
      case Driver::User:
        // This simulates the user closing the window.
        desktop.request_close(c.label);
        break;
    }
    desktop.settle();
    EXPECT_EQ(logged(), c.events);
    EXPECT_TRUE(handler_on_loop);
    EXPECT_EQ(find_window(app, c.label).has_value(), c.stays);
    if (c.stays) {
      EXPECT_FALSE(desktop.window(c.label)->visible);  // the handler hid it instead
      EXPECT_TRUE(show_window(*window));               // and it goes on working
      continue;
    }
    // The old handle reports the window as closed for both showing and closing.
    auto shown = show_window(*window);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().text, "the window is closed");
    auto again = close_window(*window);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "the window is closed");
    auto rebuilt = build_window(app, WindowSpec{.label = c.label});
    ASSERT_TRUE(rebuilt);
    // The label is free again, and building on it gives a new window, not the old one.
    EXPECT_FALSE(rebuilt->same_window(*window));
    // Closing the rebuilt window frees the label for the next case that uses it.
    ASSERT_TRUE(close_window(*rebuilt));
    desktop.settle();
  }
}

TEST_F(WindowEvents, ACloseFromAWorkerWaitsForTheLoopAndABuildAfterItFindsTheLabelFree) {
  ASSERT_TRUE(build_window(app, WindowSpec{.label = "update-progress"}));
  // What the progress window does from an update thread: close the old one, build anew.
  ASSERT_TRUE(start_worker_thread(app, [&] {
    auto old = find_window(app, "update-progress");
    ASSERT_TRUE(old);
    // close_window on a worker returns only after the loop has run the handlers and destroyed the
    // window, so the build just below finds the label free.
    ASSERT_TRUE(close_window(*old));
    auto built = build_window(app, WindowSpec{.label = "update-progress"});
    EXPECT_TRUE(built) << (built ? "" : built.error().text);
  }));
  desktop.settle();
  // The log holds only the old window's close-requested and destroyed events; the new window is
  // never asked to close.
  EXPECT_EQ(logged(), (std::vector<std::string>{"update-progress close-requested",
                                                "update-progress destroyed"}));
  // The window built by the worker is still open.
  EXPECT_TRUE(find_window(app, "update-progress"));
}

}  // namespace
}  // namespace plumora::memory
