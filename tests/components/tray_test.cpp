/*
 * Drives the GTK tray component against status-notifier watchers written in Python, each on a
 * D-Bus session bus of its own started from dbus-daemon. A watcher prints what it sees as lines on
 * its standard output, often JSON. LineReader reads those lines asynchronously, so the default
 * main loop keeps serving the tray's D-Bus calls in the meantime. The tests check the exported
 * menu and icon, how clicks and menu activation reach the handlers, host presence as a watcher and
 * its panel come and go, and that a missing bus does no harm.
 */
#include <nlohmann/json.hpp>

#include "platform/gtk/components_gtk.h"
#include "platform/gtk/theme_icon.h"
#include "tests/components/test_support.h"

namespace plumora::testing {
namespace {

// WATCHER_SCRIPT is given a menu label and prints a report of the item; HOST_WATCHER_SCRIPT is
// driven by command lines on its standard input.
const std::string WATCHER_SCRIPT = PLUMORA_SOURCE_DIR "/tests/components/sni_watcher.py";
const std::string HOST_WATCHER_SCRIPT = PLUMORA_SOURCE_DIR "/tests/components/sni_host_watcher.py";

// A session bus of the test's own, so that its watcher meets no other test's.
class PrivateBus {
 public:
  // dbus-daemon prints its address as the first line of its standard output. Setting the variable
  // makes every later session-bus connection in this process use it. If nothing is printed, the
  // address stays empty and ok() is false.
  PrivateBus() : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
    address_ = daemon_.line().value_or("");
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  bool ok() const { return !address_.empty(); }

 private:
  // Declared before address_, so the daemon is running before the constructor body reads its
  // address; its destructor kills the daemon when the bus goes.
  Running daemon_;
  std::string address_;
};

// Reads the watcher's lines while the loop goes on answering its calls.
class LineReader {
 public:
  explicit LineReader(GInputStream* stream) : lines_(g_data_input_stream_new(stream)) {}
  ~LineReader() { g_object_unref(lines_); }
  // Starts an asynchronous line read, then runs the main loop until its callback fires. This keeps
  // D-Bus calls between tray and watcher answered meanwhile, which a blocking read would stall.
  // Returns nothing at end of stream or on a read error.
  std::optional<std::string> next() {
    std::optional<std::string> line;
    bool done = false;
    struct Wait {
      std::optional<std::string>* line;
      bool* done;
    } wait{&line, &done};
    g_data_input_stream_read_line_async(
        lines_, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          gchar* text = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source),
                                                                  result, nullptr, nullptr);
          // A null text means end of stream or an error and leaves line empty; done is set either
          // way so pump_until can stop.
          if (text) *w->line = text;
          g_free(text);
          *w->done = true;
        },
        &wait);
    pump_until([&] { return done; });
    return line;
  }

 private:
  GDataInputStream* lines_;
};

