// Windows and web views on the real engine: attributes read back from GTK and WebKit, the
// initialization script, the user agent, and both hooks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gtk_test_support.h"

namespace plumora::gtk {
namespace {

using test::build_loaded;
using test::LoopbackServer;
using test::make_test_app;
using test::MemoryAssets;
using test::pump_until;
using test::run_js;

// Builds an in-memory asset store from a map of path to contents, with keys like "/index.html".
std::shared_ptr<MemoryAssets> pages(std::map<std::string, std::string> files) {
  auto assets = std::make_shared<MemoryAssets>();
  assets->files = std::move(files);
  return assets;
}

// A parse failure is recorded as a test failure and an empty ParsedUrl is returned, so the test
// goes on and fails where the URL is used.
ParsedUrl url(const std::string& text) {
  auto parsed = parse_url_text(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : ParsedUrl{};
}

// Checks the view's allocation, not the window's, because inner_size is the size of the web view
// inside any decorations.
bool allocated(WebWindow& w, int width, int height) {
  return gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) == width &&
         gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) == height;
}

// ---- attributes ----

TEST(WebWindowAttributes, SplashLikeWindowReadsBackAsBuilt) {
  auto app = make_test_app(pages({{"/index.html", "<html><body>splash</body></html>"}}));
  WindowSpec spec{.label = "splash",
                  .page = AppPage{"index.html"},
                  .title = "PlumoraOrvane",
                  .inner_size = {500, 384},
                  .resizable = false,
                  .minimizable = false,
                  .maximizable = false,
                  .transparent = true,
                  .decorations = false,
                  .always_on_top = true,
                  .shadow = false};
  auto window = build_loaded(app, spec);
  WebWindow& w = app.window("splash");

  EXPECT_STREQ(gtk_window_get_title(w.window), "PlumoraOrvane");
  EXPECT_FALSE(gtk_window_get_resizable(w.window));
  EXPECT_FALSE(gtk_window_get_decorated(w.window));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w.window)));
  // The screen may have no RGBA visual, in which case the transparency check on the visual is
  // skipped.
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(w.window)));
  if (rgba) {
    EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(w.window)), rgba);
  }
  GdkRGBA background;
  webkit_web_view_get_background_color(w.view, &background);
  // transparent = true shows in the view as a fully transparent background.
  EXPECT_EQ(background.alpha, 0.0);
  // GTK allocates sizes only after the window is mapped and laid out, so the check waits in the
  // event loop.
  EXPECT_TRUE(pump_until([&] { return allocated(w, 500, 384); }))
      << gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) << "x"
      << gtk_widget_get_allocated_height(GTK_WIDGET(w.view));

  auto address = current_page_url(window);
  ASSERT_TRUE(address);
  // AppPage{"index.html"} is shown at the local origin's root.
  EXPECT_EQ(address->full_text(), app.windows().environment().origin->origin() + "/");
}

TEST(WebWindowAttributes, MainLikeWindowIsHiddenWithItsSizesAndUserAgent) {
  LoopbackServer server;
  server.page("/new-web/userlogin", "<html><body>login</body></html>");
  auto app = make_test_app(pages({}));
  const std::string agent = "Mozilla/5.0 (Test) Plumora-Desktop/0.2.15";
  WindowSpec spec{.label = "main",
                  .page = url(server.origin("www.plumora.localhost") + "/new-web/userlogin"),
                  .title = "PlumoraOrvane",
                  .inner_size = {1280, 800},
                  .min_inner_size = LogicalSize{960, 640},
                  .visible = false,
                  .user_agent = agent};
  auto window = build_loaded(app, spec);
  WebWindow& w = app.window("main");

  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w.window)));
  EXPECT_TRUE(gtk_window_get_resizable(w.window));
  EXPECT_TRUE(gtk_window_get_decorated(w.window));
  int width = 0, height = 0;
  // inner_size becomes the window's default size, while min_inner_size becomes the view's size
  // request.
  gtk_window_get_default_size(w.window, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  gtk_widget_get_size_request(GTK_WIDGET(w.view), &width, &height);
  EXPECT_EQ(width, 960);
  EXPECT_EQ(height, 640);

  // The engine sends the agent, and the page sees it.
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The first request the loopback server received, the page load itself, already carries the
  // agent.
  EXPECT_EQ(requests.front().user_agent, agent);
  // run_js returns its value as JSON text, so the agent is compared in its JSON-quoted form.
  EXPECT_EQ(run_js(w.view, "return navigator.userAgent;"), nlohmann::json(agent).dump());

  // Shown later, it takes its inner size.
  ASSERT_TRUE(show_window(window));
  // A hidden window gets no allocation; once shown, the view must reach its inner size.
  EXPECT_TRUE(pump_until([&] { return allocated(w, 1280, 800); }));
}

