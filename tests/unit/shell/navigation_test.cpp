#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "config/settings.h"
#include "shell/navigation.h"
#include "shell/setup.h"
#include "shell_test_support.h"

namespace plumora {
namespace {

using memory::MemoryDesktop;
using testing::kinds_of;
using testing::operations_on;

const std::string kDomain1(SERVICE_DOMAINS[0]);
const std::string kDomain2(SERVICE_DOMAINS[1]);

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

TEST(IsServiceUrl, MatchesTheTwoDomainsAndTheirSubdomainsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"https://" + kDomain1 + "/", true},
      {"https://" + kDomain2 + "/", true},
      {"https://www." + kDomain1 + "/new-web/userlogin", true},
      {"https://a.b.c." + kDomain2 + "/", true},
      {"http://" + kDomain1 + "/plain", true},
      {"https://" + kDomain1 + ":8443/", true},
      {"HTTPS://WWW." + upper(kDomain1) + "/Path", true},
      {"https://x" + kDomain1 + "/", false},
      {"https://www.x" + kDomain2 + "/", false},
      {"https://" + kDomain1 + "./", false},
      {"https://" + kDomain1 + ".evil.example/", false},
      {"https://" + kDomain1 + "@evil.example/", false},
      {"https://evil.example/?" + kDomain1, false},
      {"https://evil.example/" + kDomain1, false},
      {"wss://" + kDomain1 + "/", false},
      {"ftp://" + kDomain1 + "/", false},
      {"file:///" + kDomain1, false},
      {"mailto:someone@" + kDomain1, false},
  };
  for (const auto& [text, expected] : cases) {
    auto url = parse_url_text(text);
    ASSERT_TRUE(url) << text << ": " << url.error().display();
    EXPECT_EQ(is_service_url(*url), expected) << text;
  }
}

TEST(IsServiceUrl, StartUrlIsAServiceUrl) {
  auto start = parse_url_text(START_URL);
  ASSERT_TRUE(start);
  EXPECT_TRUE(is_service_url(*start));
}

// "splash" and "main" as the setup step builds them, without the rest of the program.
struct MainWindow : ::testing::Test {
  MemoryDesktop desktop;
  ApplicationHandle app = desktop.make_app(testing::small_context());
  std::shared_ptr<LoadState> state = std::make_shared<LoadState>();
  const std::string start_url{START_URL};
  const std::string error_url{testing::MEMORY_ERROR_PAGE_URL};

  void SetUp() override {
    testing::use_memory_error_page();
    ASSERT_TRUE(build_window(app, splash_window_spec()));
    ASSERT_TRUE(build_window(app, main_window_spec(app, parse_url_text(START_URL).value(), state)));
    // The engine's first navigation of "main" passes the rule on the loop thread.
    desktop.settle();
    desktop.clear_operations();
  }

  std::vector<std::string> main_navigations() const {
    std::vector<std::string> out;
    for (const auto& op : desktop.operations_of(Op::Navigate)) {
      if (op.target == "main") out.push_back(op.detail);
    }
    return out;
  }
  uint32_t retries() {
    std::lock_guard lock(state->retries_mutex);
    return state->retries;
  }
  bool splash_visible() const { return desktop.window("splash")->visible; }
  // What the setup step adds to the engine's first navigation: its own watchdog.
  void first_load() {
    start_load_watchdog(state, app);
    desktop.clear_operations();
  }
};

TEST_F(MainWindow, FirstPagePassesTheRuleAndStartsAWatchdog) {
  EXPECT_EQ(desktop.window("main")->url, start_url);
  EXPECT_EQ(state->generation.load(), 1u);
  EXPECT_EQ(desktop.sleeping_threads(), 1u);
  EXPECT_TRUE(desktop.operations_of(Op::Open).empty());
  // With the setup step's own watchdog, the older of the two ends without acting.
  first_load();
  desktop.advance(WATCHDOG_PERIOD);
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{start_url}));
}

