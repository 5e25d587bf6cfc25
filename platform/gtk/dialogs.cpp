#include "platform/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace plumora::gtk {

namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::Info:
    default:
      return GTK_MESSAGE_INFO;
  }
}

// Room left for the window manager's title bar and frame, which the dialog cannot measure.
constexpr int FRAME_ALLOWANCE_HEIGHT = 48;
constexpr int FRAME_ALLOWANCE_WIDTH = 16;

// The work area of the monitor the dialog will be centred on: the pointer's, as GTK centres it,
// else the primary one, else the first. Nothing without a monitor.
std::optional<GdkRectangle> work_area_for_dialog() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Release notes may be long enough to make the dialog larger than the screen, which would put
// its buttons out of reach. The text goes into a scrolled area that wraps it (inside long words
// too) and grows only as far as the monitor's work area leaves room beside the buttons.
void fit_text_to_screen(GtkWidget* dialog) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  GtkWidget* label =
      children && GTK_IS_LABEL(children->data) ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  if (!label) return;
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  g_object_ref(label);
  gtk_container_remove(GTK_CONTAINER(area), label);
  gtk_container_add(GTK_CONTAINER(scroller), label);
  g_object_unref(label);
  gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
  gtk_widget_show_all(scroller);

  auto screen = work_area_for_dialog();
  if (!screen) return;
  // What the dialog needs besides the text: measured with the text area at its smallest.
  gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scroller), 1);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 1);
  int dialog_width = 0, dialog_height = 0, text_width = 0, text_height = 0;
  gtk_widget_get_preferred_width(dialog, nullptr, &dialog_width);
  gtk_widget_get_preferred_height(dialog, nullptr, &dialog_height);
  gtk_widget_get_preferred_width(scroller, nullptr, &text_width);
  gtk_widget_get_preferred_height(scroller, nullptr, &text_height);
  int room_width = screen->width - FRAME_ALLOWANCE_WIDTH - (dialog_width - text_width);
  int room_height = screen->height - FRAME_ALLOWANCE_HEIGHT - (dialog_height - text_height);
  gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scroller), std::max(room_width, 1));
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller),
                                             std::max(room_height, 1));
}

// Shows the dialog without a parent and calls answered once with true only for OK; Escape,
// the close box and cancel answer false.
void open_dialog(const MessageDialog& spec, std::function<void(bool)> answered) {
  bool plain = spec.buttons.kind == DialogButtons::Kind::Ok;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(spec.kind),
                             plain ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", spec.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  if (spec.buttons.kind == DialogButtons::Kind::OkCancelCustom) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons.cancel_label.c_str(),
                          GTK_RESPONSE_CANCEL);
  }
  if (!plain) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons.ok_label.c_str(), GTK_RESPONSE_OK);
  }
  // Measured with the buttons in place, since they take room too.
  fit_text_to_screen(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

  auto* callback = new std::function<void(bool)>(std::move(answered));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* cb = static_cast<std::function<void(bool)>*>(data);
        if (*cb) {
          auto answer = std::move(*cb);
          *cb = nullptr;
          answer(response == GTK_RESPONSE_OK);
        }
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      callback,
      [](gpointer data, GClosure*) {
        // Destroyed without an answer (the process is ending): the waiter hears false.
        auto* cb = static_cast<std::function<void(bool)>*>(data);
        if (*cb) (*cb)(false);
        delete cb;
      },
      static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

class GtkDialogs final : public DialogComponent {
 public:
  explicit GtkDialogs(std::shared_ptr<MainThread> main) : main_(std::move(main)) {}

  bool show_message_dialog(const MessageDialog& dialog) override {
    if (main_->on_loop_thread()) {
      // Not the intended use (it blocks the loop), but answered rather than deadlocked.
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      bool ok = false;
      open_dialog(dialog, [&ok, loop](bool answer) {
        ok = answer;
        g_main_loop_quit(loop);
      });
      g_main_loop_run(loop);
      g_main_loop_unref(loop);
      return ok;
    }
    return wait_for_answer(dialog);
  }

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;
    void give(bool v) {
      std::lock_guard lock(mu);
      if (!answer) answer = v;
      cv.notify_all();
    }
  };
  // Answers false when dropped unanswered, so the caller never waits on a dialog that will
  // not come (the loop ended before it was built).
  struct Promise {
    std::shared_ptr<Waiter> waiter;
    ~Promise() { waiter->give(false); }
  };

  bool wait_for_answer(const MessageDialog& dialog) {
    auto waiter = std::make_shared<Waiter>();
    // Made in place: a temporary Promise would answer false as it goes.
    auto promise = std::shared_ptr<Promise>(new Promise{waiter});
    Status posted = main_->post([dialog, promise]() mutable {
      open_dialog(dialog, [promise](bool ok) { promise->waiter->give(ok); });
      promise.reset();
    });
    promise.reset();
    if (!posted.ok()) return false;
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->answer.has_value(); });
    return *waiter->answer;
  }

  std::shared_ptr<MainThread> main_;
};

}  // namespace

std::shared_ptr<DialogComponent> make_dialog_component(std::shared_ptr<MainThread> main) {
  return std::make_shared<GtkDialogs>(std::move(main));
}

}  // namespace plumora::gtk
