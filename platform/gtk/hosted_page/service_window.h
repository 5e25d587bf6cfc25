// What a window that shows the service (WindowSpec::service_pages) adds to its web view, in one
// place: the failure page and its retries (failure_page.h), the browser keys (browser_keys.h),
// the find bar (find_bar.h), the permission prompts (permission_prompts.h), and, once the first
// page has loaded, spell checking and course media. Downloads belong to the web context, for
// every window of the program (downloads.h, watched where the context is made).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/hosted_page/failure_page.h"
#include "platform/gtk/hosted_page/permission_prompts.h"
#include "platform/window.h"

namespace plumora::gtk {

// Gives the view of a window that shows the service what a browser tab has; the failure
// recovery it gives back is the window's, for its load events. navigate loads an address in the
// window as the program's own navigation (the failure page's retries); top_page names the page
// the view has committed. Connected after the window's navigation signals, so that the
// first-page handler hears a load after the window's hooks. Event-loop thread.
std::shared_ptr<FailureRecovery> add_service_window_behaviour(
    WebKitWebView* view, GtkWindow* window, std::shared_ptr<PermissionAnswers> answers,
    TopPage top_page, ServicePageRule service_pages,
    std::function<void(const std::string& uri)> navigate);

// The widget to put in such a window in place of the view: the view with its find bar.
GtkWidget* service_window_content(WebKitWebView* view);

}  // namespace plumora::gtk
