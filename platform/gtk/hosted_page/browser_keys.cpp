/*
 * Turns key presses and the Ctrl+wheel on a WebKit view into browser actions, and steps the page
 * zoom along a fixed scale. add_browser_keys stores one ViewKeys on the view and connects the
 * handlers, which look it up again through keys_of. Keys reach act by two paths: a GTK handler
 * that runs after the view's own, and, for Alt+Left and Alt+Right, an injected page script that
 * posts to on_history_key. browser_key_action and next_zoom_level are pure, so the tables can be
 * checked without a view.
 */
#include "platform/gtk/hosted_page/browser_keys.h"

#include <array>
#include <string>

namespace plumora::gtk {

namespace {

// A browser's page zoom steps.
constexpr std::array<double, 17> ZOOM_STEPS = {0.25, 0.33, 0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                               1.25, 1.5,  1.75, 2.0,  2.5,  3.0, 4.0, 5.0};
// A level within this of a step counts as that step; for example, a stored 0.3300001 zooms in to
// 0.5 rather than back to 0.33.
constexpr double ZOOM_SLACK = 1e-6;

// Setting this key again drops the view's previous print operation.
constexpr const char* PRINT_OPERATION_KEY = "plumora-print-operation";
// Holds the whole ViewKeys, not only the wheel remainder; it is freed when the view is.
constexpr const char* WHEEL_STATE_KEY = "plumora-zoom-wheel";

constexpr const char* HISTORY_KEYS_HANDLER = "plumoraHistoryKey";
// Alt+Left and Alt+Right for the browser when no handler of the page took them: the engine
// would otherwise spend them on a line scroll, and report them handled.
constexpr const char* HISTORY_KEYS_SCRIPT = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.plumoraHistoryKey;
  if (!handler) return;
  window.addEventListener('keydown', function (event) {
    if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    var step = event.key === 'ArrowLeft' ? 'back' : event.key === 'ArrowRight' ? 'forward' : '';
    if (!step) return;
    // Added now, so it runs after every handler of the page, the window's own included.
    window.addEventListener('keydown', function last(seen) {
      window.removeEventListener('keydown', last);
      if (seen !== event || seen.defaultPrevented) return;
      seen.preventDefault();
      handler.postMessage(step);
    });
  }, true);
})();)JS";

// Filled once by add_browser_keys; window is the print dialog's parent and may be null, and so may
// open_find.
struct ViewKeys {
  GtkWindow* window = nullptr;
  void (*open_find)(WebKitWebView*) = nullptr;
  double wheel = 0;  // smooth-scroll deltas not yet turned into a zoom step
};

// Null on a view that add_browser_keys never saw, so every caller checks it.
ViewKeys* keys_of(WebKitWebView* view) {
  return static_cast<ViewKeys*>(g_object_get_data(G_OBJECT(view), WHEEL_STATE_KEY));
}

void zoom(WebKitWebView* view, BrowserAction action) {
  webkit_web_view_set_zoom_level(view,
                                 next_zoom_level(webkit_web_view_get_zoom_level(view), action));
}

// Replacing the previous operation under the same key unrefs it.
void print_page(WebKitWebView* view, GtkWindow* window) {
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  // Kept on the view until the next print: printing goes on after the dialog closes.
  g_object_set_data_full(G_OBJECT(view), PRINT_OPERATION_KEY, operation, g_object_unref);
  webkit_print_operation_run_dialog(operation, window);
}

// Back and Forward first check the history, so a press at either end of it does nothing.
void act(WebKitWebView* view, BrowserAction action) {
  ViewKeys* keys = keys_of(view);
  switch (action) {
    case BrowserAction::Reload:
      webkit_web_view_reload(view);
      break;
    case BrowserAction::ZoomIn:
    case BrowserAction::ZoomOut:
    case BrowserAction::ZoomReset:
      zoom(view, action);
      break;
    case BrowserAction::Print:
      print_page(view, keys ? keys->window : nullptr);
      break;
    case BrowserAction::Find:
      if (keys && keys->open_find) keys->open_find(view);
      break;
    case BrowserAction::Back:
      if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
      break;
    case BrowserAction::Forward:
      if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
      break;
    case BrowserAction::None:
      break;
  }
}

// Connected after the view's own handler: it hears only the keys that the page and the engine
// left alone.
gboolean on_key_left_by_page(GtkWidget* widget, GdkEventKey* event, gpointer) {
  BrowserAction action =
      browser_key_action(event->keyval, static_cast<GdkModifierType>(event->state));
  // FALSE lets the event go on to the window and its other handlers.
  if (action == BrowserAction::None) return FALSE;
  act(WEBKIT_WEB_VIEW(widget), action);
  return TRUE;
}

