// Web-view windows: what building one takes, and the operations on a built one. Any thread may
// hold and use a PageWindow; every operation is carried out on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lib/result.h"
#include "lib/url.h"

namespace plumora {

struct MonitorGeometry {
  int32_t x = 0;  // physical pixels
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale_factor = 1.0;
};

enum class PageLoadKind { Started, Finished };

// The errors of an operation on a window that both backends give: the window is gone, or it has
// not committed a page yet.
inline constexpr const char* WINDOW_CLOSED_ERROR = "the window is closed";
inline constexpr const char* NO_PAGE_ERROR = "the window shows no page yet";

class PageWindow;

// A page served by the application's local origin, named relative to its root ("index.html").
struct AppPage {
  std::string name;
};
using WindowPage = std::variant<AppPage, ParsedUrl>;

// Called on the event-loop thread before every top-level navigation; false cancels it.
using NavigationHook = std::function<bool(const ParsedUrl& url)>;
// Called on the event-loop thread when a page starts and when it finishes (also a failed load).
using PageLoadHook = std::function<void(const PageWindow& window, PageLoadKind kind)>;
// True for a top-level page of the service itself (not the program's own pages, not a site
// the service links to).
using ServicePageRule = std::function<bool(const ParsedUrl& page)>;

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// Attributes left alone keep the desktop's defaults.
struct WindowSpec {
  std::string label;
  WindowPage page = AppPage{"index.html"};
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool transparent = false;  // window and web view
  bool decorations = true;
  bool always_on_top = false;
  bool shadow = true;
  // Placed at the centre of its monitor (centred_position) before it is first shown, so that
  // it never appears elsewhere first. A saved window state still takes precedence.
  bool centred = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> initialization_script;  // main frame only, before page scripts
  NavigationHook on_navigation;
  PageLoadHook on_page_load;
  // Set for a window that shows the service: it then behaves as a browser tab does (browser
  // keys and find bar, course media, spell checking, a failure page that retries by itself in
  // place of the engine's line when a load fails), and the pages this rule accepts may ask
  // the user for the camera, the microphone, the location and the clipboard. Unset: a window
  // of the program's own pages, with none of that.
  ServicePageRule service_pages;
};

// The backend side of one window. Implementations marshal every call to the event loop.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status restore() = 0;  // out of the minimised state
  virtual Status focus() = 0;
  virtual Status close() = 0;
  virtual Status navigate(const ParsedUrl& url) = 0;  // returns at once
  virtual Status run_script(std::string script) = 0;  // does not wait for a result
  virtual Result<ParsedUrl> current_url() = 0;
  virtual Result<std::optional<MonitorGeometry>> monitor() = 0;
  virtual Status move_to(int32_t x, int32_t y) = 0;  // physical pixels
};

class PageWindow {
 public:
  explicit PageWindow(std::shared_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}
  const std::string& label() const { return backend_->label(); }
  WindowBackend& backend() const { return *backend_; }
  bool same_window(const PageWindow& other) const { return backend_ == other.backend_; }

 private:
  std::shared_ptr<WindowBackend> backend_;
};

inline Status show_window(const PageWindow& w) {
  return w.backend().show();
}
inline Status hide_window(const PageWindow& w) {
  return w.backend().hide();
}
inline Status restore_window(const PageWindow& w) {
  return w.backend().restore();
}
inline Status focus_window(const PageWindow& w) {
  return w.backend().focus();
}
inline Status close_window(const PageWindow& w) {
  return w.backend().close();
}
inline Status navigate_window(const PageWindow& w, const ParsedUrl& url) {
  return w.backend().navigate(url);
}
inline Status run_page_script(const PageWindow& w, std::string script) {
  return w.backend().run_script(std::move(script));
}
inline Result<ParsedUrl> current_page_url(const PageWindow& w) {
  return w.backend().current_url();
}
inline Result<std::optional<MonitorGeometry>> monitor_of_window(const PageWindow& w) {
  return w.backend().monitor();
}
inline Status move_window(const PageWindow& w, int32_t x, int32_t y) {
  return w.backend().move_to(x, y);
}

// Window events as the window-event handlers see them.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Other };
  Kind kind = Kind::Other;
  std::function<void()> prevent_close;  // set for CloseRequested
};

}  // namespace plumora
