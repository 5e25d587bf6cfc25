// What the shell and the updater may rely on from either desktop: the same test bodies, run
// from a worker thread against the real GTK desktop and against the in-memory one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "platform/memory/memory_desktop.h"
#include "platform/window_placement.h"
#include "tests/unit/platform_gtk/gtk_test_support.h"

namespace plumora {
namespace {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual ApplicationHandle app() = 0;
  // The address a window reports for the app page "index.html".
  virtual std::string local_root() = 0;
  // Runs body on a thread of its own while the event loop runs, and returns when it ends.
  virtual void run_as_worker(std::function<void()> body) = 0;
  // Called from that thread: true once pred holds.
  virtual bool wait_until(std::function<bool()> pred) = 0;
  // Checked on the loop thread: the window's page has loaded, as far as the desktop knows.
  virtual bool page_settled(const std::string& label) = 0;
  // From now on, notes where the window is (physical pixels) when it is first shown; UNMOVED
  // when it had not been moved by then.
  virtual void note_first_show(const std::string& label) = 0;
  virtual std::optional<std::pair<int32_t, int32_t>> first_shown_at(const std::string& label) = 0;
  static constexpr std::pair<int32_t, int32_t> UNMOVED{INT32_MIN, INT32_MIN};
  // A tray host comes or goes, as a panel that starts or quits.
  virtual void set_tray_host(bool present) = 0;
  // Nothing listens at this origin ("http://127.0.0.1:<port>"): connections are refused.
  virtual void refuse_connections(const std::string& origin) = 0;
};

std::shared_ptr<gtk::test::MemoryAssets> local_pages() {
  auto assets = std::make_shared<gtk::test::MemoryAssets>();
  assets->files["/index.html"] = "<html><body>index</body></html>";
  assets->files["/update-progress.html"] = "<html><body>progress</body></html>";
  return assets;
}

// The paths a navigation hook was asked about, from whichever thread asks; it refuses "/denied".
struct HookLog {
  std::mutex mu;
  std::vector<std::string> seen;
  NavigationHook hook() {
    return [this](const ParsedUrl& u) {
      std::lock_guard lock(mu);
      seen.push_back(u.path);
      return u.path != "/denied";
    };
  }
  bool saw(const std::string& path) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), path) != seen.end();
  }
};

class GtkBackend final : public Backend {
 public:
  GtkBackend() : app_(gtk::test::make_test_app(local_pages())) {}
  ApplicationHandle app() override { return app_.app; }
  std::string local_root() override { return app_.windows().environment().origin->origin() + "/"; }

