#include "platform/gtk/hosted_page/service_window.h"

#include <utility>

#include "platform/gtk/hosted_page/browser_keys.h"
#include "platform/gtk/hosted_page/course_media.h"
#include "platform/gtk/hosted_page/find_bar.h"
#include "platform/gtk/hosted_page/spell_checking.h"

namespace plumora::gtk {

namespace {

// What the first page (the login page) does not need, and would load slower with: dictionaries
// take a while to load, and capture and WebRTC slow the page's load in the web process. Later
// pages get them.
void on_first_page_finished(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_page_finished),
                                       nullptr);
  enable_spell_checking(webkit_web_view_get_context(view), g_get_language_names());
  allow_course_media(webkit_web_view_get_settings(view));
}

}  // namespace

std::shared_ptr<FailureRecovery> add_service_window_behaviour(
    WebKitWebView* view, GtkWindow* window, std::shared_ptr<PermissionAnswers> answers,
    TopPage top_page, ServicePageRule service_pages,
    std::function<void(const std::string& uri)> navigate) {
  auto failure = make_failure_recovery(view, std::move(navigate));
  // It behaves as a browser tab does; its service pages may ask for the camera, the microphone,
  // the location and the clipboard.
  add_browser_keys(view, window, open_find_bar);
  add_permission_prompts(view, window, std::move(answers), std::move(top_page),
                         std::move(service_pages));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_first_page_finished), nullptr);
  return failure;
}

GtkWidget* service_window_content(WebKitWebView* view) {
  return with_find_bar(view);
}

}  // namespace plumora::gtk
