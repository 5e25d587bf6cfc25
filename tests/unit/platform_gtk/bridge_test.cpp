// The command bridge on the real engine: which page in which window may call what, the answers
// of the commands served here, and page notifications reaching a notification server on the
// test's session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gtk_test_support.h"

namespace plumora::gtk {
namespace {

using nlohmann::json;
using test::build_loaded;
using test::invoke_js;
using test::make_test_app;
using test::pump_until;
using test::run_js;

std::shared_ptr<test::MemoryAssets> local_pages() {
  auto assets = std::make_shared<test::MemoryAssets>();
  assets->files["/index.html"] = "<html><body>local</body></html>";
  return assets;
}

json answer(WebKitWebView* view, const std::string& cmd, const std::string& args = "{}") {
  return json::parse(run_js(view, invoke_js(cmd, args)), nullptr, false);
}

json refusal(const std::string& key) {
  return json{{"err", "Command " + key + " not allowed by ACL"}};
}

class Bridge : public ::testing::Test {
 protected:
  WebKitWebView* open(const std::string& label, WindowPage page) {
    build_loaded(app, WindowSpec{.label = label, .page = std::move(page)});
    return app.window(label).view;
  }
  test::TestApp app = make_test_app(local_pages(), {dialog_component(), notification_component()});
};

TEST_F(Bridge, ALocalPageInMainCallsTheAppCommands) {
  WebKitWebView* view = open("main", AppPage{"index.html"});
  EXPECT_EQ(answer(view, "plugin:app|name"), (json{{"ok", "PlumoraOrvane"}}));
  EXPECT_EQ(answer(view, "plugin:app|version"), (json{{"ok", "0.2.15"}}));
  EXPECT_EQ(answer(view, "plugin:app|identifier"), (json{{"ok", "com.plumora.desktop"}}));
  EXPECT_EQ(answer(view, "plugin:notification|is_permission_granted"), (json{{"ok", true}}));
}

TEST_F(Bridge, TheSameCallIsRefusedInSplashAndFromARemotePageInMain) {
  WebKitWebView* splash = open("splash", AppPage{"index.html"});
  EXPECT_EQ(answer(splash, "plugin:app|name"), refusal("plugin:app|name"));
  EXPECT_EQ(answer(splash, "plugin:notification|notify", R"({"options":{"title":"x"}})"),
            refusal("plugin:notification|notify"));

  // A plain-http page under the service's domain: no grant names it.
  test::LoopbackServer server;
  server.page("/home", "<html><body>remote</body></html>");
  auto remote = parse_url_text(server.origin("www.plumora.localhost") + "/home");
  ASSERT_TRUE(remote);
  WebKitWebView* main = open("main", *remote);
  EXPECT_EQ(answer(main, "plugin:app|name"), refusal("plugin:app|name"));
  EXPECT_EQ(answer(main, "plugin:notification|notify", R"({"options":{"title":"x"}})"),
            refusal("plugin:notification|notify"));
}

TEST_F(Bridge, UngrantedCommandsAreRefusedAndUnservedOnesSayNotSupported) {
  WebKitWebView* view = open("main", AppPage{"index.html"});
  EXPECT_EQ(answer(view, "plugin:opener|open_url", R"({"url":"https://example.com"})"),
            refusal("plugin:opener|open_url"));
  EXPECT_EQ(answer(view, "plugin:window|close"), refusal("plugin:window|close"));
  EXPECT_EQ(answer(view, "plugin:path|join", R"({"paths":["a","b"]})"),
            (json{{"err", "Command plugin:path|join is not supported here"}}));
}

TEST_F(Bridge, CallsThatBypassThePageApiAreRefused) {
  WebKitWebView* view = open("main", AppPage{"index.html"});
  // What a frame could do: post to the handler itself, without the top frame's token.
  std::string direct =
      run_js(view,
             "return window.webkit.messageHandlers.plumoraBridge.postMessage("
             "{cmd: 'plugin:app|name', args: {}}).then(v => ({ok: v}), e => ({err: e.message}));");
  EXPECT_EQ(json::parse(direct, nullptr, false), refusal("plugin:app|name"));
  std::string forged = run_js(
      view,
      "return window.webkit.messageHandlers.plumoraBridge.postMessage("
      "{token: 'guess', cmd: 'plugin:app|name'}).then(v => ({ok: v}), e => ({err: e.message}));");
  EXPECT_EQ(json::parse(forged, nullptr, false), refusal("plugin:app|name"));
}

TEST_F(Bridge, WindowQueriesReadTheWindowsState) {
  build_loaded(app, WindowSpec{.label = "splash",
                               .page = AppPage{"index.html"},
                               .title = "PlumoraOrvane",
                               .inner_size = {500, 384},
                               .resizable = false,
                               .minimizable = false,
                               .maximizable = false,
                               .decorations = false,
                               .always_on_top = true});
  WebKitWebView* view = open("main", AppPage{"index.html"});
  const std::string splash = R"({"label":"splash"})";
  struct Case {
    const char* cmd;
    json splash_answer;
    json main_answer;
  };
  const Case cases[] = {
      {"plugin:window|title", "PlumoraOrvane", ""},
      {"plugin:window|is_resizable", false, true},
      {"plugin:window|is_decorated", false, true},
      {"plugin:window|is_always_on_top", true, false},
      {"plugin:window|is_minimizable", false, true},
      {"plugin:window|is_maximizable", false, true},
      {"plugin:window|is_visible", true, true},
      {"plugin:window|is_closable", true, true},
      {"plugin:window|is_fullscreen", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(answer(view, c.cmd, splash), (json{{"ok", c.splash_answer}}));
    EXPECT_EQ(answer(view, c.cmd), (json{{"ok", c.main_answer}}));
  }
  EXPECT_EQ(answer(view, "plugin:window|get_all_windows"),
            (json{{"ok", json::array({"main", "splash"})}}));
  ASSERT_TRUE(pump_until([&] {
    return answer(view, "plugin:window|inner_size", splash) ==
           json{{"ok", {{"width", 500}, {"height", 384}}}};
  }));
  EXPECT_EQ(answer(view, "plugin:window|is_visible", R"({"label":"nothing"})"),
            (json{{"err", "window not found"}}));
}

// ---- calls while the view moves on ----

// Local pages; the answer for "/held.html" waits until the test lets it go.
struct HeldAssets final : AssetProvider {
  std::optional<std::vector<uint8_t>> get_asset(std::string_view key) const override {
    std::string page = "<html><body>" + std::string(key) + "</body></html>";
    if (key == "/held.html") {
      std::unique_lock lock(mu);
      asked = true;
      cv.wait(lock, [&] { return released; });
    }
    return std::vector<uint8_t>(page.begin(), page.end());
  }
  std::vector<AssetEntry> list_assets() const override { return {}; }
  std::vector<std::string> asset_csp_hashes(std::string_view) const override { return {}; }
  bool was_asked() const {
    std::lock_guard lock(mu);
    return asked;
  }
  void release() const {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable bool asked = false;
  mutable bool released = false;
};

TEST(BridgeWhileAPageLoads, CallsAreJudgedByThePageCommittedInTheView) {
  auto assets = std::make_shared<HeldAssets>();
  auto app = make_test_app(assets, {notification_component()});
  test::LoopbackServer server;
  server.page("/home", "<html><body>remote</body></html>");
  auto remote = parse_url_text(server.origin("www.plumora.localhost") + "/home");
  ASSERT_TRUE(remote);
  auto window = build_loaded(app, WindowSpec{.label = "main", .page = *remote});
  WebKitWebView* view = app.window("main").view;
  EXPECT_EQ(answer(view, "plugin:app|name"), refusal("plugin:app|name"));

  // "main" moves on to a local page whose answer is held back: the view names it already, but
  // the remote page is still the one that runs.
  auto local = app_page_url(*app.windows().environment().origin, "held.html");
  ASSERT_TRUE(local);
  ASSERT_TRUE(navigate_window(window, *local));
  ASSERT_TRUE(pump_until([&] { return assets->was_asked(); }));
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && local->full_text() == uri;
  }));
  EXPECT_EQ(run_js(view, "return location.pathname;"), R"("/home")");
  EXPECT_EQ(answer(view, "plugin:app|name"), refusal("plugin:app|name"));
  EXPECT_EQ(answer(view, "plugin:notification|notify", R"({"options":{"title":"x"}})"),
            refusal("plugin:notification|notify"));

  // Once the local page has committed, its calls are its own.
  assets->release();
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(run_js(view, "return location.pathname;"), R"("/held.html")");
  EXPECT_EQ(answer(view, "plugin:app|name"), (json{{"ok", "PlumoraOrvane"}}));
}

// ---- notifications ----

class FakeNotificationServer {
 public:
  // markup: the server says it reads markup in bodies.
  explicit FakeNotificationServer(bool markup = false) {
    log_ = test::scratch_dir() + "/notifications.log";
    std::string script =
        std::string(PLUMORA_SOURCE_DIR) + "/tests/unit/platform_gtk/fake_notification_server.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), log_.c_str(),
                          markup ? "--markup" : nullptr, nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, nullptr, &out,
                                  nullptr, &error)) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    FILE* lines = fdopen(out, "r");
    char line[64] = {0};
    ready_ = std::fgets(line, sizeof line, lines) && std::string(line) == "ready\n";
    std::fclose(lines);
  }
  ~FakeNotificationServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
  }
  bool ready() const { return ready_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string log_;
  GPid pid_ = 0;
  bool ready_ = false;
};