TEST_F(MainWindow, NavigationRule) {
  struct Case {
    std::string url;
    bool allowed;
    bool opened;
    bool watched;
  };
  const Case cases[] = {
      {error_url, true, false, false},
      {error_url + "?from=watchdog", true, false, false},
      // The first page's watchdog still waits: the start page keeps it.
      {start_url, true, false, false},
      {"http://" + kDomain1 + "/plain", true, false, true},
      {"https://sub.a." + kDomain2 + "/x", true, false, true},
      {"https://www.example.com/article?id=1", false, true, false},
      {"http://www.example.com/", false, true, false},
      {"mailto:someone@example.com", false, false, false},
      {"tel:+8612345678", false, false, false},
      {"ftp://" + kDomain1 + "/file", false, false, false},
      {"file:///etc/passwd", false, false, false},
  };
  for (const auto& c : cases) {
    desktop.clear_operations();
    const std::string before = desktop.window("main")->url;
    const uint64_t generation = state->generation.load();
    EXPECT_EQ(desktop.user_navigates("main", c.url), c.allowed) << c.url;
    EXPECT_EQ(desktop.window("main")->url == before, !c.allowed || c.url == before) << c.url;
    auto opened = desktop.operations_of(Op::Open);
    if (c.opened) {
      ASSERT_EQ(opened.size(), 1u) << c.url;
      EXPECT_EQ(opened[0].detail, parse_url_text(c.url)->text);
      EXPECT_EQ(opened[0].target, "");  // no program: the system's handler
    } else {
      EXPECT_TRUE(opened.empty()) << c.url;
    }
    EXPECT_EQ(state->generation.load(), generation + (c.watched ? 1 : 0)) << c.url;
  }
}

TEST_F(MainWindow, ServiceNavigationAfterTheErrorPageBringsSplashBack) {
  ASSERT_TRUE(hide_window(*find_window(app, "splash")));
  state->error_shown = true;
  desktop.clear_operations();
  ASSERT_TRUE(desktop.user_navigates("main", start_url));
  EXPECT_FALSE(state->error_shown);
  EXPECT_EQ(kinds_of(operations_on(desktop, "splash")), (std::vector<Op>{Op::Show, Op::Focus}));
  EXPECT_TRUE(splash_visible());
}

TEST_F(MainWindow, StartedReportsAreIgnored) {
  desktop.page_load("main", PageLoadKind::Started);
  EXPECT_TRUE(desktop.operations().empty());
  EXPECT_FALSE(state->loaded || state->ever_loaded);
}

TEST_F(MainWindow, FinishedServicePageHidesSplashAndShowsMain) {
  first_load();
  {
    std::lock_guard lock(state->retries_mutex);
    state->retries = 1;
  }
  state->error_shown = true;
  desktop.page_load("main", PageLoadKind::Finished);
  EXPECT_TRUE(state->ever_loaded && state->loaded);
  EXPECT_FALSE(state->error_shown);
  EXPECT_EQ(retries(), 0u);
  EXPECT_EQ(kinds_of(operations_on(desktop, "splash")), (std::vector<Op>{Op::Hide}));
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")), (std::vector<Op>{Op::Show, Op::Focus}));
}

TEST_F(MainWindow, FinishedErrorPageShowsMainAndChangesNoState) {
  ASSERT_TRUE(desktop.user_navigates("main", error_url));
  {
    std::lock_guard lock(state->retries_mutex);
    state->retries = 1;
  }
  desktop.clear_operations();
  desktop.page_load("main", PageLoadKind::Finished);
  EXPECT_EQ(kinds_of(operations_on(desktop, "splash")), (std::vector<Op>{Op::Hide}));
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")), (std::vector<Op>{Op::Show, Op::Focus}));
  EXPECT_FALSE(state->ever_loaded || state->loaded);
  EXPECT_EQ(retries(), 1u);
}

TEST_F(MainWindow, FinishedPageOutsideTheServiceOrWithoutAddressChangesNothing) {
  WindowSpec other;
  other.label = "other";
  other.page = parse_url_text("https://www.example.com/").value();
  auto window = build_window(app, std::move(other));
  ASSERT_TRUE(window);
  desktop.clear_operations();
  handle_main_page_load(app, state, *window, PageLoadKind::Finished);
  EXPECT_TRUE(desktop.operations().empty());

  desktop.script().url_failures["main"] = "web view gone";
  desktop.page_load("main", PageLoadKind::Finished);
  EXPECT_TRUE(desktop.operations().empty());
  EXPECT_FALSE(state->ever_loaded || state->loaded);
}