// ---- the initialization script ----

TEST(InitializationScript, RunsBeforeThePageAndNotInFrames) {
  // The frame page writes what its own window sees into its parent, where the test can read it.
  auto app = make_test_app(pages({
      {"/index.html",
       "<html><head><script>window.order = (window.order || []).concat('page');</script>"
       "</head><body><iframe src=\"frame.html\"></iframe></body></html>"},
      {"/frame.html",
       "<html><body><script>parent.frameSaw = {init: typeof window.initRan, "
       "api: typeof window.__PLUMORA__};</script></body></html>"},
  }));
  WindowSpec spec{.label = "main", .page = AppPage{"index.html"}};
  spec.initialization_script =
      "window.initRan = true; window.order = (window.order || []).concat('init');";
  build_loaded(app, spec);
  WebKitWebView* view = app.window("main").view;

  // The frame loads after the top page, so the test waits until its report exists.
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.frameSaw;") != "undefined"; }));
  // "init" before "page" shows the initialization script ran before the page's first script.
  EXPECT_EQ(run_js(view, "return window.order;"), R"(["init","page"])");
  // Inside the iframe neither the script's variable nor the __PLUMORA__ object exists.
  EXPECT_EQ(run_js(view, "return window.frameSaw;"), R"({"init":"undefined","api":"undefined"})");
  // The top page has __PLUMORA__.invoke even though the spec's script does not define it.
  EXPECT_EQ(run_js(view, "return typeof window.__PLUMORA__.invoke;"), R"("function")");
}

// ---- the navigation hook ----

class NavigationHook : public ::testing::Test {
 protected:
  void SetUp() override {
    server.page("/a",
                "<html><body><a id=\"away\" href=\"/denied-link\">x</a>"
                "<a id=\"blank\" target=\"_blank\" href=\"/denied-popup-link\">y</a>"
                "<a id=\"named\" target=\"win2\" href=\"/b\">z</a></body></html>");
    server.page("/b", "<html><body>b</body></html>");
    // "/hanging" is a request the server never answers, so only the navigation hook can see it.
    server.hang("/hanging");
    server.page("/framed", "<html><body><iframe src=\"/b\"></iframe></body></html>");
    // Navigations a page's own timer starts, with no user action behind them; the first moves
    // its frame before the page.
    server.page(
        "/timer-page",
        "<html><body><iframe id=\"f\" src=\"/b\"></iframe><script>setTimeout(function () "
        "{ document.getElementById('f').src = '/b?again'; location.replace('/denied-timer'); "
        "}, 100);</script></body></html>");
    server.page("/timed-hanging",
                "<html><body><script>setTimeout(function () { location.href = '/hanging'; }, "
                "100);</script></body></html>");
    spec.label = "main";
    // Every path the hook is asked about is recorded, and any path containing "denied" is refused.
    spec.on_navigation = [this](const ParsedUrl& u) {
      seen.push_back(u.path);
      return u.path.find("denied") == std::string::npos;
    };
  }
  std::string at(const std::string& path) { return server.origin() + path; }
  std::string path_shown() {
    auto shown = current_page_url(*window);
    // A failure is shown as its error text in parentheses, so it appears in the compared value.
    return shown ? shown->path : "(" + shown.error().text + ")";
  }
  bool saw(const std::string& path) {
    return std::find(seen.begin(), seen.end(), path) != seen.end();
  }
  LoopbackServer server;
  test::TestApp app = make_test_app(pages({}));
  WindowSpec spec;
  std::vector<std::string> seen;
  std::optional<PageWindow> window;
};

