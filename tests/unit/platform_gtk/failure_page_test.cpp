// The failure page of a window that shows the service, on the real engine: it takes the place
// of the engine's own line with a sentence for the failure, retries through the window's
// navigation hook when the desktop reports that the network is back, until a retry loads, and
// stops a retry of its own that hangs.
#include "platform/gtk/hosted_page/failure_page.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Listens on a loopback port and never accepts: the kernel takes the connections and the
// requests, and nothing ever answers.
class SilentListener {
 public:
  explicit SilentListener(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(fd_, 16) == 0;
  }
  ~SilentListener() { close(fd_); }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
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
  EXPECT_EQ(shown_text(view, "#summary"), R"("无法连接到服务器。")");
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

// A service that takes the connection and never answers: the page's own retry is stopped at
// its bound, fails at its address like any failure, and the next one comes on the schedule.
TEST(FailurePage, ItsOwnRetryThatHangsIsStoppedAtTheBoundAndTheRetriesGoOn) {
  auto app = make_test_app(std::make_shared<test::MemoryAssets>());
  const uint16_t port = test::refused_port();
  const std::string failing = "http://127.0.0.1:" + std::to_string(port) + "/start.html";
  int asked = 0;
  std::vector<std::string> finished;
  WindowSpec spec{.label = "main",
                  .page = *parse_url_text(failing),
                  .service_pages = [](const ParsedUrl&) { return true; }};
  spec.on_navigation = [&](const ParsedUrl&) {
    ++asked;
    return true;
  };
  spec.on_page_load = [&](const PageWindow& w, PageLoadKind kind) {
    auto shown = current_page_url(w);
    if (kind == PageLoadKind::Finished) finished.push_back(shown ? shown->full_text() : "");
  };
  auto window = build_loaded(app, spec);
  WebKitWebView* view = app.window("main").view;
  ASSERT_TRUE(pump_until([&] { return shown_text(view, "#count") == R"("5")"; }));
  set_retry_bound(*app.window("main").failure, std::chrono::milliseconds(2000));

  SilentListener silent(port);
  ASSERT_TRUE(silent.listening());
  for (const char* next_wait : {R"("15")", R"("30")"}) {
    SCOPED_TRACE(next_wait);
    network_comes_back();
    ASSERT_TRUE(pump_until([&] { return webkit_web_view_is_loading(view); }));
    ASSERT_TRUE(pump_until([&] { return shown_text(view, "#count") == next_wait; }));
    EXPECT_EQ(shown_text(view, "#summary"), R"("连接服务器超时。")");
    EXPECT_EQ(shown_text(view, "#reason"), R"("No answer within 2 seconds")");
  }
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(finished, std::vector<std::string>(3, failing));
  EXPECT_EQ(current_page_url(window)->full_text(), failing);
}

TEST(FailurePage, ASentenceForEachCommonFailure) {
  const struct {
    GQuark domain;
    int code;
    std::string_view sentence;
  } cases[] = {
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "无法连接到服务器。"},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "无法连接到服务器。"},  // reset before answering
      {G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "无法连接到服务器。"},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, "无法连接到服务器。"},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "找不到服务器。"},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, "找不到服务器。"},
      {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, "找不到服务器。"},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "连接服务器超时。"},
      {G_TLS_ERROR, G_TLS_ERROR_MISC, "无法建立安全连接。"},  // TLS spoken to a plain server
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "无法建立安全连接。"},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, "网络未连接。"},
      {G_IO_ERROR, G_IO_ERROR_FAILED, "网络连接异常或服务暂时不可用。"},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, "网络连接异常或服务暂时不可用。"},
      // The same number in another domain is another error.
      {WEBKIT_POLICY_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "网络连接异常或服务暂时不可用。"},
  };
  for (const auto& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, "engine text");
    EXPECT_EQ(failure_summary(error), c.sentence) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
  EXPECT_EQ(failure_summary(nullptr), "网络连接异常或服务暂时不可用。");
}

// The engine's English reason wraps between its words, never inside one; a reason with no
// break in it at all still stays inside the card.
TEST(FailurePage, TheReasonBreaksBetweenWordsAndStaysInTheCard) {
  auto app = make_test_app(std::make_shared<test::MemoryAssets>());
  test::LoopbackServer server;
  const std::string reason =
      "Could not connect to www.plumora.localhost: Connection refused while the service's "
      "front-end answered nothing at all";
  server.page("/words", failure_page_html("无法连接到服务器。", reason, server.origin() + "/words",
                                          std::chrono::seconds(5)));
  server.page("/unbroken",
              failure_page_html("网络连接异常或服务暂时不可用。", std::string(300, 'x'),
                                server.origin() + "/unbroken", std::chrono::seconds(5)));
  WindowSpec spec{.label = "main",
                  .page = *parse_url_text(server.origin() + "/words"),
                  .inner_size = {1280, 800}};
  auto window = build_loaded(app, spec);
  WebKitWebView* view = app.window("main").view;

  // Each word in one piece: a word broken over two lines has two boxes.
  const std::string broken_words = run_js(view, R"(
    const text = document.getElementById('reason').firstChild;
    const broken = [];
    for (const match of text.data.matchAll(/\S+/g)) {
      const range = document.createRange();
      range.setStart(text, match.index);
      range.setEnd(text, match.index + match[0].length);
      if (range.getClientRects().length !== 1) broken.push(match[0]);
    }
    const lines = document.getElementById('reason').offsetHeight > 30 ? 'lines' : 'one line';
    return lines + ', broken: ' + broken.join(' ');)");
  EXPECT_EQ(broken_words, R"("lines, broken: ")");  // two lines or more, no word split

  ASSERT_TRUE(navigate_window(window, *parse_url_text(server.origin() + "/unbroken")));
  ASSERT_TRUE(pump_until(
      [&] { return shown_text(view, "#summary") == R"("网络连接异常或服务暂时不可用。")"; }));
  EXPECT_EQ(run_js(view, R"(
    const card = document.querySelector('.card').getBoundingClientRect();
    const reason = document.getElementById('reason');
    const box = reason.getBoundingClientRect();
    return box.left >= card.left && box.right <= card.right &&
           reason.scrollWidth <= reason.clientWidth && document.body.scrollWidth <= innerWidth;)"),
            "true");
}

TEST(FailurePage, TheTextsAndTheAddressAreText) {
  const std::string page =
      failure_page_html("<b>sentence</b>", "<img src=x onerror=alert(1)> & more",
                        "http://www.plumora.localhost/a?x=\"><script>", std::chrono::seconds(15));
  EXPECT_NE(page.find("&lt;b&gt;sentence&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find(R"(href="http://www.plumora.localhost/a?x=&quot;&gt;&lt;script&gt;")"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<span id="count">15</span>)"), std::string::npos);
  // No rule that breaks words anywhere.
  EXPECT_EQ(page.find("break-all"), std::string::npos);
  EXPECT_EQ(page.find("anywhere"), std::string::npos);
}

}  // namespace
}  // namespace plumora::gtk