// A 2 × 1 RGBA image of eight bytes, which the report shows as width 2, height 1 and a byte length
// of 8.
RgbaImage two_pixel_icon() {
  // Opaque red, then half-transparent blue.
  return RgbaImage{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
}

TEST(Tray, RegistersWithALateWatcherAndReachesTheHandlers) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  std::vector<std::string> events;
  // The dispatcher runs each task at once on the calling thread, so handlers fire inside the
  // main-loop iteration that delivered the event.
  auto tray = gtk::make_tray_component({}, [](std::function<void()> task) { task(); });
  auto show = tray->make_item("tray-show", "显示主窗口", true, std::nullopt);
  auto separator = tray->make_separator();
  auto autostart =
      tray->make_check_item("tray-autostart", "开机自动启动", true, false, std::nullopt);
  // A disabled item with an underscore in its label; the exported label comes out doubled as a__b.
  auto underscore = tray->make_item("tray-odd", "a_b", false, std::nullopt);
  ASSERT_TRUE(show.ok() && separator.ok() && autostart.ok() && underscore.ok());
  auto check = autostart->check;
  ASSERT_NE(check, nullptr);
  auto menu = tray->make_menu({*show, *separator, *autostart, *underscore});
  ASSERT_TRUE(menu.ok());

  TraySpec settings;
  settings.id = "main-tray";
  settings.icon = two_pixel_icon();
  settings.tooltip = "PlumoraOrvane";
  settings.menu = *menu;
  settings.menu_on_left_click = false;
  settings.on_icon_event = [&](const TrayIconEvent& e) {
    // The enum value indexes this array, so the code relies on left, right and middle being 0, 1
    // and 2.
    const char* button[] = {"left", "right", "middle"};
    events.push_back(std::string("icon ") + button[static_cast<int>(e.button)] +
                     (e.state == TrayIconEvent::ButtonState::Up ? " up" : " down") +
                     (e.kind == TrayIconEvent::Kind::Click ? " click" : " other"));
  };
  settings.on_menu_event = [&](const MenuEvent& e) {
    events.push_back("menu " + e.id);
    if (e.id == "tray-autostart") {
      // Checking the item from inside the handler makes the tray export a property change, which
      // the watcher prints as the updated line read below.
      EXPECT_TRUE(check->set_checked(true));
    }
  };
  // No watcher on the bus yet: building still succeeds.
  auto handle = tray->build_tray(std::move(settings));
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ((*handle)->id(), "main-tray");

  GError* error = nullptr;
  const gchar* argv[] = {PLUMORA_SYSTEM_PYTHON, WATCHER_SCRIPT.c_str(), "开机自动启动", nullptr};
  // The watcher starts only after build_tray, so the tray must notice a watcher that appears later
  // and register with it then; the label argument picks the menu entry.
  GSubprocess* watcher = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  ASSERT_NE(watcher, nullptr) << error->message;
  LineReader lines(g_subprocess_get_stdout_pipe(watcher));
  EXPECT_EQ(lines.next(), "watching");

  auto report_line = lines.next();
  ASSERT_TRUE(report_line.has_value());
  // One JSON object that describes the registered item and its exported menu.
  auto report = nlohmann::json::parse(*report_line);
  EXPECT_EQ(report["id"], "main-tray");
  EXPECT_EQ(report["category"], "ApplicationStatus");
  EXPECT_EQ(report["status"], "Active");
  EXPECT_EQ(report["tooltip"], "PlumoraOrvane");
  EXPECT_EQ(report["item_is_menu"], false);
  EXPECT_EQ(report["menu_path"], "/MenuBar");
  // ARGB in network order: red is 255,255,0,0; the first four bytes show it.
  EXPECT_EQ(report["pixmaps"], nlohmann::json::parse("[[2, 1, [255, 255, 0, 0], 8]]"));
  EXPECT_EQ(report["icon_name"], "");

  auto entries = report["entries"];
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["label"], "显示主窗口");
  EXPECT_EQ(entries[1]["type"], "separator");
  EXPECT_EQ(entries[2]["label"], "开机自动启动");
  EXPECT_EQ(entries[2]["toggle-type"], "checkmark");
  // value() with a default of 0 counts a missing toggle-state as unchecked.
  EXPECT_EQ(entries[2].value("toggle-state", 0), 0);
  EXPECT_EQ(entries[3]["label"], "a__b");
  EXPECT_EQ(entries[3]["enabled"], false);

  auto update = lines.next();
  ASSERT_TRUE(update.has_value());
  auto changed = nlohmann::json::parse(*update)["updated"];
  ASSERT_EQ(changed.size(), 1u);
  // Only the autostart entry changed, matched by the id the exported menu gave it in the report.
  EXPECT_EQ(changed[0][0], entries[2]["id"]);
  EXPECT_EQ(changed[0][1]["toggle-state"], 1);
  EXPECT_TRUE(check->is_checked());

  // The watcher's actions arrive as a left and a right button release, then the autostart
  // activation, in that order.
  EXPECT_EQ(events, (std::vector<std::string>{"icon left up click", "icon right up click",
                                              "menu tray-autostart"}));
  // Waits for the watcher to end by itself after its last line.
  g_subprocess_wait(watcher, nullptr, nullptr);
  g_object_unref(watcher);
}

// The build's image of the program's icon at one size, as the context carries it.
RgbaImage built_icon(int size) {
  // Finds the build's PNG of the requested size and decodes it with GdkPixbuf.
  for (const auto& image : gtk::theme_icon_images()) {
    if (image.size != size) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    RgbaImage out{uint32_t(size), uint32_t(size), {}};
    const guint8* rows = gdk_pixbuf_read_pixels(pixbuf);
    // Copies size * 4 bytes from each row and skips any padding the rowstride adds, so the pixels
    // come out packed; this assumes four channels.
    for (int y = 0; y < size; ++y) {
      const guint8* row = rows + size_t(y) * gdk_pixbuf_get_rowstride(pixbuf);
      out.pixels.insert(out.pixels.end(), row, row + size_t(size) * 4);
    }
    g_object_unref(loader);
    return out;
  }
  // No image of that size: the test fails and an empty image is returned.
  ADD_FAILURE() << "no built image of " << size << " pixels";
  return {};
}

