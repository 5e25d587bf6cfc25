/*
 * Tests a GTK window state store that records where each tracked window is, its size, whether it
 * is shown and whether it is decorated, in one JSON file under the home directory. One store
 * tracks windows and saves, and then a fresh store restores them, which is how the tests model two
 * runs of the program. restore returns whether the window should be shown now, and it applies the
 * saved size, place and decoration to the window. The fixture wipes the state directory before
 * each test and destroys every window it made afterwards.
 */
#include <functional>

#include "platform/gtk/components_gtk.h"
#include "tests/components/test_support.h"

namespace plumora::testing {
namespace {

const std::string IDENTIFIER = "com.plumora.desktop";

std::filesystem::path state_file() {
  // For example, home()/.config/com.plumora.desktop/.window-state.json; SetUp deletes the parent
  // directory, so each test starts with nothing saved.
  return home() / ".config" / IDENTIFIER / ".window-state.json";
}

// Windows in the label list are left out of the saved file, as RoundTripsAcrossTwoRuns checks for
// "splash"; flags choose which saved fields restore uses.
std::shared_ptr<gtk::WindowStateStore> store(uint32_t flags = window_state_flags::ALL) {
  return gtk::make_window_state_store(IDENTIFIER, flags, {"update-progress", "splash"});
}

class WindowState : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtk_init_check fails without a display, and ASSERT ends the test there.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    std::filesystem::remove_all(state_file().parent_path());
  }
  void TearDown() override {
    // Tests that destroy a window themselves must clear this vector first, or it would be
    // destroyed twice.
    for (GtkWidget* w : windows) gtk_widget_destroy(w);
  }
  GtkWindow* new_window() {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    windows.push_back(w);
    return GTK_WINDOW(w);
  }
  // Shows a window at a place and size and waits until the window system has confirmed both.
  GtkWindow* placed_window(int x, int y, int width, int height) {
    GtkWindow* w = new_window();
    gtk_window_move(w, x, y);
    gtk_window_resize(w, width, height);
    gtk_widget_show(GTK_WIDGET(w));
    // EXPECT rather than ASSERT, so a window that never settles still lets the test go on and
    // report its later checks.
    EXPECT_TRUE(pump_until([&] {
      int px, py, pw, ph;
      gtk_window_get_position(w, &px, &py);
      gtk_window_get_size(w, &pw, &ph);
      return px == x && py == y && pw == width && ph == height;
    }));
    return w;
  }
  std::vector<GtkWidget*> windows;
};

TEST_F(WindowState, NothingSavedMeansShowNow) {
  auto s = store();
  // With no file, every label shows, including "splash", which is never saved.
  EXPECT_TRUE(s->restore("main", new_window()));
  EXPECT_TRUE(s->restore("splash", new_window()));
}

TEST_F(WindowState, RoundTripsAcrossTwoRuns) {
  {
    auto first_run = store();
    GtkWindow* main = placed_window(130, 90, 640, 480);
    first_run->track("main", main);
    // Changed after track but before save: the second run expects an undecorated window, so save
    // records the window as it is at save time, not when tracking began.
    gtk_window_set_decorated(main, FALSE);
    GtkWindow* splash = placed_window(10, 10, 500, 384);
    first_run->track("splash", splash);
    first_run->save();
  }
  auto saved = nlohmann::json::parse(read_text(state_file()));
  EXPECT_FALSE(saved.contains("splash"));
  EXPECT_EQ(saved["main"]["width"], 640);
  EXPECT_EQ(saved["main"]["visible"], true);

  auto second_run = store();
  GtkWindow* main = new_window();
  // The 800 x 600 default must lose to the saved 640 x 480.
  gtk_window_set_default_size(main, 800, 600);
  EXPECT_TRUE(second_run->restore("main", main));
  EXPECT_FALSE(gtk_window_get_decorated(main));
  gtk_widget_show(GTK_WIDGET(main));
  EXPECT_TRUE(pump_until([&] {
    int x, y, w, h;
    gtk_window_get_position(main, &x, &y);
    gtk_window_get_size(main, &w, &h);
    return x == 130 && y == 90 && w == 640 && h == 480;
  }));
}