TEST_F(NavigationHook, SeesTheFirstLoadAndTheProgramsOwnNavigations) {
  spec.page = url(at("/a"));
  window = build_loaded(app, spec);
  // The first load goes through the hook too.
  EXPECT_EQ(seen, std::vector<std::string>{"/a"});

  ASSERT_TRUE(navigate_window(*window, url(at("/b"))));
  WebKitWebView* view = app.window("main").view;
  // Waits both for the hook and for the load to end, since the hook is asked before the page
  // arrives.
  ASSERT_TRUE(pump_until([&] { return saw("/b") && !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(path_shown(), "/b");
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/b"}));

  // A refused navigation of the program's leaves the page where it is.
  ASSERT_TRUE(navigate_window(*window, url(at("/denied-by-program"))));
  ASSERT_TRUE(pump_until([&] { return saw("/denied-by-program"); }));
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  // The refused address was asked about, yet the address shown is still "/b".
  EXPECT_EQ(path_shown(), "/b");
}

TEST_F(NavigationHook, DecidesLinksAndScriptNavigationsOfThePage) {
  spec.page = url(at("/a"));
  window = build_loaded(app, spec);
  WebKitWebView* view = app.window("main").view;

  run_js(view, "document.getElementById('away').click(); return 1;");
  ASSERT_TRUE(pump_until([&] { return saw("/denied-link"); }));
  run_js(view, "window.location.href = '/denied-script'; return 1;");
  ASSERT_TRUE(pump_until([&] { return saw("/denied-script"); }));
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  // Neither the refused link nor the refused script navigation moved the page.
  EXPECT_EQ(path_shown(), "/a");

  // Before any answer comes: a start page that never answers still meets the hook.
  run_js(view, "window.location.href = '/hanging'; return 1;");
  // The hook is asked as the navigation starts, so it sees "/hanging" although no answer ever
  // comes.
  ASSERT_TRUE(pump_until([&] { return saw("/hanging"); }));

  run_js(view, "window.location.href = '/b'; return 1;");
  // A later allowed navigation replaces the hanging one and is shown.
  EXPECT_TRUE(pump_until([&] { return saw("/b") && path_shown() == "/b"; }));
}

TEST_F(NavigationHook, DecidesAPageTimersNavigationBeforeAnyAnswer) {
  std::vector<std::pair<PageLoadKind, std::string>> loads;
  spec.on_page_load = [&](const PageWindow& w, PageLoadKind kind) {
    // Each load event records the path shown at that moment, or "" if there is none.
    loads.emplace_back(kind, current_page_url(w) ? current_page_url(w)->path : "");
  };
  spec.page = url(at("/timer-page"));
  window = build_loaded(app, spec);
  WebKitWebView* view = app.window("main").view;
  // The timer fires 100 ms after load, so the test waits for the hook to refuse it.
  ASSERT_TRUE(pump_until([&] { return saw("/denied-timer"); }));
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(path_shown(), "/timer-page");
  // The frame's move is not the page's: the hook heard the page's own address only.
  EXPECT_EQ(seen, (std::vector<std::string>{"/timer-page", "/denied-timer"}));
  std::vector<std::pair<PageLoadKind, std::string>> first = {
      {PageLoadKind::Started, "/timer-page"}, {PageLoadKind::Finished, "/timer-page"}};
  // The refused timer navigation starts no load, so only the page's own load is reported, once
  // started and once finished.
  EXPECT_EQ(loads, first);

  // A page that is asked for and never answers still meets the hook.
  ASSERT_TRUE(navigate_window(*window, url(at("/timed-hanging"))));
  ASSERT_TRUE(pump_until([&] { return saw("/hanging"); }));
  // The last address asked about is the hanging one, reached by the timer of "/timed-hanging".
  EXPECT_EQ(seen.back(), "/hanging");
}

// The program replaces a page that asks for another page on a timer, and one of those asks
// cancels the replacement as it loads. Asking for the replacement again, after the hook has let
// that navigation through, leaves the replacement shown.
TEST_F(NavigationHook, APageAskedForAgainAfterANavigationThatCancelledItLoads) {
  // The old page asks on a timer, so that one of its asks comes while the program's navigation
  // is still on its way, whichever of the two the engine happens to take up first.
  server.page("/asking",
              "<html><body>asking<script>function startAsking() { setInterval(function () { "
              "location.replace('/hanging'); }, 50); }</script></body></html>");
  server.page("/replacement", "<html><body>replacement</body></html>");
  server.hang_first("/replacement");
  // State shared with the hooks: replacing turns on the reaction to the old page's asks, and
  // asked_again counts them.
  bool replacing = false;
  int asked_again = 0;
  std::vector<std::string> finished;
  // Every navigation is allowed. During replacement, each ask for "/hanging" posts a fresh
  // navigation to "/replacement" through the event loop rather than navigating from inside the
  // hook.
  spec.on_navigation = [&](const ParsedUrl& u) {
    seen.push_back(u.path);
    if (replacing && u.path == "/hanging") {
      ++asked_again;
      (void)post_to_event_loop(app.app,
                               [&] { (void)navigate_window(*window, url(at("/replacement"))); });
    }
    return true;
  };
  spec.on_page_load = [&](const PageWindow& w, PageLoadKind kind) {
    auto shown = current_page_url(w);
    if (kind == PageLoadKind::Finished) finished.push_back(shown ? shown->path : "");
  };
  spec.page = url(at("/asking"));
  window = build_loaded(app, spec);
  WebKitWebView* view = app.window("main").view;

  // Set only after the first load, so "/asking" itself triggers nothing.
  replacing = true;
  // The old page's asks come right behind the program's navigation.
  ASSERT_TRUE(navigate_window(*window, url(at("/replacement"))));
  ASSERT_TRUE(run_page_script(*window, "startAsking();"));
  // At least one of the old page's asks has to reach the hook, or the case under test never
  // happens.
  ASSERT_TRUE(pump_until([&] { return asked_again > 0; }));
  // Done when the last finished load is "/replacement" and nothing is loading any more.
  ASSERT_TRUE(pump_until([&] {
    return !finished.empty() && finished.back() == "/replacement" &&
           !webkit_web_view_is_loading(view);
  }));
  EXPECT_EQ(path_shown(), "/replacement");
  // run_js returns JSON text, hence the quoted string.
  EXPECT_EQ(run_js(view, "return document.body.textContent;"), "\"replacement\"");
}

TEST_F(NavigationHook, FrameLoadsDoNotReachIt) {
  spec.page = url(at("/framed"));
  window = build_loaded(app, spec);
  WebKitWebView* view = app.window("main").view;
  ASSERT_TRUE(pump_until([&] {
    return run_js(view,
                  "var f = document.querySelector('iframe'); return f.contentDocument && "
                  "f.contentDocument.body && f.contentDocument.body.innerText;") == R"("b")";
  }));
  // The iframe's load of "/b" completed, yet the hook saw only the top page.
  EXPECT_EQ(seen, std::vector<std::string>{"/framed"});
}

TEST_F(NavigationHook, NewWindowRequestsOfAnyNameLoadInTheWindowThroughIt) {
  spec.page = url(at("/a"));
  window = build_loaded(app, spec);
  WebKitWebView* view = app.window("main").view;
  // The count of toplevel windows is taken before any popup request, to check afterwards that none
  // was added.
  GList* before = gtk_window_list_toplevels();
  guint toplevels = g_list_length(before);
  g_list_free(before);

  // Refused: the page stays.
  run_js(view, "window.open('/denied-popup-script', 'win3'); return 1;");
  ASSERT_TRUE(pump_until([&] { return saw("/denied-popup-script"); }));
  run_js(view, "document.getElementById('blank').click(); return 1;");
  ASSERT_TRUE(pump_until([&] { return saw("/denied-popup-link"); }));
  // Handles pending events so any window a refused request might make has appeared before the
  // checks.
  test::pump_pending();
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(path_shown(), "/a");

  // Allowed: the address loads here, whatever the window's name.
  run_js(view, "document.getElementById('named').click(); return 1;");
  ASSERT_TRUE(
      pump_until([&] { return path_shown() == "/b" && !webkit_web_view_is_loading(view); }));
  run_js(view, "window.open('/a', 'win4'); return 1;");
  ASSERT_TRUE(
      pump_until([&] { return path_shown() == "/a" && !webkit_web_view_is_loading(view); }));
  // Each was asked about once.
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/denied-popup-script", "/denied-popup-link",
                                            "/b", "/a"}));

  GList* after = gtk_window_list_toplevels();
  // No new toplevel window, and the registry still knows only "main".
  EXPECT_EQ(g_list_length(after), toplevels);
  g_list_free(after);
  EXPECT_EQ(app.windows().labels(), std::vector<std::string>{"main"});
}

