// The find bar of a window that shows the service: a small bar over the page's top right
// corner that finds text in the page (Enter or "下一个" for the next match, Shift+Enter or
// "上一个" for the previous one) and closes with Escape or "关闭". Its count ("共 4 处") is the
// page's: when another page commits (a reload among them) it clears, and the next Enter
// searches the new page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace plumora::gtk {

// The widget to put in the window in place of the view: the view with its find bar, hidden.
GtkWidget* with_find_bar(WebKitWebView* view);

// Shows the view's find bar with its text selected, ready for typing; nothing without a bar.
void open_find_bar(WebKitWebView* view);

}  // namespace plumora::gtk