TEST_F(MainWindow, WatchdogReloadsAt15And30AndShowsTheErrorPageAt45) {
  first_load();
  desktop.advance(WATCHDOG_PERIOD - std::chrono::nanoseconds(1));
  EXPECT_TRUE(main_navigations().empty());

  desktop.advance(std::chrono::nanoseconds(1));  // 15 s
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{start_url}));
  EXPECT_EQ(retries(), 1u);

  desktop.advance(WATCHDOG_PERIOD);  // 30 s
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{start_url, start_url}));
  EXPECT_EQ(retries(), 2u);
  EXPECT_TRUE(splash_visible());
  const uint64_t generation = state->generation.load();

  desktop.clear_operations();
  desktop.advance(WATCHDOG_PERIOD);  // 45 s
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{error_url}));
  EXPECT_EQ(kinds_of(operations_on(desktop, "main")),
            (std::vector<Op>{Op::Navigate, Op::Show, Op::Focus}));
  EXPECT_EQ(kinds_of(operations_on(desktop, "splash")), (std::vector<Op>{Op::Hide}));
  EXPECT_EQ(desktop.window("main")->url, error_url);
  EXPECT_TRUE(state->error_shown);
  EXPECT_EQ(retries(), 0u);
  // The switch to the error page passed the rule without starting a watchdog or a browser.
  EXPECT_EQ(state->generation.load(), generation);
  EXPECT_TRUE(desktop.operations_of(Op::Open).empty());

  desktop.clear_operations();
  desktop.advance(std::chrono::minutes(2));
  EXPECT_TRUE(main_navigations().empty());
  EXPECT_EQ(desktop.live_threads(), 0u);
}

TEST_F(MainWindow, ErrorPageReturnStartsANewCycle) {
  first_load();
  desktop.advance(3 * WATCHDOG_PERIOD);
  ASSERT_TRUE(state->error_shown);
  desktop.page_load("main", PageLoadKind::Finished);  // the error page has loaded
  EXPECT_FALSE(splash_visible());

  desktop.clear_operations();
  ASSERT_TRUE(desktop.user_navigates("main", start_url));  // its countdown ran out
  EXPECT_TRUE(splash_visible());
  EXPECT_FALSE(state->error_shown);

  desktop.advance(WATCHDOG_PERIOD);
  desktop.advance(WATCHDOG_PERIOD);
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{start_url, start_url}));
  desktop.advance(WATCHDOG_PERIOD);
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{start_url, start_url, error_url}));
}

// The error page as the engine runs it while the start page never answers: after its 30 s
// countdown it replaces itself with the start page once, and that load is the watchdog's: the
// reloads and the error page come back on the watchdog's pace, cycle after cycle.
TEST_F(MainWindow, ErrorPageCyclesRepeatWhileTheStartPageNeverAnswers) {
  using std::chrono::seconds;
  first_load();
  desktop.advance(3 * WATCHDOG_PERIOD);
  ASSERT_EQ(main_navigations(), (std::vector<std::string>{start_url, start_url, error_url}));

  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    desktop.page_load("main", PageLoadKind::Finished);  // the error page has loaded
    EXPECT_FALSE(splash_visible());
    desktop.clear_operations();
    desktop.advance(seconds(30));
    EXPECT_TRUE(main_navigations().empty());

    // The countdown ran out: the splash comes back and one watchdog watches the return.
    ASSERT_TRUE(desktop.user_navigates("main", start_url));
    EXPECT_TRUE(splash_visible());
    EXPECT_FALSE(state->error_shown);
    std::vector<std::pair<int, std::string>> program_navigations;
    for (int second = 1; second <= 60; ++second) {
      desktop.clear_operations();
      desktop.advance(seconds(1));
      for (const auto& url : main_navigations()) program_navigations.emplace_back(second, url);
    }
    EXPECT_EQ(program_navigations, (std::vector<std::pair<int, std::string>>{
                                       {15, start_url}, {30, start_url}, {45, error_url}}));
    EXPECT_FALSE(splash_visible());
    EXPECT_TRUE(state->error_shown);
    EXPECT_EQ(retries(), 0u);
  }
  desktop.page_load("main", PageLoadKind::Finished);
  desktop.advance(std::chrono::minutes(1));
  EXPECT_EQ(desktop.live_threads(), 0u);
}

