// Window size, place and look kept from one run to the next in ".window-state.json" of the
// application's configuration folder. The file is only ever replaced whole; one that cannot be
// read, or is no regular file of a sane size, counts as empty.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "platform/gtk/components_gtk.h"
#include "platform/gtk/xdg.h"

namespace plumora::gtk {

namespace {
constexpr const char* STATE_FILE_NAME = ".window-state.json";
// Far above what any number of windows writes.
constexpr size_t STATE_FILE_LIMIT = 1 << 20;

// The bytes of a regular file of at most STATE_FILE_LIMIT bytes, or nothing. Opened without
// blocking, so that a FIFO or a device in its place cannot hold up start-up.
std::optional<std::string> read_state_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uintmax_t>(st.st_size) <= STATE_FILE_LIMIT) {
    // The size may change while reading: the limit counts what arrives.
    std::string bytes;
    char buffer[16384];
    while (bytes.size() <= STATE_FILE_LIMIT) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        text = std::move(bytes);
        break;
      } else if (errno != EINTR) {
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

struct SavedState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = false;
  bool fullscreen = false;
  bool operator==(const SavedState&) const = default;
};

nlohmann::json to_json(const SavedState& s) {
  return {{"width", s.width},
          {"height", s.height},
          {"x", s.x},
          {"y", s.y},
          {"maximized", s.maximized},
          {"visible", s.visible},
          {"decorated", s.decorated},
          {"fullscreen", s.fullscreen}};
}

// Fields of the wrong type or out of range keep their defaults.
SavedState from_json(const nlohmann::json& j) {
  SavedState s;
  auto number = [&](const char* key, int& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return;
    auto v = it->get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) out = static_cast<int>(v);
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  number("width", s.width);
  number("height", s.height);
  number("x", s.x);
  number("y", s.y);
  flag("maximized", s.maximized);
  flag("visible", s.visible);
  flag("decorated", s.decorated);
  flag("fullscreen", s.fullscreen);
  return s;
}

// One tracked window. Shared between the store and the window's signal handlers, so that either
// may go first.
struct Tracked {
  GtkWindow* window = nullptr;
  SavedState last;
  bool seen_geometry = false;
};

void release_tracked(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<Tracked>*>(data);
}

Tracked& tracked_of(gpointer data) {
  return **static_cast<std::shared_ptr<Tracked>*>(data);
}

bool is_fullscreen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
}

// The normal (not maximized, not full-screen) geometry of a shown window, as the user left it.
void record_geometry(Tracked& tracked) {
  GtkWindow* window = tracked.window;
  if (!window || !gtk_widget_get_visible(GTK_WIDGET(window)) || gtk_window_is_maximized(window) ||
      is_fullscreen(window))
    return;
  gtk_window_get_size(window, &tracked.last.width, &tracked.last.height);
  gtk_window_get_position(window, &tracked.last.x, &tracked.last.y);
  tracked.seen_geometry = true;
}

// Everything of a live window; a hidden one keeps the geometry it had when last shown.
void snapshot(Tracked& tracked) {
  GtkWindow* window = tracked.window;
  if (!window) return;
  record_geometry(tracked);
  if (!tracked.seen_geometry) {
    gtk_window_get_size(window, &tracked.last.width, &tracked.last.height);
    gtk_window_get_position(window, &tracked.last.x, &tracked.last.y);
  }
  tracked.last.maximized = gtk_window_is_maximized(window);
  tracked.last.fullscreen = is_fullscreen(window);
  tracked.last.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  tracked.last.decorated = gtk_window_get_decorated(window);
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  record_geometry(tracked_of(data));
  return FALSE;
}

// Runs before the window goes off screen, while its place can still be read.
void on_hide(GtkWidget*, gpointer data) {
  record_geometry(tracked_of(data));
}

void on_destroy(GtkWidget* widget, gpointer data) {
  Tracked& tracked = tracked_of(data);
  tracked.last.visible = gtk_widget_get_visible(widget);
  tracked.window = nullptr;
}

// How much of a window must show on one monitor for its saved place to be of use: enough of
// the title bar to take hold of it.
constexpr int USEFUL_VISIBLE_WIDTH = 100;
constexpr int USEFUL_VISIBLE_HEIGHT = 40;

// A saved place is kept only when the window's top edge lies on a monitor that shows a useful
// part of it; a place that monitors no longer show (or barely do) would put it out of reach.
bool placed_within_reach(const SavedState& s) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  // 64-bit sums: the saved numbers may be anything a 32-bit field holds.
  int64_t left = s.x, top = s.y;
  int64_t right = left + std::max(s.width, 1), bottom = top + std::max(s.height, 1);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    int64_t area_right = int64_t{area.x} + area.width, area_bottom = int64_t{area.y} + area.height;
    if (top < area.y || top >= area_bottom) continue;
    int64_t visible_width = std::min(right, area_right) - std::max(left, int64_t{area.x});
    int64_t visible_height = std::min(bottom, area_bottom) - top;
    if (visible_width >= USEFUL_VISIBLE_WIDTH && visible_height >= USEFUL_VISIBLE_HEIGHT)
      return true;
  }
  return false;
}

