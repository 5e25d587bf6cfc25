// Message dialogs answered from the keyboard, as a user would: the caller is a worker thread,
// the dialog lives on the event loop, xdotool presses the key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "gtk_test_support.h"

// From gdk/gdkx.h, whose X11 macros (Status, None) clash with the platform API.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace plumora::gtk {
namespace {

using test::pump_until;

GtkWindow* mapped_window_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    const char* t = gtk_window_get_title(window);
    if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(window))) found = window;
  }
  g_list_free(windows);
  return found;
}

// Shows the dialog from a worker, presses the key on it, and gives the dialog's answer.
std::optional<bool> answer_with_key(const ApplicationHandle& app, const MessageDialog& dialog,
                                    const char* key) {
  std::atomic<int> answer{-1};
  std::thread caller([&] { answer = show_message_dialog(app, dialog) ? 1 : 0; });
  GtkWindow* shown = nullptr;
  bool appeared = pump_until([&] { return (shown = mapped_window_titled(dialog.title)); });
  bool by_key = false;
  if (appeared) {
    // Focuses the window and presses the key there. Other tests share the display, and a window
    // of theirs going away while xdotool looks at it makes it give up: it tries again.
    std::string xid =
        std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(shown))));
    std::string command = "for i in 1 2 3 4 5; do xdotool windowfocus --sync " + xid +
                          " key --clearmodifiers " + key + " && break; sleep 0.2; done";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                  nullptr, nullptr);
    by_key = pump_until([&] { return answer.load() >= 0; });
  }
  if (!by_key) {
    // Unblock the caller before giving up, so the test does not hang.
    if (GtkWindow* still = mapped_window_titled(dialog.title)) {
      gtk_dialog_response(GTK_DIALOG(still), GTK_RESPONSE_CLOSE);
    }
    pump_until([&] { return answer.load() >= 0; });
  }
  caller.join();
  if (!by_key) return std::nullopt;
  return answer.load() == 1;
}

class Dialogs : public ::testing::Test {
 protected:
  test::TestApp app =
      test::make_test_app(std::make_shared<test::MemoryAssets>(), {dialog_component()});
};

TEST_F(Dialogs, ReturnIsOkAndEscapeIsNotForEveryButtonSet) {
  struct Case {
    DialogButtons buttons;
    const char* key;
    bool expected;
  };
  const Case cases[] = {
      {{DialogButtons::Kind::Ok}, "Return", true},
      {{DialogButtons::Kind::Ok}, "Escape", false},
      {{DialogButtons::Kind::OkCustom, "立即升级"}, "Return", true},
      {{DialogButtons::Kind::OkCustom, "立即升级"}, "Escape", false},
      {{DialogButtons::Kind::OkCancelCustom, "立即安装", "稍后再说"}, "Return", true},
      {{DialogButtons::Kind::OkCancelCustom, "立即安装", "稍后再说"}, "Escape", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    MessageDialog dialog{
        .title = "软件更新 " + std::to_string(++n) + "-" + std::to_string(getpid()),
        .kind = DialogKind::Info,
        .text = "发现新版本",
        .buttons = c.buttons};
    SCOPED_TRACE(dialog.title + " " + c.key);
    auto answer = answer_with_key(app.app, dialog, c.key);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.expected);
  }
}

TEST_F(Dialogs, ShowsTitleKindTextAndButtonsWithoutAParent) {
  MessageDialog dialog{.title = "必须更新 " + std::to_string(getpid()),
                       .kind = DialogKind::Warning,
                       .text = "当前版本过低，需升级到 1.0.0 后才能继续使用\n\n说明",
                       .buttons = {DialogButtons::Kind::OkCancelCustom, "立即安装", "稍后再说"}};
  std::atomic<int> answer{-1};
  std::thread caller([&] { answer = show_message_dialog(app.app, dialog) ? 1 : 0; });
  GtkWindow* shown = nullptr;
  ASSERT_TRUE(pump_until([&] { return (shown = mapped_window_titled(dialog.title)); }));

  EXPECT_EQ(gtk_window_get_transient_for(shown), nullptr);
  GtkMessageType type;
  gchar* text = nullptr;
  g_object_get(shown, "message-type", &type, "text", &text, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  EXPECT_STREQ(text, dialog.text.c_str());
  g_free(text);
  auto label_of = [&](int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(shown), response);
    return button ? std::string(gtk_button_get_label(GTK_BUTTON(button))) : std::string();
  };
  EXPECT_EQ(label_of(GTK_RESPONSE_OK), "立即安装");
  EXPECT_EQ(label_of(GTK_RESPONSE_CANCEL), "稍后再说");

  // The close box answers false too.
  gtk_window_close(shown);
  ASSERT_TRUE(pump_until([&] { return answer.load() >= 0; }));
  caller.join();
  EXPECT_EQ(answer.load(), 0);
}

