// The keys and the wheel of a browser tab in a window that shows the service: reload, page
// zoom, print, find, back and forward. The page sees every key first; a key it handles itself
// (preventDefault) stays the page's.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace plumora::gtk {

enum class BrowserAction { None, Reload, ZoomIn, ZoomOut, ZoomReset, Print, Find, Back, Forward };

// What a key press asks for; the lock keys (Caps Lock, Num Lock) do not count.
BrowserAction browser_key_action(guint keyval, GdkModifierType state);

// The next page zoom level from this one, on the browser's scale of steps (0.25 to 5, 1 in
// between): a level between two steps goes to the nearer step in that direction.
double next_zoom_level(double level, BrowserAction zoom);

// Gives the view its browser keys and Ctrl+wheel zoom. The zoom belongs to the view, so it
// lasts across the window's pages for the run. open_find is called for Ctrl+F.
void add_browser_keys(WebKitWebView* view, GtkWindow* window, void (*open_find)(WebKitWebView*));

}  // namespace plumora::gtk