  void run_as_worker(std::function<void()> body) override {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      body();
      done = true;
    });
    // The test thread is the loop thread: it pumps, and checks what the worker waits for.
    gtk::test::pump_until([&] {
      std::lock_guard lock(mu_);
      if (pending_ && pending_()) {
        pending_ = nullptr;
        cv_.notify_all();
      }
      return done.load();
    });
    worker.join();
  }

  bool page_settled(const std::string& label) override {
    auto* w = app_.windows().web_window(label);
    return w && w->view && !webkit_web_view_is_loading(w->view);
  }

  bool wait_until(std::function<bool()> pred) override {
    std::unique_lock lock(mu_);
    pending_ = std::move(pred);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !pending_; });
  }

  // The X server reports a window's moves and its mapping in the order they happen: the last
  // move reported before the map is where the window first appeared. Emission hooks see the
  // events of windows not built yet, so a window shown while it is built is seen too.
  void note_first_show(const std::string& label) override {
    std::atomic<bool> connected{false};
    EXPECT_TRUE(post_to_event_loop(app_.app, [this, label, &connected] {
      watched_[label] = UNMOVED;
      if (hooks_.empty()) {
        for (const char* signal : {"configure-event", "map-event"}) {
          hooks_.emplace_back(g_signal_lookup(signal, GTK_TYPE_WIDGET),
                              g_signal_add_emission_hook(g_signal_lookup(signal, GTK_TYPE_WIDGET),
                                                         0, on_window_event, this, nullptr));
        }
      }
      connected = true;
    }));
    EXPECT_TRUE(wait_until([&] { return connected.load(); }));
  }
  std::optional<std::pair<int32_t, int32_t>> first_shown_at(const std::string& label) override {
    std::lock_guard lock(shown_mu_);
    auto it = shown_at_.find(label);
    if (it == shown_at_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static gboolean on_window_event(GSignalInvocationHint*, guint, const GValue* params,
                                  gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
    auto* event = static_cast<GdkEvent*>(g_value_get_boxed(&params[1]));
    for (auto& [label, last_move] : self->watched_) {
      auto* w = self->app_.windows().web_window(label);
      if (!w || GTK_WIDGET(w->window) != widget) continue;
      if (event->type == GDK_CONFIGURE) {
        last_move = std::make_pair(event->configure.x, event->configure.y);
      } else if (event->type == GDK_MAP) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
        auto at = last_move;
        if (at != UNMOVED) at = std::make_pair(at.first * scale, at.second * scale);
        std::lock_guard lock(self->shown_mu_);
        self->shown_at_.emplace(label, at);
      }
    }
    return TRUE;  // stays for later events
  }

 public:
  // The host is a watcher on the test's session bus, the update tests' fixture.
  void set_tray_host(bool present) override {
    if (present && !watcher_) {
      const std::string registrations = gtk::test::scratch_dir() + "/registered-items";
      const gchar* argv[] = {PLUMORA_SYSTEM_PYTHON,
                             PLUMORA_SOURCE_DIR "/tests/e2e_update/sni_watcher.py",
                             registrations.c_str(), nullptr};
      watcher_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_SILENCE, nullptr);
      EXPECT_NE(watcher_, nullptr);
    } else if (!present && watcher_) {
      g_subprocess_send_signal(watcher_, SIGTERM);
      g_subprocess_wait(watcher_, nullptr, nullptr);
      g_clear_object(&watcher_);
    }
  }

  // The port refuses by itself (refused_port).
  void refuse_connections(const std::string&) override {}

  ~GtkBackend() override {
    set_tray_host(false);
    for (auto [signal, hook] : hooks_) g_signal_remove_emission_hook(signal, hook);
  }

 private:
  GSubprocess* watcher_ = nullptr;
  gtk::test::TestApp app_;
  // Its own lock: wait_until's predicates run under mu_.
  std::mutex shown_mu_;
  std::map<std::string, std::pair<int32_t, int32_t>> shown_at_;
  // Loop thread only: the watched windows' last reported move, and the hooks that watch.
  std::map<std::string, std::pair<int32_t, int32_t>> watched_;
  std::vector<std::pair<guint, gulong>> hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<bool()> pending_;
};

class MemoryBackend final : public Backend {
 public:
  MemoryBackend() {
    auto built =
        desktop_.build_application(ApplicationBuilder{}, gtk::test::test_context(local_pages()));
    EXPECT_TRUE(built);
    if (built) app_ = *built;
  }
  ApplicationHandle app() override { return app_; }
  std::string local_root() override { return desktop_.script().local_origin + "/"; }
  bool page_settled(const std::string&) override { return true; }
  void run_as_worker(std::function<void()> body) override { std::thread(body).join(); }
  bool wait_until(std::function<bool()> pred) override {
    // Everything that follows from what happened so far runs by the time the loop settles.
    desktop_.settle();
    return pred();
  }
  void note_first_show(const std::string&) override {}
  // The recorded operations tell: the last move before the first show.
  std::optional<std::pair<int32_t, int32_t>> first_shown_at(const std::string& label) override {
    std::pair<int32_t, int32_t> at = UNMOVED;
    for (const auto& op : desktop_.operations()) {
      if (op.target != label) continue;
      if (op.kind == memory::OperationKind::Build && desktop_.window(label)->spec.visible)
        return desktop_.window(label)->built_at.value_or(at);
      if (op.kind == memory::OperationKind::Show) return at;
      if (op.kind == memory::OperationKind::Move) {
        const size_t comma = op.detail.find(',');
        at = {std::stoi(op.detail.substr(0, comma)), std::stoi(op.detail.substr(comma + 1))};
      }
    }
    return std::nullopt;
  }
  void set_tray_host(bool present) override { desktop_.script().tray_host = present; }
  void refuse_connections(const std::string& origin) override {
    desktop_.script().refusing_origins.insert(origin);
  }

