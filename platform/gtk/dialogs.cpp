#include "platform/gtk/dialogs.h"

#include <gtk/gtk.h>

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