// The program's own icon comes at every size the build has, so that a panel at any scale picks
// a sharp one, and by its name in the icon theme once that is installed.
TEST(Tray, TheProgramsIconComesAtEverySizeAndByItsThemeName) {
  const std::string identifier = "com.plumora.test.tray-icon";
  ApplicationContext context;
  context.config.identifier = identifier;
  // Only the 32-pixel image is handed over; the pixmaps must still list every size the build has.
  context.default_window_icon = built_icon(32);
  // One bus for both: the process ends when its session bus goes away.
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  // The first pass runs without a theme icon, the second after installing one, both on the same
  // bus.
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "theme icon installed" : "no theme icon");
    if (installed) {
      // home()/.local/share is where XDG_DATA_HOME points inside the private home, so the tray
      // looks up the name there.
      ASSERT_TRUE(
          gtk::install_theme_icon(home() / ".local/share", identifier, gtk::theme_icon_images()));
    }
    auto tray = gtk::make_tray_component(context, [](std::function<void()> task) { task(); });
    auto item = tray->make_item("tray-show", "显示主窗口", true, std::nullopt);
    ASSERT_TRUE(item.ok());
    TraySpec settings;
    settings.id = "main-tray";
    settings.icon = context.default_window_icon;
    settings.menu = Menu{{*item}};
    ASSERT_TRUE(tray->build_tray(std::move(settings)));

    GError* error = nullptr;
    const gchar* argv[] = {PLUMORA_SYSTEM_PYTHON, WATCHER_SCRIPT.c_str(), "显示主窗口", nullptr};
    GSubprocess* watcher = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    ASSERT_NE(watcher, nullptr) << error->message;
    LineReader lines(g_subprocess_get_stdout_pipe(watcher));
    EXPECT_EQ(lines.next(), "watching");
    auto report_line = lines.next();
    // The watcher is killed once its report is in, before the next pass starts a new one.
    g_subprocess_force_exit(watcher);
    g_subprocess_wait(watcher, nullptr, nullptr);
    g_object_unref(watcher);
    ASSERT_TRUE(report_line.has_value());
    auto report = nlohmann::json::parse(*report_line);
    std::vector<std::pair<int, int>> sizes;
    for (const auto& pixmap : report["pixmaps"]) {
      sizes.emplace_back(pixmap[0], pixmap[1]);
      // Each pixmap's byte length is four per pixel, e.g. 4 * 16 * 16 = 1024 for the smallest.
      EXPECT_EQ(pixmap[3], 4 * int(pixmap[0]) * int(pixmap[1]));
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{
                         {16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {256, 256}}));
    EXPECT_EQ(report["icon_name"], installed ? identifier : "");
  }
}

TEST(Tray, AHostIsThereWhileTheWatcherHasOne) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  auto tray = gtk::make_tray_component({}, [](std::function<void()> task) { task(); });
  auto item = tray->make_item("tray-show", "显示主窗口", true, std::nullopt);
  ASSERT_TRUE(item.ok());
  TraySpec settings;
  settings.id = "main-tray";
  settings.menu = Menu{{*item}};
  ASSERT_TRUE(tray->build_tray(std::move(settings)));
  // No watcher is on the bus yet, so there is no host.
  EXPECT_FALSE(tray->host_present());

  GError* error = nullptr;
  const gchar* argv[] = {PLUMORA_SYSTEM_PYTHON, HOST_WATCHER_SCRIPT.c_str(), "host", nullptr};
  // Standard input stays open so the test can tell the watcher to drop its host and to bring it
  // back.
  GSubprocess* watcher = g_subprocess_newv(
      argv,
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
      &error);
  ASSERT_NE(watcher, nullptr) << error->message;
  LineReader lines(g_subprocess_get_stdout_pipe(watcher));
  EXPECT_EQ(lines.next(), "watching");
  auto registered = lines.next();
  ASSERT_TRUE(registered.has_value());
  // The second line confirms the tray registered an item whose bus name starts with the
  // StatusNotifierItem prefix.
  EXPECT_TRUE(registered->starts_with("registered org.kde.StatusNotifierItem-")) << *registered;
  EXPECT_TRUE(pump_until([&] { return tray->host_present(); }));

  // The panel goes (the watcher stays), and comes back.
  GOutputStream* input = g_subprocess_get_stdin_pipe(watcher);
  // Each command is one line, and the watcher answers ok before the tray is polled. A failed
  // ASSERT here only leaves the lambda.
  auto say = [&](const std::string& line) {
    std::string text = line + "\n";
    ASSERT_TRUE(
        g_output_stream_write_all(input, text.data(), text.size(), nullptr, nullptr, nullptr));
    EXPECT_EQ(lines.next(), "ok");
  };
  say("no-host");
  EXPECT_TRUE(pump_until([&] { return !tray->host_present(); }));
  say("host");
  EXPECT_TRUE(pump_until([&] { return tray->host_present(); }));

  // The watcher itself goes: nobody holds the item.
  g_output_stream_close(input, nullptr, nullptr);
  // Closing standard input ends the watcher; with it gone from the bus, host_present must turn
  // false.
  g_subprocess_wait(watcher, nullptr, nullptr);
  g_object_unref(watcher);
  EXPECT_TRUE(pump_until([&] { return !tray->host_present(); }));
}

TEST(Tray, NoSessionBusIsNoFailure) {
  // Points the session bus at a socket path under the private root where nothing listens.
  setenv("DBUS_SESSION_BUS_ADDRESS",
         ("unix:path=" + (PrivateHome::root() / "no-bus").string()).c_str(), 1);
  auto tray = gtk::make_tray_component({}, [](std::function<void()> task) { task(); });
  auto item = tray->make_check_item("c", "C", true, true, std::nullopt);
  ASSERT_TRUE(item.ok());
  TraySpec settings;
  settings.id = "main-tray";
  settings.menu = Menu{{*item}};
  auto handle = tray->build_tray(std::move(settings));
  ASSERT_TRUE(handle.ok());
  // Nothing can show the icon without a bus.
  EXPECT_FALSE(tray->host_present());
  // The check item still toggles locally with no bus to export it.
  EXPECT_TRUE(item->check->set_checked(false));
  EXPECT_FALSE(item->check->is_checked());
}

}  // namespace
}  // namespace plumora::testing