 private:
  memory::MemoryDesktop desktop_;
  ApplicationHandle app_;
};

class DesktopContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "gtk") {
      backend = std::make_unique<GtkBackend>();
    } else {
      backend = std::make_unique<MemoryBackend>();
    }
  }
  std::unique_ptr<Backend> backend;
};

TEST_P(DesktopContract, PostRunsOnTheLoopThreadAndInlineWhenAlreadyThere) {
  ApplicationHandle app = backend->app();
  std::atomic<bool> ran{false};
  std::atomic<bool> nested_inline{false};
  std::atomic<bool> on_loop{false};
  backend->run_as_worker([&] {
    ASSERT_TRUE(post_to_event_loop(app, [&] {
      on_loop = app.parts().loop->on_loop_thread();
      bool inner = false;
      (void)post_to_event_loop(app, [&] { inner = true; });
      nested_inline = inner;
      ran = true;
    }));
    EXPECT_FALSE(app.parts().loop->on_loop_thread());
    EXPECT_TRUE(backend->wait_until([&] { return ran.load(); }));
  });
  EXPECT_TRUE(on_loop);
  EXPECT_TRUE(nested_inline);
}

TEST_P(DesktopContract, AppPagesAreAddressedFromTheLocalRoot) {
  ApplicationHandle app = backend->app();
  std::string splash, progress;
  backend->run_as_worker([&] {
    auto a = build_window(app, WindowSpec{.label = "splash", .page = AppPage{"index.html"}});
    auto b = build_window(
        app, WindowSpec{.label = "update-progress", .page = AppPage{"update-progress.html"}});
    ASSERT_TRUE(a && b);
    auto a_url = current_page_url(*a);
    auto b_url = current_page_url(*b);
    splash = a_url ? a_url->full_text() : a_url.error().text;
    progress = b_url ? b_url->full_text() : b_url.error().text;
  });
  EXPECT_EQ(splash, backend->local_root());
  EXPECT_EQ(progress, backend->local_root() + "update-progress.html");
}

TEST_P(DesktopContract, LabelsAreUniqueAndAClosedWindowIsGone) {
  ApplicationHandle app = backend->app();
  backend->run_as_worker([&] {
    auto first = build_window(app, WindowSpec{.label = "update-progress"});
    ASSERT_TRUE(first);
    auto again = build_window(app, WindowSpec{.label = "update-progress"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "a window labelled \"update-progress\" already exists");
    ASSERT_TRUE(find_window(app, "update-progress").has_value());
    EXPECT_TRUE(find_window(app, "update-progress")->same_window(*first));

    ASSERT_TRUE(close_window(*first));
    EXPECT_TRUE(backend->wait_until([&] { return !find_window(app, "update-progress"); }));
    auto shown = show_window(*first);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().text, "the window is closed");
    // The label is free for the next one.
    EXPECT_TRUE(build_window(app, WindowSpec{.label = "update-progress"}));
  });
}

TEST_P(DesktopContract, ProgramNavigationsPassTheNavigationHook) {
  gtk::test::LoopbackServer server;
  server.page("/a", "<html><body>a</body></html>");
  server.page("/b", "<html><body>b</body></html>");
  ApplicationHandle app = backend->app();
  HookLog log;
  auto path_shown = [&](const PageWindow& w) {
    auto u = current_page_url(w);
    return u ? u->path : std::string();
  };
  backend->run_as_worker([&] {
    WindowSpec spec{.label = "main", .page = *parse_url_text(server.origin() + "/a")};
    spec.on_navigation = [&, logged = log.hook()](const ParsedUrl& u) {
      EXPECT_TRUE(app.parts().loop->on_loop_thread());
      return logged(u);
    };
    auto window = build_window(app, spec);
    ASSERT_TRUE(window);
    ASSERT_TRUE(backend->wait_until([&] { return backend->page_settled("main"); }));

    ASSERT_TRUE(navigate_window(*window, *parse_url_text(server.origin() + "/denied")));
    EXPECT_TRUE(
        backend->wait_until([&] { return log.saw("/denied") && path_shown(*window) == "/a"; }));

    ASSERT_TRUE(navigate_window(*window, *parse_url_text(server.origin() + "/b")));
    EXPECT_TRUE(backend->wait_until([&] { return log.saw("/b") && path_shown(*window) == "/b"; }));
  });
}