TEST_F(WindowState, HiddenAtExitStaysHiddenNextTime) {
  {
    auto first_run = store();
    GtkWindow* main = placed_window(50, 60, 400, 300);
    first_run->track("main", main);
    gtk_widget_hide(GTK_WIDGET(main));
    first_run->save();
  }
  // false tells the caller to keep the window hidden, because it was hidden when saved.
  EXPECT_FALSE(store()->restore("main", new_window()));
  // Without the visible flag the saved visibility does not count.
  EXPECT_TRUE(store(window_state_flags::SIZE)->restore("main", new_window()));
}

TEST_F(WindowState, DestroyedWindowIsSavedAsItWasLast) {
  auto run = store();
  GtkWindow* main = placed_window(70, 80, 320, 240);
  run->track("main", main);
  gtk_widget_destroy(GTK_WIDGET(main));
  // The window is already destroyed, so TearDown must not destroy it again; save still writes the
  // last place and size it knew (70, 240).
  windows.clear();
  run->save();
  auto saved = nlohmann::json::parse(read_text(state_file()));
  EXPECT_EQ(saved["main"]["x"], 70);
  EXPECT_EQ(saved["main"]["height"], 240);
}

TEST_F(WindowState, BadFilesMeanDefaultsAndOtherEntriesSurvive) {
  struct Case {
    std::string text;
    bool shows;
  };
  // Only a well-formed entry with a nonzero size and visible false hides the window; anything
  // unreadable, mistyped or zero-sized falls back to showing it.
  std::vector<Case> cases = {
      {"", true},
      {"{not json", true},
      {"[1,2,3]", true},
      {"{\"main\": 5}", true},
      {"{\"main\": {\"width\": \"wide\", \"visible\": \"no\", \"x\": 1e99}}", true},
      {"{\"main\": {\"width\": 0, \"height\": 0, \"visible\": false}}", true},  // the default state
      {"{\"main\": {\"width\": 300, \"height\": 200, \"visible\": false}}", false},
      {std::string("\xff\xfe\x00garbage", 10), true},
  };
  for (const auto& c : cases) {
    write_text(state_file(), c.text);
    // A new store for each case, so each one reads the file just written.
    auto s = store();
    GtkWindow* w = new_window();
    EXPECT_EQ(s->restore("main", w), c.shows) << c.text;
  }
  // Saving over a file keeps the windows this run did not track.
  write_text(state_file(), "{\"other\": {\"width\": 10, \"height\": 20, \"visible\": true}}");
  auto s = store();
  s->track("main", placed_window(5, 5, 200, 100));
  s->save();
  auto saved = nlohmann::json::parse(read_text(state_file()));
  EXPECT_EQ(saved["other"]["height"], 20);
  EXPECT_EQ(saved["main"]["width"], 200);
}

TEST_F(WindowState, OnlyARegularFileOfASaneSizeIsRead) {
  // Each of these would keep "main" hidden if it were read.
  const std::string hidden = "{\"main\": {\"width\": 300, \"height\": 200, \"visible\": false}}";
  // Outside the state directory, so the symlink case reads through the link to a real file.
  auto elsewhere = home() / "kept-state.json";
  write_text(elsewhere, hidden);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool shows;
  };
  // Only the two regular-file cases are read, so only they hide "main". The FIFO, the /dev/zero
  // link, the directory and the oversized file (1 << 20 spaces plus the JSON, just over 1 MiB) are
  // all ignored.
  const Case cases[] = {
      {"regular file", [&](const auto& p) { write_text(p, hidden); }, false},
      {"link to a regular file",
       [&](const auto& p) { std::filesystem::create_symlink(elsewhere, p); }, false},
      {"FIFO", [](const auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, true},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       true},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }, true},
      {"over 1 MiB", [&](const auto& p) { write_text(p, hidden + std::string(1 << 20, ' ')); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A previous case may have left a directory or FIFO here, so the path is removed whole and its
    // parent is made again.
    std::filesystem::remove_all(state_file());
    std::filesystem::create_directories(state_file().parent_path());
    c.make(state_file());
    EXPECT_EQ(store()->restore("main", new_window()), c.shows);
  }
}