TEST_F(Bridge, APageNotificationInMainReachesTheNotificationServer) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.ready());
  WebKitWebView* view = open("main", AppPage{"index.html"});
  EXPECT_EQ(run_js(view, "new Notification('你好', {body: 'World'}); return 1;"), "1");
  EXPECT_TRUE(pump_until([&] {
    return server.log().find("notify|PlumoraOrvane|你好|World\n") != std::string::npos;
  })) << server.log();
  EXPECT_TRUE(pump_until(
      [&] { return run_js(view, "return Notification.permission;") == R"("granted")"; }));
  EXPECT_EQ(answer(view, "plugin:notification|request_permission"), (json{{"ok", "granted"}}));

  auto active = answer(view, "plugin:notification|get_active");
  ASSERT_TRUE(active.contains("ok") && active["ok"].size() == 1) << active;
  int id = active["ok"][0]["id"].get<int>();
  EXPECT_EQ(
      answer(view, "plugin:notification|cancel", json{{"notifications", json::array({id})}}.dump()),
      (json{{"ok", nullptr}}));
  EXPECT_TRUE(pump_until([&] {
    return server.log().find("close|" + std::to_string(id) + "\n") != std::string::npos;
  }));
}

// A body is plain text wherever it comes from: a page, or the program's own notifications (the
// downloads' names). A server that reads markup gets it escaped exactly once; one that does not
// gets it as it is.
TEST_F(Bridge, ANotificationBodyIsEscapedOnceForAServerThatReadsMarkup) {
  const std::string body = "<b>&amp;";
  WebKitWebView* view = open("main", AppPage{"index.html"});
  for (bool markup : {true, false}) {
    SCOPED_TRACE(markup ? "markup" : "plain");
    FakeNotificationServer server(markup);
    ASSERT_TRUE(server.ready());
    const std::string arrives = markup ? "&lt;b&gt;&amp;amp;" : body;
    EXPECT_EQ(run_js(view, "new Notification('page', {body: '<b>&amp;'}); return 1;"), "1");
    EXPECT_TRUE(pump_until([&] {
      return server.log().find("notify|PlumoraOrvane|page|" + arrives + "\n") != std::string::npos;
    })) << server.log();
    EXPECT_TRUE(show_notification(app.app, "program", body));
    EXPECT_NE(server.log().find("notify|PlumoraOrvane|program|" + arrives + "\n"),
              std::string::npos)
        << server.log();
    // The page reads back what it gave.
    auto active = answer(view, "plugin:notification|get_active");
    EXPECT_NE(active.dump().find("<b>&amp;"), std::string::npos) << active;
  }
}

TEST_F(Bridge, WithoutANotificationServiceTheCallFailsAndThePageGoesOn) {
  WebKitWebView* view = open("main", AppPage{"index.html"});
  auto failed = answer(view, "plugin:notification|notify", R"({"options":{"title":"x"}})");
  ASSERT_TRUE(failed.contains("err")) << failed;
  EXPECT_EQ(
      failed["err"].get<std::string>().rfind("the desktop notification could not be shown", 0), 0u)
      << failed;
  EXPECT_EQ(run_js(view, "new Notification('x'); return 'still here';"), R"("still here")");
  EXPECT_FALSE(show_notification(app.app, "title", "body"));
}

}  // namespace
}  // namespace plumora::gtk