TEST_P(DesktopContract, TheFirstPageAsksTheHookAndARefusedOneLeavesNoPage) {
  gtk::test::LoopbackServer server;
  server.page("/a", "<html><body>a</body></html>");
  server.page("/denied", "<html><body>denied</body></html>");
  ApplicationHandle app = backend->app();
  HookLog log;
  std::string first_shown;
  std::string later_shown;
  backend->run_as_worker([&] {
    WindowSpec spec{.label = "main", .page = *parse_url_text(server.origin() + "/denied")};
    spec.on_navigation = log.hook();
    auto window = build_window(app, spec);
    ASSERT_TRUE(window);  // the window is built all the same
    ASSERT_TRUE(
        backend->wait_until([&] { return log.saw("/denied") && backend->page_settled("main"); }));
    auto shown = current_page_url(*window);
    first_shown = shown ? shown->full_text() : shown.error().text;

    ASSERT_TRUE(navigate_window(*window, *parse_url_text(server.origin() + "/a")));
    ASSERT_TRUE(backend->wait_until([&] {
      auto u = current_page_url(*window);
      return log.saw("/a") && backend->page_settled("main") && u && u->path == "/a";
    }));
    later_shown = current_page_url(*window)->path;
  });
  EXPECT_EQ(first_shown, "the window shows no page yet");
  EXPECT_EQ(later_shown, "/a");
  EXPECT_EQ(log.seen, (std::vector<std::string>{"/denied", "/a"}));
}

// What the shell's load watchdog and the failure page rely on: a load that nothing answers at
// all (a refused connection) comes to an end at once. The page-load hook hears it finish, and
// the window names the address that failed, for a window of the program's own pages and for
// one that shows the service (its failure page stands under that address) alike.
TEST_P(DesktopContract, ARefusedLoadFinishesAtItsAddress) {
  gtk::test::LoopbackServer server;
  server.page("/a", "<html><body>a</body></html>");
  const std::string origin = "http://127.0.0.1:" + std::to_string(gtk::test::refused_port());
  const std::string refused = origin + "/new-web/userlogin";
  backend->refuse_connections(origin);
  ApplicationHandle app = backend->app();
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "a window that shows the service" : "a window of the program's own");
    const std::string label = service ? "main" : "other";
    std::mutex mu;
    std::vector<std::string> finished;  // what the window named at each finish
    auto finished_at = [&] {
      std::lock_guard lock(mu);
      return finished;
    };
    std::string shown;
    backend->run_as_worker([&] {
      WindowSpec spec{.label = label, .page = *parse_url_text(server.origin() + "/a")};
      if (service) spec.service_pages = [](const ParsedUrl&) { return true; };
      spec.on_page_load = [&](const PageWindow& w, PageLoadKind kind) {
        if (kind != PageLoadKind::Finished) return;
        auto u = current_page_url(w);
        std::lock_guard lock(mu);
        finished.push_back(u ? u->full_text() : u.error().text);
      };
      auto window = build_window(app, spec);
      ASSERT_TRUE(window);
      ASSERT_TRUE(backend->wait_until([&] { return backend->page_settled(label); }));
      ASSERT_TRUE(navigate_window(*window, *parse_url_text(refused)));
      ASSERT_TRUE(backend->wait_until([&] {
        auto seen = finished_at();
        return std::find(seen.begin(), seen.end(), refused) != seen.end() &&
               backend->page_settled(label);
      })) << ::testing::PrintToString(finished_at());
      auto u = current_page_url(*window);
      shown = u ? u->full_text() : u.error().text;
      ASSERT_TRUE(close_window(*window));
    });
    EXPECT_EQ(shown, refused);
    // From its finish on, every finish is there (a retry of the failure page's too). Before it,
    // the first page's, where the desktop reports it.
    auto seen = finished_at();
    seen.erase(seen.begin(), std::find(seen.begin(), seen.end(), refused));
    EXPECT_EQ(seen, std::vector<std::string>(seen.size(), refused));
  }
}