// On the 1920 x 1080 screen of the tests: a saved place is kept only when the top edge is on the
// monitor and at least 100 x 40 pixels of the window show there; otherwise the window keeps its
// saved size and comes up in the middle of the screen.
TEST_F(WindowState, OnlyPlacesWithinReachAreRestored) {
  struct Case {
    int x, y, width, height;
    bool kept;
  };
  // For example, x 1820 + 100 = 1920 and y 1040 + 40 = 1080 leave exactly 100 x 40 on screen;
  // -1180 + 1280 = 100 leaves 100 wide at the left edge.
  const Case cases[] = {
      {130, 90, 1280, 800, true},        {1820, 1040, 1280, 800, true},  // exactly 100 x 40 show
      {-1180, 100, 1280, 800, true},  // 100 wide at the left edge
      {0, 0, 1920, 1080, true},          {1915, 1075, 1280, 800, false},  // 5 x 5 show
      {1821, 1040, 1280, 800, false},                                     // 99 wide
      {1820, 1041, 1280, 800, false},                                     // 39 high
      {-1275, 100, 1280, 800, false},                                     // 5 wide at the left edge
      {100, -795, 1280, 800, false},  // the title bar above the screen
      {100, -1, 300, 200, false},        {50000, 50000, 300, 200, false},
      {2147483000, 10, 300, 200, false}, {-2147483000, -2147483000, 300, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.width) +
                 "x" + std::to_string(c.height));
    write_text(state_file(), "{\"main\": {\"x\": " + std::to_string(c.x) + ", \"y\": " +
                                 std::to_string(c.y) + ", \"width\": " + std::to_string(c.width) +
                                 ", \"height\": " + std::to_string(c.height) +
                                 ", \"visible\": true, \"decorated\": true}}");
    GtkWindow* w = new_window();
    // Moved somewhere else first, so a position found later must come from restore.
    gtk_window_move(w, 40, 30);
    EXPECT_TRUE(store()->restore("main", w));
    gtk_widget_show(GTK_WIDGET(w));
    // For a place that is not kept, 1280 x 800 centres at ((1920 - 1280) / 2, (1080 - 800) / 2) =
    // (320, 140).
    const int want_x = c.kept ? c.x : (1920 - c.width) / 2;
    const int want_y = c.kept ? c.y : (1080 - c.height) / 2;
    EXPECT_TRUE(pump_until([&] {
      int x, y, width, height;
      gtk_window_get_position(w, &x, &y);
      gtk_window_get_size(w, &width, &height);
      return x == want_x && y == want_y && width == c.width && height == c.height;
    }));
    // Hidden before the next case, whose window starts from its own saved state.
    gtk_widget_hide(GTK_WIDGET(w));
  }
}

// A saved size larger than the screen is kept, its top left corner on the screen.
TEST_F(WindowState, AWindowLargerThanTheScreenIsPlacedAtItsCorner) {
  // At 2400 x 1300 the window is wider and taller than 1920 x 1080, and y -900 puts its top edge
  // off the screen; the expected place is (0, 0).
  write_text(state_file(),
             "{\"main\": {\"x\": 100, \"y\": -900, \"width\": 2400, \"height\": 1300,"
             " \"visible\": true, \"decorated\": true}}");
  GtkWindow* w = new_window();
  EXPECT_TRUE(store()->restore("main", w));
  gtk_widget_show(GTK_WIDGET(w));
  EXPECT_TRUE(pump_until([&] {
    int x, y;
    gtk_window_get_position(w, &x, &y);
    return x == 0 && y == 0;
  }));
}

}  // namespace
}  // namespace plumora::testing