// ---- the page-load hook ----

TEST(PageLoadHook, ReportsStartAndFinishOfEachLoad) {
  LoopbackServer server;
  server.page("/one", "<html><body>one</body></html>");
  server.page("/two", "<html><body>two</body></html>");
  auto app = make_test_app(pages({}));
  std::vector<std::pair<PageLoadKind, std::string>> events;
  WindowSpec spec{.label = "main", .page = url(server.origin() + "/one")};
  spec.on_page_load = [&](const PageWindow& w, PageLoadKind kind) {
    auto shown = current_page_url(w);
    events.emplace_back(kind, shown ? shown->path : "");
  };
  auto window = build_loaded(app, spec);
  ASSERT_TRUE(navigate_window(window, url(server.origin() + "/two")));
  // Two navigations give four events: a Started and a Finished for each.
  ASSERT_TRUE(pump_until([&] { return events.size() >= 4; }));
  std::vector<std::pair<PageLoadKind, std::string>> expected = {{PageLoadKind::Started, "/one"},
                                                                {PageLoadKind::Finished, "/one"},
                                                                {PageLoadKind::Started, "/two"},
                                                                {PageLoadKind::Finished, "/two"}};
  EXPECT_EQ(events, expected);
}

TEST(PageLoadHook, ALoadGivenUpForANewerNavigationDoesNotFinish) {
  // The watchdog's reload of a start page that never answers: the page has not loaded.
  LoopbackServer server;
  server.hang("/start");
  server.page("/after", "<html><body>after</body></html>");
  auto app = make_test_app(pages({}));
  std::vector<std::pair<PageLoadKind, std::string>> events;
  WindowSpec spec{.label = "main", .page = url(server.origin() + "/start")};
  spec.on_page_load = [&](const PageWindow& w, PageLoadKind kind) {
    auto shown = current_page_url(w);
    events.emplace_back(kind, shown ? shown->path : "");
  };
  // build_window, not build_loaded, because "/start" never answers and a wait for it to load would
  // not end.
  auto window = build_window(app.app, spec);
  ASSERT_TRUE(window);
  // The first request must reach the server before the second navigation, so the reload really
  // gives up a load in flight.
  ASSERT_TRUE(pump_until([&] { return server.requests().size() == 1; }));
  ASSERT_TRUE(navigate_window(*window, url(server.origin() + "/start")));
  ASSERT_TRUE(pump_until([&] { return server.requests().size() == 2; }));
  ASSERT_TRUE(navigate_window(*window, url(server.origin() + "/after")));
  ASSERT_TRUE(
      pump_until([&] { return !events.empty() && events.back().first == PageLoadKind::Finished; }));
  // No page had been shown when the reload started: the engine then names either the pending
  // address or none, as it happens. What counts is that only the last load finishes.
  std::vector<PageLoadKind> kinds;
  for (const auto& [kind, path] : events) kinds.push_back(kind);
  // Three loads start, but only the last finishes; the two given-up loads report no Finished.
  EXPECT_EQ(kinds, (std::vector<PageLoadKind>{PageLoadKind::Started, PageLoadKind::Started,
                                              PageLoadKind::Started, PageLoadKind::Finished}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().second, "/start");
  EXPECT_EQ(events.back().second, "/after");
}

TEST(PageLoadHook, AFailedLoadFinishesAtTheAddressThatFailed) {
  auto app = make_test_app(pages({}));
  // The port comes from refused_port, so the load fails at connection time.
  std::string failing = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/start";
  std::vector<std::pair<PageLoadKind, std::string>> events;
  WindowSpec spec{.label = "main", .page = url(failing)};
  spec.on_page_load = [&](const PageWindow& w, PageLoadKind kind) {
    auto shown = current_page_url(w);
    // Records the full address, or the error text in parentheses when none is shown.
    events.emplace_back(kind, shown ? shown->full_text() : "(" + shown.error().text + ")");
  };
  auto window = build_loaded(app, spec);
  WebKitWebView* view = app.window("main").view;
  // The engine's own failure page then loads in its place.
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && uri && failing == uri;
  }));
  // A script round-trip and a pass of pending events let any late load event arrive before the
  // events are compared.
  run_js(view, "return 1;");
  test::pump_pending();

  std::vector<std::pair<PageLoadKind, std::string>> expected = {{PageLoadKind::Started, failing},
                                                                {PageLoadKind::Finished, failing}};
  // Exactly one Started and one Finished, both at the failing address; the engine's failure page
  // adds no events of its own.
  EXPECT_EQ(events, expected);
  auto shown = current_page_url(window);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->full_text(), failing);
}

}  // namespace
}  // namespace plumora::gtk
