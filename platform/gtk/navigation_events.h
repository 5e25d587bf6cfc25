// The engine's navigation events of a web window's view (policy decisions, requests for a new
// window, load changes and failures) as navigation-tracker calls (navigation_tracker.h), the
// window's navigation and page-load hooks, and its failure recovery.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/navigation_tracker.h"

namespace plumora::gtk {

struct WebWindow;

// Asks the window's navigation hook about a top-level address; no hook allows everything. The
// window must outlive the answer.
AskHook navigation_hook_of(WebWindow& w);

// Connects the view's navigation signals; data is the window's backend (hold_window), whose
// destroy handler disconnects them. Event-loop thread.
void connect_navigation_events(WebKitWebView* view, gpointer data);

}  // namespace plumora::gtk
