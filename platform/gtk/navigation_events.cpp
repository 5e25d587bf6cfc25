/*
 * Turns the WebKit view's signals into calls on the window's navigation tracker. decide-policy
 * asks the tracker to allow or ignore top-level navigations and main-frame responses, while create
 * and new-window decisions load the requested address in the same window. load-changed and
 * load-failed feed each load's progress to the tracker, the failure page and the page-load hook.
 * Each handler first resolves its window with hold_window on the signal data and then works on its
 * state. The tracker decides, and these handlers only apply its verdicts to the WebKit decision or
 * view.
 */
#include "platform/gtk/navigation_events.h"

#include <string>

#include "platform/gtk/hosted_page/failure_page.h"
#include "platform/gtk/web_windows.h"

namespace plumora::gtk {

AskHook navigation_hook_of(WebWindow& w) {
  return [&w](const std::string& uri) {
    // With no hook every address is allowed; an address that does not parse is refused only when a
    // hook exists to ask.
    if (!w.on_navigation) return true;
    auto url = parse_url_text(uri);
    if (!url) return false;
    // A copy: the hook may touch this window, even close it.
    NavigationHook hook = w.on_navigation;
    return hook(*url);
  };
}

namespace {

// Both helpers turn a null request or view, or a null address, into an empty string, so the
// tracker always gets text.
std::string request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

std::string view_uri(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

// A page asks for a new window, of any name: the address loads in this window instead.
void load_new_window_request(WebWindow& w, WebKitNavigationAction* action) {
  // Loads only when the view still exists and the tracker accepts the request; otherwise the
  // request is dropped.
  std::string uri = request_uri(webkit_navigation_action_get_request(action));
  if (w.view && w.navigation.new_window_request(uri)) {
    webkit_web_view_load_uri(w.view, uri.c_str());
  }
}

// Returning TRUE tells WebKit the decision was taken here; FALSE leaves it to WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  HeldWindow held = hold_window(data);
  WebWindow& w = held.state;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // typed is true for every navigation type except WEBKIT_NAVIGATION_TYPE_OTHER, such as a
      // link click, a form submission, back or forward, or a reload.
      NavigationAction seen{
          .uri = request_uri(webkit_navigation_action_get_request(action)),
          .redirect = webkit_navigation_action_is_redirect(action) != FALSE,
          .typed =
              webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_OTHER,
          .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE};
      if (w.navigation.navigation_policy(seen, navigation_hook_of(w)) == Verdict::Allow) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // Ignored first so WebKit opens no window of its own; the address then loads in this window.
      webkit_policy_decision_ignore(decision);
      load_new_window_request(w, webkit_navigation_policy_decision_get_navigation_action(
                                     WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Subresources and subframe responses are left to WebKit; only the main frame's main
      // resource goes to the tracker.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      std::string uri = request_uri(webkit_response_policy_decision_get_request(response));
      if (w.navigation.response_policy(uri, navigation_hook_of(w)) == Verdict::Allow) {
        // What the view cannot show (a binary file without a name) is saved, not dropped.
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_download(decision);
          return TRUE;
        }
        // FALSE lets WebKit's default handling take the allowed response.
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Returning null tells WebKit that no new view was made; the address loads in the calling window
// instead.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  HeldWindow held = hold_window(data);
  load_new_window_request(held.state, action);
  return nullptr;
}

// The hook is copied before it is called, so a hook that replaces or clears on_page_load does not
// destroy the function it is running.
void report_page_load(const HeldWindow& held, PageLoadKind kind) {
  if (!held.state.on_page_load) return;
  PageLoadHook hook = held.state.on_page_load;
  hook(PageWindow(held.backend), kind);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  HeldWindow held = hold_window(data);
  WebWindow& w = held.state;
  switch (event) {
    case WEBKIT_LOAD_STARTED: {
      // The tracker may ask to stop the load and decides whether this start is reported; the
      // failure page and the hook hear only reported starts.
      LoadStart start = w.navigation.load_started(view_uri(view), navigation_hook_of(w));
      if (start.stop && w.view) webkit_web_view_stop_loading(w.view);
      if (start.report && w.failure) failure_load_started(*w.failure);
      if (start.report) report_page_load(held, PageLoadKind::Started);
      break;
    }
    case WEBKIT_LOAD_COMMITTED:
      w.navigation.load_committed(view_uri(view));
      if (w.failure) failure_load_committed(*w.failure);
      break;
    case WEBKIT_LOAD_FINISHED:
      // Only a finish that the tracker counts reaches the failure page and the hook.
      if (w.navigation.load_finished(view_uri(view))) {
        if (w.failure) failure_load_finished(*w.failure);
        report_page_load(held, PageLoadKind::Finished);
      }
      break;
    default:
      break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                        gpointer data) {
  HeldWindow held = hold_window(data);
  WebWindow& w = held.state;
  // A cancel, a load interrupted by a policy change, or a load a plugin takes over means the load
  // gave way, not that it failed.
  bool given_up = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                  g_error_matches(error, WEBKIT_POLICY_ERROR,
                                  WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                  g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  // A retry the failure page stopped at its bound failed; it did not give way to another load.
  if (given_up && w.failure && stopped_at_retry_bound(*w.failure)) given_up = false;
  // The second argument is true unless the failure came at the committed stage.
  bool handled = w.navigation.load_failed(
      failing_uri ? failing_uri : "", event != WEBKIT_LOAD_COMMITTED,
      given_up ? LoadFailure::GivenUp : LoadFailure::Failed, navigation_hook_of(w));
  // A failure the tracker did not handle and that did not give way goes to the failure page; TRUE
  // keeps WebKit from showing its own error page.
  if (!handled && !given_up && w.failure && w.view) {
    handled = show_failure_page(*w.failure, failing_uri ? failing_uri : "", error);
  }
  return handled ? TRUE : FALSE;
}

}  // namespace

// All four signals get the same data pointer, and each handler resolves it again through
// hold_window.
void connect_navigation_events(WebKitWebView* view, gpointer data) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
  g_signal_connect(view, "create", G_CALLBACK(on_create), data);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), data);
}

}  // namespace plumora::gtk