// The centre of the primary monitor's work area (the first monitor's without a primary one),
// never above or left of it, so that a window larger than the monitor keeps its title bar in
// reach. Nothing without a monitor.
std::optional<std::pair<int, int>> centred_on_primary(int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int x = area.x + std::max((area.width - width) / 2, 0);
  int y = area.y + std::max((area.height - height) / 2, 0);
  return std::make_pair(x, y);
}

class JsonWindowStateStore final : public WindowStateStore {
 public:
  JsonWindowStateStore(std::filesystem::path file, uint32_t flags,
                       std::vector<std::string> excluded)
      : file_(std::move(file)), flags_(flags), excluded_(std::move(excluded)) {
    load();
  }

  bool restore(const std::string& label, GtkWindow* window) override {
    if (is_excluded(label)) return true;
    auto it = saved_.find(label);
    if (it == saved_.end()) return true;
    const SavedState& s = it->second;
    if (s == SavedState{}) return true;
    if ((flags_ & window_state_flags::DECORATIONS)) gtk_window_set_decorated(window, s.decorated);
    if ((flags_ & window_state_flags::SIZE) && s.width > 0 && s.height > 0)
      gtk_window_resize(window, s.width, s.height);
    if (flags_ & window_state_flags::POSITION) {
      if (placed_within_reach(s)) {
        gtk_window_move(window, s.x, s.y);
      } else {
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        if (auto centre = centred_on_primary(width, height)) {
          gtk_window_move(window, centre->first, centre->second);
        }
      }
    }
    if ((flags_ & window_state_flags::MAXIMIZED) && s.maximized) gtk_window_maximize(window);
    if ((flags_ & window_state_flags::FULLSCREEN) && s.fullscreen) gtk_window_fullscreen(window);
    if (!(flags_ & window_state_flags::VISIBLE)) return true;
    return s.visible;
  }

  void track(const std::string& label, GtkWindow* window) override {
    if (is_excluded(label) || !window) return;
    auto tracked = std::make_shared<Tracked>();
    tracked->window = window;
    auto it = saved_.find(label);
    if (it != saved_.end()) tracked->last = it->second;
    record_geometry(*tracked);
    g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure),
                          new std::shared_ptr<Tracked>(tracked), release_tracked,
                          static_cast<GConnectFlags>(0));
    g_signal_connect_data(window, "hide", G_CALLBACK(on_hide),
                          new std::shared_ptr<Tracked>(tracked), release_tracked,
                          static_cast<GConnectFlags>(0));
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy),
                          new std::shared_ptr<Tracked>(tracked), release_tracked,
                          static_cast<GConnectFlags>(0));
    tracked_[label] = std::move(tracked);
  }

  void save() override {
    for (auto& [label, tracked] : tracked_) {
      snapshot(*tracked);
      SavedState& out = saved_[label];
      SavedState now = tracked->last;
      // Only the flags in use change what is kept; the rest stays as the file had it.
      if (flags_ & window_state_flags::SIZE) out.width = now.width, out.height = now.height;
      if (flags_ & window_state_flags::POSITION) out.x = now.x, out.y = now.y;
      if (flags_ & window_state_flags::MAXIMIZED) out.maximized = now.maximized;
      if (flags_ & window_state_flags::VISIBLE) out.visible = now.visible;
      if (flags_ & window_state_flags::DECORATIONS) out.decorated = now.decorated;
      if (flags_ & window_state_flags::FULLSCREEN) out.fullscreen = now.fullscreen;
    }
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [label, state] : saved_) all[label] = to_json(state);
    if (!ensure_directory(file_.parent_path()).ok()) return;
    (void)replace_file_contents(file_, all.dump(2) + "\n");
  }

 private:
  bool is_excluded(const std::string& label) const {
    return std::find(excluded_.begin(), excluded_.end(), label) != excluded_.end();
  }

  void load() {
    auto text = read_state_file(file_);
    if (!text) return;
    auto all = nlohmann::json::parse(*text, nullptr, false);
    if (!all.is_object()) return;
    for (const auto& [label, state] : all.items())
      if (state.is_object()) saved_[label] = from_json(state);
  }

  std::filesystem::path file_;
  uint32_t flags_;
  std::vector<std::string> excluded_;
  std::map<std::string, SavedState> saved_;
  std::map<std::string, std::shared_ptr<Tracked>> tracked_;
};

}  // namespace

std::shared_ptr<WindowStateStore> make_window_state_store(const std::string& identifier,
                                                          uint32_t flags,
                                                          std::vector<std::string> excluded) {
  return std::make_shared<JsonWindowStateStore>(xdg_config_home() / identifier / STATE_FILE_NAME,
                                                flags, std::move(excluded));
}

}  // namespace plumora::gtk