// Ctrl+wheel zooms before the page sees the wheel: the engine would spend it on a scroll.
gboolean on_scroll(GtkWidget* widget, GdkEventScroll* event, gpointer) {
  constexpr auto others = GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
  // Ctrl together with any other modifier stays an ordinary scroll for the page.
  if (!(event->state & GDK_CONTROL_MASK) || (event->state & others)) return FALSE;
  auto* view = WEBKIT_WEB_VIEW(widget);
  ViewKeys* keys = keys_of(view);
  switch (event->direction) {
    case GDK_SCROLL_UP:
      zoom(view, BrowserAction::ZoomIn);
      break;
    case GDK_SCROLL_DOWN:
      zoom(view, BrowserAction::ZoomOut);
      break;
    case GDK_SCROLL_SMOOTH:
      if (!keys) break;
      // A touchpad sends many small deltas: one step per notch's worth.
      keys->wheel += event->delta_y;
      // Negative deltas mean up, as with GDK_SCROLL_UP; for example, deltas of -0.4, -0.4 and -0.4
      // add up to -1.2, giving one ZoomIn and leaving -0.2 for later.
      while (keys->wheel <= -1) {
        zoom(view, BrowserAction::ZoomIn);
        keys->wheel += 1;
      }
      while (keys->wheel >= 1) {
        zoom(view, BrowserAction::ZoomOut);
        keys->wheel -= 1;
      }
      break;
    default:
      break;
  }
  // Handled even for sideways or unused deltas, so the page never scrolls on Ctrl+wheel.
  return TRUE;
}

void on_history_key(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  // Only the strings "back" and "forward" lead to an action; anything else is ignored.
  if (!jsc_value_is_string(message)) return;
  gchar* step = jsc_value_to_string(message);
  if (g_strcmp0(step, "back") == 0) act(view, BrowserAction::Back);
  if (g_strcmp0(step, "forward") == 0) act(view, BrowserAction::Forward);
  g_free(step);
}

}  // namespace

BrowserAction browser_key_action(guint keyval, GdkModifierType state) {
  // Shift is part of some keys' symbols ("+" on many layouts), so it is read per key.
  const auto mods = state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK);
  const bool shift = (state & GDK_SHIFT_MASK) != 0;
  // Lowered so that Ctrl+R with Caps Lock, which arrives as R, still matches.
  const guint key = gdk_keyval_to_lower(keyval);
  if (mods == 0 && !shift && key == GDK_KEY_F5) return BrowserAction::Reload;
  // Alt with any other key ends here as None and is never read as a Ctrl shortcut.
  if (mods == GDK_MOD1_MASK && !shift) {
    if (key == GDK_KEY_Left || key == GDK_KEY_KP_Left) return BrowserAction::Back;
    if (key == GDK_KEY_Right || key == GDK_KEY_KP_Right) return BrowserAction::Forward;
    return BrowserAction::None;
  }
  // With Shift, only the plus and equal keys zoom in: Ctrl+Shift+= arrives as plus on many
  // layouts, while Ctrl+Shift+R gives None.
  if (mods != GDK_CONTROL_MASK) return BrowserAction::None;
  switch (key) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return BrowserAction::ZoomIn;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      return shift ? BrowserAction::None : BrowserAction::ZoomOut;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      return shift ? BrowserAction::None : BrowserAction::ZoomReset;
    case GDK_KEY_r:
      return shift ? BrowserAction::None : BrowserAction::Reload;
    case GDK_KEY_p:
      return shift ? BrowserAction::None : BrowserAction::Print;
    case GDK_KEY_f:
      return shift ? BrowserAction::None : BrowserAction::Find;
    default:
      return BrowserAction::None;
  }
}

// Example: from 1.05, ZoomIn gives 1.1 and ZoomOut gives 1.0. Past the ends the level is clamped:
// ZoomIn from 6 gives 5, and ZoomIn from 0.1 gives 0.25.
double next_zoom_level(double level, BrowserAction zoom) {
  switch (zoom) {
    case BrowserAction::ZoomIn:
      for (double step : ZOOM_STEPS) {
        if (step > level + ZOOM_SLACK) return step;
      }
      return ZOOM_STEPS.back();
    case BrowserAction::ZoomOut:
      for (auto it = ZOOM_STEPS.rbegin(); it != ZOOM_STEPS.rend(); ++it) {
        if (*it < level - ZOOM_SLACK) return *it;
      }
      return ZOOM_STEPS.front();
    case BrowserAction::ZoomReset:
      return 1.0;
    default:
      return level;
  }
}

void add_browser_keys(WebKitWebView* view, GtkWindow* window, void (*open_find)(WebKitWebView*)) {
  // Owned by the view through the destroy callback below.
  auto* keys = new ViewKeys{.window = window, .open_find = open_find};
  g_object_set_data_full(G_OBJECT(view), WHEEL_STATE_KEY, keys,
                         [](gpointer data) { delete static_cast<ViewKeys*>(data); });
  // Connected after the view's handler, so a key the engine or page consumed never arrives here.
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key_left_by_page), nullptr);
  // Connected before the view's handler, so the zoom wins over the engine's scroll.
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler(content, HISTORY_KEYS_HANDLER);
  // The connection ends with the view, so a message arriving after the view is gone finds no
  // handler.
  g_signal_connect_object(content,
                          (std::string("script-message-received::") + HISTORY_KEYS_HANDLER).c_str(),
                          G_CALLBACK(on_history_key), view, static_cast<GConnectFlags>(0));
  // Every frame gets the script at document start, before any page listener, so keys pressed
  // inside iframes reach the handler too.
  WebKitUserScript* script =
      webkit_user_script_new(HISTORY_KEYS_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace plumora::gtk
