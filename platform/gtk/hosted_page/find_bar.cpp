/*
 * Adds an in-page find bar over a web view. with_find_bar builds the bar and attaches its FindBar
 * state to the view under FIND_BAR_KEY, where it is freed with the view. It returns an overlay the
 * caller packs in place of the view, and open_find_bar later finds the state through the key.
 * Typing searches at once and asks the find controller for a count, which arrives later through
 * counted-matches or failed-to-find-text. Enter and Shift+Enter step through the matches; Escape
 * or the close button hides the bar. A committed load clears the search, so the next Enter
 * searches the new page.
 */
#include "platform/gtk/hosted_page/find_bar.h"

#include <string>

namespace plumora::gtk {

namespace {

constexpr const char* FIND_BAR_KEY = "plumora-find-bar";
constexpr const char* PLACEHOLDER_TEXT = "在页面中查找";
constexpr const char* PREVIOUS_TEXT = "上一个";
constexpr const char* NEXT_TEXT = "下一个";
constexpr const char* CLOSE_TEXT = "关闭";
constexpr const char* NOT_FOUND_TEXT = "无结果";
// With wrap-around, stepping past the last match goes back to the first.
constexpr guint FIND_OPTIONS =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

struct FindBar {
  WebKitWebView* view = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* count = nullptr;
  bool searched = false;  // the page shown now was searched for the entry's text
};

// Null when with_find_bar was never called for this view.
FindBar* bar_of(WebKitWebView* view) {
  return static_cast<FindBar*>(g_object_get_data(G_OBJECT(view), FIND_BAR_KEY));
}

WebKitFindController* finder(FindBar* bar) {
  return webkit_web_view_get_find_controller(bar->view);
}

// Empty text ends the controller's search and clears the label. Otherwise G_MAXUINT lifts any cap
// on matches, and the count reaches the label later through on_counted or on_not_found.
void search(FindBar* bar) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(bar->entry));
  if (!text || !*text) {
    webkit_find_controller_search_finish(finder(bar));
    gtk_label_set_text(GTK_LABEL(bar->count), "");
    bar->searched = false;
    return;
  }
  bar->searched = true;
  webkit_find_controller_search(finder(bar), text, FIND_OPTIONS, G_MAXUINT);
  webkit_find_controller_count_matches(finder(bar), text, FIND_OPTIONS, G_MAXUINT);
}

void next_match(FindBar* bar) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(bar->entry));
  if (!text || !*text) return;
  // The controller searches again when the text changed since its last search, or the page.
  const char* searched = webkit_find_controller_get_search_text(finder(bar));
  // searched is false after a committed load or an empty entry, and then a fresh search is needed.
  // A fresh search already highlights a match, so it is not stepped past here.
  if (!bar->searched || g_strcmp0(searched, text) != 0) {
    search(bar);
  } else {
    webkit_find_controller_search_next(finder(bar));
  }
}

void previous_match(FindBar* bar) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(bar->entry));
  if (!text || !*text) return;
  const char* searched = webkit_find_controller_get_search_text(finder(bar));
  // Unlike next_match, this still steps back after a fresh search.
  if (!bar->searched || g_strcmp0(searched, text) != 0) search(bar);
  webkit_find_controller_search_previous(finder(bar));
}

void close_bar(FindBar* bar) {
  // A hidden bar has no search to end.
  if (!gtk_widget_get_visible(bar->bar)) return;
  webkit_find_controller_search_finish(finder(bar));
  gtk_widget_hide(bar->bar);
  // Focus goes back to the page, so keys reach it again.
  gtk_widget_grab_focus(GTK_WIDGET(bar->view));
}

void on_counted(WebKitFindController*, guint matches, gpointer data) {
  auto* bar = static_cast<FindBar*>(data);
  // A count of 0 shows NOT_FOUND_TEXT; 3 shows the count sentence with 3.
  std::string text = matches ? "共 " + std::to_string(matches) + " 处" : NOT_FOUND_TEXT;
  gtk_label_set_text(GTK_LABEL(bar->count), text.c_str());
}

void on_not_found(WebKitFindController*, gpointer data) {
  gtk_label_set_text(GTK_LABEL(static_cast<FindBar*>(data)->count), NOT_FOUND_TEXT);
}

// Another page (a reload among them): the count was the old page's. The bar keeps its text;
// the next Enter searches the new page and counts again.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only a commit means another page; a bar that has not searched is left as it is.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* bar = static_cast<FindBar*>(data);
  if (!bar->searched) return;
  bar->searched = false;
  webkit_find_controller_search_finish(finder(bar));
  gtk_label_set_text(GTK_LABEL(bar->count), "");
}

gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* bar = static_cast<FindBar*>(data);
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
    if (event->state & GDK_SHIFT_MASK) {
      previous_match(bar);
    } else {
      next_match(bar);
    }
    // TRUE stops the entry's own handling of these keys.
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Escape) {
    close_bar(bar);
    return TRUE;
  }
  return FALSE;
}

// Escape in the page, when the page did not take it, closes the bar too.
gboolean on_view_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* bar = static_cast<FindBar*>(data);
  // Escape with Ctrl, Shift or Alt is left to the page.
  constexpr auto mods = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK;
  if (event->keyval != GDK_KEY_Escape || (event->state & mods) ||
      !gtk_widget_get_visible(bar->bar)) {
    return FALSE;
  }
  close_bar(bar);
  return TRUE;
}

GtkWidget* text_button(const char* label, GCallback clicked, FindBar* bar) {
  GtkWidget* button = gtk_button_new_with_label(label);
  // Unfocusable, so a click keeps the typing focus in the entry.
  gtk_widget_set_can_focus(button, FALSE);
  g_signal_connect_swapped(button, "clicked", clicked, bar);
  return button;
}

}  // namespace

GtkWidget* with_find_bar(WebKitWebView* view) {
  // g_object_set_data_full deletes the FindBar when the view is finalized or the key is set again,
  // so the signal handlers below must not outlive the view.
  auto* bar = new FindBar{.view = view};
  g_object_set_data_full(G_OBJECT(view), FIND_BAR_KEY, bar,
                         [](gpointer data) { delete static_cast<FindBar*>(data); });

  bar->entry = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(bar->entry), PLACEHOLDER_TEXT);
  gtk_entry_set_width_chars(GTK_ENTRY(bar->entry), 24);
  bar->count = gtk_label_new("");
  gtk_widget_set_margin_start(bar->count, 6);
  gtk_widget_set_margin_end(bar->count, 6);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_container_set_border_width(GTK_CONTAINER(row), 6);
  gtk_box_pack_start(GTK_BOX(row), bar->entry, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), bar->count, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), text_button(PREVIOUS_TEXT, G_CALLBACK(previous_match), bar),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), text_button(NEXT_TEXT, G_CALLBACK(next_match), bar), FALSE,
                     FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), text_button(CLOSE_TEXT, G_CALLBACK(close_bar), bar), FALSE,
                     FALSE, 0);

  // A framed box on the window's background, over the page's top right corner.
  bar->bar = gtk_frame_new(nullptr);
  gtk_style_context_add_class(gtk_widget_get_style_context(bar->bar), "background");
  gtk_container_add(GTK_CONTAINER(bar->bar), row);
  gtk_widget_set_halign(bar->bar, GTK_ALIGN_END);
  gtk_widget_set_valign(bar->bar, GTK_ALIGN_START);
  gtk_widget_set_margin_top(bar->bar, 8);
  gtk_widget_set_margin_end(bar->bar, 16);
  // The row is shown, but no_show_all keeps a show_all from an outer widget from showing the
  // frame: the bar starts hidden until open_find_bar.
  gtk_widget_show_all(row);
  gtk_widget_set_no_show_all(bar->bar, TRUE);

  g_signal_connect(bar->entry, "search-changed", G_CALLBACK(+[](GtkSearchEntry*, gpointer data) {
                     search(static_cast<FindBar*>(data));
                   }),
                   bar);
  g_signal_connect(bar->entry, "key-press-event", G_CALLBACK(on_entry_key), bar);
  // Connected after the view's handlers, so it runs only when the page did not consume the key.
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_view_key), bar);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), bar);
  WebKitFindController* controller = webkit_web_view_get_find_controller(view);
  g_signal_connect(controller, "counted-matches", G_CALLBACK(on_counted), bar);
  g_signal_connect(controller, "failed-to-find-text", G_CALLBACK(on_not_found), bar);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar->bar);
  gtk_widget_show(overlay);
  return overlay;
}

void open_find_bar(WebKitWebView* view) {
  FindBar* bar = bar_of(view);
  if (!bar) return;
  gtk_widget_show(bar->bar);
  gtk_widget_grab_focus(bar->entry);
  // Selecting all lets new typing replace the old search text.
  gtk_editable_select_region(GTK_EDITABLE(bar->entry), 0, -1);
}

}  // namespace plumora::gtk
