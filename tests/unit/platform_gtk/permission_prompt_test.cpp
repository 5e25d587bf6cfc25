// The permission dialog of a service window on the real engine: the site it names, and how long
// a question lasts (its page navigating away, reloading, its window closing, Escape).
#include <gtest/gtest.h>

#include "gtk_test_support.h"

namespace plumora::gtk {
namespace {

using test::build_loaded;
using test::LoopbackServer;
using test::make_test_app;
using test::pump_until;
using test::run_js;

// The visible permission dialogs of the program.
std::vector<GtkMessageDialog*> dialogs() {
  std::vector<GtkMessageDialog*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found.push_back(GTK_MESSAGE_DIALOG(it->data));
    }
  }
  g_list_free(all);
  return found;
}

std::string text_of(GtkMessageDialog* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Each ask numbers its answer in the page's list: "1:denied" (refused) or "1:other".
constexpr const char* PAGE =
    "<html><body><script>var answers = []; var asked = 0;"
    "function ask() { var n = ++asked; navigator.geolocation.getCurrentPosition("
    "function () { answers.push(n + ':other'); },"
    "function (e) { answers.push(n + ':' + (e.code === 1 ? 'denied' : 'other')); }); }"
    "</script></body></html>";

class PermissionPrompts : public ::testing::Test {
 protected:
  void SetUp() override {
    server.page("/a", PAGE);
    server.page("/b", PAGE);
    spec = WindowSpec{.label = "main",
                      .page = *parse_url_text(server.origin() + "/a"),
                      .service_pages = [](const ParsedUrl&) { return true; }};
    window = build_loaded(app, spec);
    view = app.window("main").view;
  }
  GtkMessageDialog* ask() {
    run_js(view, "ask(); return 1;");
    EXPECT_TRUE(pump_until([] { return dialogs().size() == 1; }));
    auto open = dialogs();
    return open.empty() ? nullptr : open[0];
  }
  std::string answers() { return run_js(view, "return answers.join(' ');"); }
  void load(const std::string& path) {
    ASSERT_TRUE(navigate_window(*window, *parse_url_text(server.origin() + path)));
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  }

  LoopbackServer server;
  test::TestApp app = make_test_app(std::make_shared<test::MemoryAssets>());
  WindowSpec spec;
  std::optional<PageWindow> window;
  WebKitWebView* view = nullptr;
};

TEST_F(PermissionPrompts, NameTheHostAndEndUnansweredWithTheirPage) {
  GtkMessageDialog* dialog = ask();
  ASSERT_TRUE(dialog);
  // Plain http: the scheme stays in the name.
  EXPECT_EQ(text_of(dialog),
            "http://127.0.0.1:" + std::to_string(server.port()) + " 请求使用你的位置信息。");

  // Another page, then a reload of it: each takes the question away, and keeps no answer.
  load("/b");
  EXPECT_TRUE(pump_until([] { return dialogs().empty(); }));
  ASSERT_TRUE(ask());
  webkit_web_view_reload(view);
  EXPECT_TRUE(pump_until([] { return dialogs().empty(); }));
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  ASSERT_TRUE(ask());

  // Its window closing too.
  ASSERT_TRUE(close_window(*window));
  EXPECT_TRUE(pump_until([] { return dialogs().empty(); }));
}

// The engine itself refuses a document's later asks once it was refused: each ask is a page's
// first.
TEST_F(PermissionPrompts, AreRefusedUnaskedAfterThreeDismissals) {
  for (int i = 0; i < DISMISSALS_BEFORE_REFUSAL; ++i) {
    GtkMessageDialog* dialog = ask();
    ASSERT_TRUE(dialog) << i;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);  // what Escape gives
    ASSERT_TRUE(pump_until([&] { return answers() == R"("1:denied")"; })) << i;
    EXPECT_TRUE(dialogs().empty()) << i;
    load(i % 2 ? "/a" : "/b");
  }
  // For the rest of the run, on every page of the site.
  for (const char* path : {"/a", "/b"}) {
    load(path);
    run_js(view, "ask(); return 1;");
    ASSERT_TRUE(pump_until([&] { return answers() == R"("1:denied")"; })) << path;
    EXPECT_TRUE(dialogs().empty()) << path;
  }
}

}  // namespace
}  // namespace plumora::gtk