// A request for the start page while the error page is on its way in (a reload key, a page that
// asks again) is no return to the service: it cancels the error page as it loads, so the error
// page is asked for again, and nothing else changes.
TEST_F(MainWindow, AStartPageRequestWhileTheErrorPageLoadsChangesNothing) {
  using std::chrono::seconds;
  first_load();
  desktop.advance(3 * WATCHDOG_PERIOD);
  desktop.page_load("main", PageLoadKind::Finished);  // the error page has loaded
  desktop.advance(seconds(30));
  ASSERT_TRUE(desktop.user_navigates("main", start_url));  // its countdown ran out
  desktop.advance(3 * WATCHDOG_PERIOD);
  ASSERT_EQ(desktop.window("main")->url, error_url);
  ASSERT_FALSE(splash_visible());
  const uint64_t generation = state->generation.load();

  desktop.clear_operations();
  EXPECT_TRUE(desktop.user_navigates("main", start_url));
  desktop.settle();
  EXPECT_FALSE(splash_visible());
  EXPECT_TRUE(state->error_shown);
  EXPECT_EQ(state->generation.load(), generation);
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{error_url}));  // asked for again

  // Once it has loaded, nothing runs until its own countdown returns to the start page.
  desktop.page_load("main", PageLoadKind::Finished);
  desktop.clear_operations();
  desktop.advance(std::chrono::minutes(2));
  EXPECT_TRUE(main_navigations().empty());
  ASSERT_TRUE(desktop.user_navigates("main", start_url));
  EXPECT_TRUE(splash_visible());
  EXPECT_EQ(state->generation.load(), generation + 1);
}

TEST_F(MainWindow, ANewerWatchdogKeepsTheRetryCount) {
  first_load();
  desktop.advance(WATCHDOG_PERIOD);  // 15 s: first reload
  ASSERT_EQ(retries(), 1u);
  desktop.advance(std::chrono::seconds(5));
  ASSERT_TRUE(desktop.user_navigates("main", "https://www." + kDomain1 + "/new-web/other"));
  desktop.clear_operations();

  desktop.advance(std::chrono::seconds(10));  // 30 s: the reload's watchdog is outdated
  EXPECT_TRUE(main_navigations().empty());
  desktop.advance(std::chrono::seconds(5));  // 35 s: the newest one reloads, second reload
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{start_url}));
  EXPECT_EQ(retries(), 2u);
  desktop.advance(WATCHDOG_PERIOD);  // 50 s: no reload left
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{start_url, error_url}));
}

TEST_F(MainWindow, NoWatchdogAfterTheFirstFinishedServicePage) {
  first_load();
  desktop.advance(std::chrono::seconds(5));
  desktop.page_load("main", PageLoadKind::Finished);
  const uint64_t generation = state->generation.load();

  desktop.advance(std::chrono::minutes(2));
  EXPECT_TRUE(main_navigations().empty());
  ASSERT_TRUE(desktop.user_navigates("main", "https://www." + kDomain1 + "/hangs-forever"));
  EXPECT_EQ(state->generation.load(), generation);
  desktop.advance(std::chrono::minutes(2));
  EXPECT_TRUE(main_navigations().empty());
  EXPECT_EQ(desktop.live_threads(), 0u);
}

TEST_F(MainWindow, GiveUpWithoutMainStillHidesSplash) {
  start_load_watchdog(state, app);
  ASSERT_TRUE(close_window(*find_window(app, "main")));
  desktop.clear_operations();
  desktop.advance(3 * WATCHDOG_PERIOD);
  EXPECT_TRUE(main_navigations().empty());
  EXPECT_EQ(kinds_of(operations_on(desktop, "splash")), (std::vector<Op>{Op::Hide}));
  EXPECT_TRUE(state->error_shown);
}

}  // namespace
}  // namespace plumora
