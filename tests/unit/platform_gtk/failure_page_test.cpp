// The failure page of a window that shows the service, on the real engine: it takes the place
// of the engine's own line, and retries through the window's navigation hook when the desktop
// reports that the network is back, until a retry loads.
#include "platform/gtk/hosted_page/failure_page.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gtk_test_support.h"

namespace plumora::gtk {
namespace {

using test::build_loaded;
using test::make_test_app;
using test::pump_until;
using test::run_js;

// A static web server on a given loopback port, from Python's standard library.
class StaticServer {
 public:
  StaticServer(uint16_t port, const std::filesystem::path& folder) {
    const std::string script =
        "import functools, http.server, sys\n"
        "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])\n"
        "server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), handler)\n"
        "print('ready', flush=True)\n"
        "server.serve_forever()\n";
    const std::string port_text = std::to_string(port);
    const char* argv[] = {"/usr/bin/python3", "-c",           script.c_str(),
                          port_text.c_str(),  folder.c_str(), nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<char**>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    FILE* lines = fdopen(out, "r");
    char line[16] = {0};
    ready_ = std::fgets(line, sizeof line, lines) && std::string(line) == "ready\n";
    std::fclose(lines);
  }
  ~StaticServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      g_spawn_close_pid(pid_);
    }
  }
  bool ready() const { return ready_; }

 private:
  GPid pid_ = 0;
  bool ready_ = false;
};

void network_comes_back() {
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  g_signal_emit_by_name(monitor, "network-changed", FALSE);
  g_signal_emit_by_name(monitor, "network-changed", TRUE);
}

std::string shown_text(WebKitWebView* view, const std::string& selector) {
  return run_js(view, "const e = document.querySelector('" + selector +
                          "'); return e ? e.textContent : null;");
}

TEST(FailurePage, TakesThePlaceOfTheEnginesLineAndRetriesWhenTheNetworkIsBack) {
  auto app = make_test_app(std::make_shared<test::MemoryAssets>());
  const uint16_t port = test::refused_port();
  const std::string failing = "http://127.0.0.1:" + std::to_string(port) + "/start.html";
  std::vector<std::string> asked;
  std::vector<std::string> finished;
  WindowSpec spec{.label = "main",
                  .page = *parse_url_text(failing),
                  .service_pages = [](const ParsedUrl&) { return true; }};
  spec.on_navigation = [&](const ParsedUrl& url) {
    asked.push_back(url.full_text());
    return true;
  };
  spec.on_page_load = [&](const PageWindow& w, PageLoadKind kind) {
    auto shown = current_page_url(w);
    if (kind == PageLoadKind::Finished) finished.push_back(shown ? shown->full_text() : "");
  };
  auto window = build_loaded(app, spec);
  WebKitWebView* view = app.window("main").view;

  ASSERT_TRUE(pump_until([&] { return shown_text(view, "h1") == R"("页面加载失败")"; }));
  EXPECT_EQ(shown_text(view, ".btn"), R"("重新加载")");
  EXPECT_EQ(run_js(view, "return document.querySelector('.btn').href;"), '"' + failing + '"');
  EXPECT_EQ(shown_text(view, "#count"), R"("5")");
  EXPECT_NE(shown_text(view, "#reason").find("Connection refused"), std::string::npos);
  // The failed load finished once, at its address; the page itself is no load of the window's.
  EXPECT_EQ(finished, std::vector<std::string>{failing});
  EXPECT_EQ(current_page_url(window)->full_text(), failing);

  // Each time the network comes back the address is tried again through the hook, and a new
  // failure replaces the page with a longer wait. The timer alone would take 20 s to the third.
  network_comes_back();
  ASSERT_TRUE(pump_until([&] { return shown_text(view, "#count") == R"("15")"; },
                         std::chrono::seconds(12)));
  network_comes_back();
  ASSERT_TRUE(pump_until([&] { return shown_text(view, "#count") == R"("30")"; },
                         std::chrono::seconds(12)));
  EXPECT_EQ(asked, std::vector<std::string>(3, failing));

  // Back for real: the next retry loads, and that ends the retries.
  const auto folder = std::filesystem::path(test::scratch_dir()) / "failure-page-site";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "start.html") << "<html><head><title>back</title></head></html>";
  StaticServer server(port, folder);
  ASSERT_TRUE(server.ready());
  network_comes_back();
  ASSERT_TRUE(pump_until([&] { return run_js(view, "return document.title;") == R"("back")"; }));
  ASSERT_TRUE(pump_until([&] { return finished.size() == 4; })) << finished.size();
  EXPECT_EQ(finished.back(), failing);
  network_comes_back();
  test::pump_pending();
  run_js(view, "return 1;");
  EXPECT_EQ(asked.size(), 4u);
}

TEST(FailurePage, TheReasonAndTheAddressAreText) {
  const std::string page =
      failure_page_html("<img src=x onerror=alert(1)> & more",
                        "http://www.plumora.localhost/a?x=\"><script>", std::chrono::seconds(15));
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find(R"(href="http://www.plumora.localhost/a?x=&quot;&gt;&lt;script&gt;")"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<span id="count">15</span>)"), std::string::npos);
}

}  // namespace
}  // namespace plumora::gtk