// Release notes up to the updater's cut, as the offers show them: each must leave the dialog
// inside the monitor's work area with its text scrolled in it and its buttons in reach.
TEST_F(Dialogs, LongTextScrollsInsideADialogThatFitsTheScreen) {
  std::string short_lines, wide_characters, one_word;
  for (int i = 0; i < 1000; ++i) short_lines += "修复\n";
  for (int i = 0; i < 2000; ++i) wide_characters += "新";
  one_word.assign(2000, 'x');
  struct Case {
    const char* name;
    std::string notes;
    DialogButtons buttons;
  };
  const Case cases[] = {
      {"short lines", short_lines, {DialogButtons::Kind::OkCancelCustom, "立即安装", "稍后再说"}},
      {"wide characters", wide_characters, {DialogButtons::Kind::OkCustom, "立即升级"}},
      {"one long word", one_word, {DialogButtons::Kind::OkCustom, "立即升级"}},
  };
  GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  ASSERT_NE(monitor, nullptr);
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageDialog dialog{.title = "长说明 " + std::to_string(++n) + "-" + std::to_string(getpid()),
                         .kind = DialogKind::Warning,
                         .text = "当前版本过低，需升级到 9.9.9 后才能继续使用\n\n" + c.notes,
                         .buttons = c.buttons};
    std::atomic<int> answer{-1};
    std::thread caller([&] { answer = show_message_dialog(app.app, dialog) ? 1 : 0; });
    GtkWindow* shown = nullptr;
    ASSERT_TRUE(pump_until([&] { return (shown = mapped_window_titled(dialog.title)); }));
    // The placement settles once the window is mapped at its final size.
    pump_until(
        [&] {
          int x = 0, y = 0;
          gtk_window_get_position(shown, &x, &y);
          return x >= work.x && y >= work.y;
        },
        std::chrono::seconds(5));

    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(shown, &x, &y);
    gtk_window_get_size(shown, &width, &height);
    EXPECT_GE(x, work.x);
    EXPECT_GE(y, work.y);
    EXPECT_LE(x + width, work.x + work.width) << width << " wide at " << x;
    EXPECT_LE(y + height, work.y + work.height) << height << " tall at " << y;

    gchar* text = nullptr;
    g_object_get(shown, "text", &text, nullptr);
    EXPECT_EQ(std::string(text ? text : ""), dialog.text);
    g_free(text);

    // Each button lies wholly inside the dialog, OK last.
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(shown), GTK_RESPONSE_OK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(ok))), c.buttons.ok_label);
    for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(shown), response);
      if (!button) continue;
      int bx = 0, by = 0;
      ASSERT_TRUE(gtk_widget_translate_coordinates(button, GTK_WIDGET(shown), 0, 0, &bx, &by));
      GtkAllocation box;
      gtk_widget_get_allocation(button, &box);
      EXPECT_TRUE(gtk_widget_is_drawable(button));
      EXPECT_GE(bx, 0);
      EXPECT_GE(by, 0);
      EXPECT_LE(bx + box.width, width);
      EXPECT_LE(by + box.height, height) << "button " << response;
    }
    if (GtkWidget* cancel =
            gtk_dialog_get_widget_for_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL)) {
      int ok_x = 0, cancel_x = 0, unused = 0;
      gtk_widget_translate_coordinates(ok, GTK_WIDGET(shown), 0, 0, &ok_x, &unused);
      gtk_widget_translate_coordinates(cancel, GTK_WIDGET(shown), 0, 0, &cancel_x, &unused);
      EXPECT_LT(cancel_x, ok_x);
    }

    gtk_button_clicked(GTK_BUTTON(ok));
    ASSERT_TRUE(pump_until([&] { return answer.load() >= 0; }));
    caller.join();
    EXPECT_EQ(answer.load(), 1);
  }
}

}  // namespace
}  // namespace plumora::gtk
