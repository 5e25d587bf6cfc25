// A small example of the desktop in use: the program's splash window on the local origin and
// a main window on a loopback service page, both loaded by the real engine.
#include <gtest/gtest.h>

#include "gtk_test_support.h"
#include "pages/asset_store.h"

namespace plumora::gtk {
namespace {

TEST(Example, ASplashOnTheLocalOriginAndAMainWindowOnALoopbackPage) {
  test::LoopbackServer frontend;
  frontend.page("/new-web/userlogin",
                "<html><head><title>登录</title></head><body>login</body></html>");
  // Uses the program's embedded asset store rather than an in-memory one, so the splash loads the
  // real index.html.
  auto app = test::make_test_app(make_embedded_asset_store());

  auto splash = test::build_loaded(app, WindowSpec{.label = "splash",
                                                   .page = AppPage{"index.html"},
                                                   .title = "PlumoraOrvane",
                                                   .inner_size = {500, 384},
                                                   .resizable = false,
                                                   .transparent = true,
                                                   .decorations = false,
                                                   .always_on_top = true,
                                                   .shadow = false});
  // parse_url_text returns a result, and the assert guards the dereference on the next build.
  auto start = parse_url_text(frontend.origin("www.plumora.localhost") + "/new-web/userlogin");
  ASSERT_TRUE(start);
  auto main = test::build_loaded(app, WindowSpec{.label = "main",
                                                 .page = *start,
                                                 .title = "PlumoraOrvane",
                                                 .inner_size = {1280, 800},
                                                 .min_inner_size = LogicalSize{960, 640}});

  // run_js returns the script's value JSON-encoded, so a string result compares with its quotes.
  EXPECT_EQ(test::run_js(app.window("splash").view, "return document.title;"),
            R"("PlumoraOrvane")");
  EXPECT_EQ(test::run_js(app.window("main").view, "return document.title;"), R"("登录")");
  // The splash's current URL is read back and only its host is checked.
  auto error_page = current_page_url(splash);
  ASSERT_TRUE(error_page);
  EXPECT_EQ(error_page->host, "plumora-app.localhost");
  // The main window stays at exactly the URL it was built with.
  EXPECT_EQ(current_page_url(main)->full_text(), start->full_text());
}

}  // namespace
}  // namespace plumora::gtk