// What the splash relies on: moved while hidden, it appears at its place at once.
TEST_P(DesktopContract, AWindowMovedWhileHiddenIsFirstShownThere) {
  ApplicationHandle app = backend->app();
  std::optional<std::pair<int32_t, int32_t>> expected;
  std::optional<std::pair<int32_t, int32_t>> shown_at;
  backend->run_as_worker([&] {
    auto window = build_window(app, WindowSpec{.label = "splash",
                                               .page = AppPage{"index.html"},
                                               .inner_size = {500, 384},
                                               .visible = false,
                                               .resizable = false,
                                               .decorations = false});
    ASSERT_TRUE(window);
    backend->note_first_show("splash");
    auto monitor = monitor_of_window(*window);
    ASSERT_TRUE(monitor && monitor->has_value());
    const WindowPosition centre = centred_position(**monitor, 500, 384);
    ASSERT_NE(std::make_pair(centre.x, centre.y), std::make_pair(0, 0));
    expected = std::make_pair(centre.x, centre.y);
    center_on_monitor(*window, 500, 384);
    ASSERT_TRUE(show_window(*window));
    ASSERT_TRUE(focus_window(*window));
    EXPECT_TRUE(backend->wait_until([&] { return backend->first_shown_at("splash").has_value(); }));
    shown_at = backend->first_shown_at("splash");
  });
  EXPECT_EQ(shown_at, expected);
}

// A window built centred and visible appears at the centre of its monitor, never first elsewhere.
TEST_P(DesktopContract, AWindowBuiltCentredIsFirstShownAtTheCentre) {
  ApplicationHandle app = backend->app();
  std::optional<std::pair<int32_t, int32_t>> expected;
  std::optional<std::pair<int32_t, int32_t>> shown_at;
  backend->run_as_worker([&] {
    // Seen from the first map on: a hidden twin gives the monitor the window will be on.
    auto probe = build_window(app, WindowSpec{.label = "probe",
                                              .page = AppPage{"index.html"},
                                              .inner_size = {500, 384},
                                              .visible = false});
    ASSERT_TRUE(probe);
    auto monitor = monitor_of_window(*probe);
    ASSERT_TRUE(monitor && monitor->has_value());
    const WindowPosition centre = centred_position(**monitor, 500, 384);
    expected = std::make_pair(centre.x, centre.y);
    backend->note_first_show("splash");
    auto window = build_window(app, WindowSpec{.label = "splash",
                                               .page = AppPage{"index.html"},
                                               .inner_size = {500, 384},
                                               .resizable = false,
                                               .decorations = false,
                                               .centred = true});
    ASSERT_TRUE(window);
    EXPECT_TRUE(backend->wait_until([&] { return backend->first_shown_at("splash").has_value(); }));
    shown_at = backend->first_shown_at("splash");
  });
  EXPECT_EQ(shown_at, expected);
}

TEST_P(DesktopContract, ATrayHostIsThereWhileItKnowsTheIcon) {
  ApplicationHandle app = backend->app();
  TrayComponent& tray = tray_component(app);
  backend->set_tray_host(true);
  // No icon yet: nobody shows one.
  EXPECT_FALSE(tray.host_present());
  backend->set_tray_host(false);

  auto item = tray.make_item("tray-show", "显示主窗口", true, std::nullopt);
  ASSERT_TRUE(item);
  auto menu = tray.make_menu({*item});
  ASSERT_TRUE(menu);
  TraySpec spec;
  spec.id = "main-tray";
  spec.tooltip = "PlumoraOrvane";
  spec.menu = *menu;
  ASSERT_TRUE(tray.build_tray(std::move(spec)));
  std::vector<std::string> seen;
  backend->run_as_worker([&] {
    auto note = [&](bool expected) {
      bool met = backend->wait_until([&] { return tray.host_present() == expected; });
      seen.push_back(std::string(expected ? "host" : "none") + (met ? "" : " (not met)"));
    };
    note(false);
    // A panel started after the program, then quitting, then starting again.
    backend->set_tray_host(true);
    note(true);
    backend->set_tray_host(false);
    note(false);
    backend->set_tray_host(true);
    note(true);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "host", "none", "host"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, DesktopContract, ::testing::Values("gtk", "memory"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace plumora
