// The in-memory desktop's clock and event loop, which every shell and updater timeline relies on.
#include "platform/memory/memory_desktop.h"

#include <gtest/gtest.h>

#include <atomic>

namespace plumora::memory {
namespace {

using namespace std::chrono_literals;

ApplicationContext empty_context() {
  return ApplicationContext{};
}

TEST(MemoryClock, WakesSleepersInDeadlineOrderAndCountsFromEachStart) {
  MemoryDesktop desktop;
  auto app = desktop.make_app(empty_context());
  const auto start = desktop.now();
  std::vector<std::string> order;
  std::mutex mu;
  auto log = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  ASSERT_FALSE(start_worker_thread(app, [&] {
    sleep_for(app, 15s);
    log("a@" + std::to_string((monotonic_now(app) - start) / 1s));
    // A thread started by a woken thread sleeps from the moment it starts.
    (void)start_worker_thread(app, [&] {
      sleep_for(app, 15s);
      log("c@" + std::to_string((monotonic_now(app) - start) / 1s));
    });
  }));
  ASSERT_FALSE(start_worker_thread(app, [&] {
    sleep_for(app, 20s);
    log("b@" + std::to_string((monotonic_now(app) - start) / 1s));
  }));
  desktop.settle();
  EXPECT_EQ(desktop.sleeping_threads(), 2u);
  desktop.advance(29s);
  EXPECT_EQ(order, (std::vector<std::string>{"a@15", "b@20"}));
  desktop.advance(1s);
  EXPECT_EQ(order, (std::vector<std::string>{"a@15", "b@20", "c@30"}));
  EXPECT_EQ(desktop.live_threads(), 0u);
}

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
  ASSERT_FALSE(post_to_event_loop(app, [&] {
    EXPECT_TRUE(app.parts().loop->on_loop_thread());
    // Posting from the loop thread runs at once, before this task goes on.
    (void)post_to_event_loop(app, [&] { step = 1; });
    EXPECT_EQ(step.load(), 1);
    step = 2;
  }));
  desktop.settle();
  EXPECT_EQ(step.load(), 2);
  desktop.script().loop_refuses_work = true;
  EXPECT_TRUE(post_to_event_loop(app, [] {}).has_value());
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
  ASSERT_FALSE(navigate_window(*window, *allowed));
  ASSERT_FALSE(navigate_window(*window, *denied));
  desktop.settle();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"http://ok.localhost/a", "http://blocked.localhost/b"}));
  EXPECT_EQ(desktop.window("main")->url, "http://ok.localhost/a");
  EXPECT_FALSE(desktop.user_navigates("main", "http://blocked.localhost/c"));
  EXPECT_EQ(current_page_url(*window)->text, "http://ok.localhost/a");

  desktop.script().url_failures["main"] = "gone";
  EXPECT_FALSE(current_page_url(*window).ok());
  EXPECT_FALSE(build_window(app, spec).ok());  // the label is taken
}

TEST(MemoryWindows, WindowStateShowsTrackedWindowsUnlessSavedHidden) {
  MemoryDesktop desktop;
  desktop.script().saved_hidden = {"hidden"};
  ApplicationBuilder builder;
  builder.register_component(window_state_component(window_state_flags::ALL, {"splash"}));
  auto app = desktop.build_application(builder, empty_context());
  ASSERT_TRUE(app.ok());
  for (auto [label, expect_visible] : std::vector<std::pair<std::string, bool>>{
           {"main", true}, {"splash", false}, {"hidden", false}}) {
    WindowSpec spec;
    spec.label = label;
    spec.visible = false;
    ASSERT_TRUE(build_window(*app, spec).ok());
    EXPECT_EQ(desktop.window(label)->visible, expect_visible) << label;
  }
}

}  // namespace
}  // namespace plumora::memory
