#include "platform/gtk/web_windows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "lib/text.h"
#include "platform/gtk/hosted_page/service_window.h"
#include "platform/gtk/navigation_events.h"
#include "platform/gtk/theme_icon.h"
#include "platform/window_placement.h"

namespace plumora::gtk {

namespace {

constexpr const char* WEBVIEW_DATA_FOLDER = "webview";

int floor_div(int32_t value, int divisor) {
  return static_cast<int>(std::floor(static_cast<double>(value) / divisor));
}

void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

// ---- one window ----

class GtkWindowBackend;
// Hands one event of the window to every window-event handler, in the order they were given.
void dispatch_window_event(GtkWindowBackend& backend, WindowEvent event);
// Asks the window-event handlers about a close request; true when one of them kept the window.
bool close_prevented(GtkWindowBackend& backend);

class GtkWindowBackend final : public WindowBackend,
                               public std::enable_shared_from_this<GtkWindowBackend> {
 public:
  GtkWindowBackend(std::string label, std::shared_ptr<MainThread> main,
                   std::weak_ptr<GtkWindowManager> manager)
      : label_(std::move(label)), main_(std::move(main)), manager_(std::move(manager)) {
    state_.label = label_;
  }

  const std::string& label() const override { return label_; }
  WebWindow& state() { return state_; }
  std::shared_ptr<GtkWindowManager> manager() const { return manager_.lock(); }

  Status show() override {
    return act([](WebWindow& w) {
      gtk_widget_show(GTK_WIDGET(w.window));
      return success();
    });
  }
  Status hide() override {
    return act([](WebWindow& w) {
      gtk_widget_hide(GTK_WIDGET(w.window));
      return success();
    });
  }
  Status restore() override {
    return act([](WebWindow& w) {
      gtk_window_deiconify(w.window);
      return success();
    });
  }
  Status focus() override {
    return act([](WebWindow& w) {
      // Focusing a hidden window would show it; it has no effect instead.
      if (gtk_widget_get_visible(GTK_WIDGET(w.window))) gtk_window_present(w.window);
      return success();
    });
  }
  Status close() override {
    auto self = shared_from_this();
    return act([self](WebWindow& w) {
      // Like the close box, but at once: a window built right after under the same label
      // must find it free.
      if (!close_prevented(*self) && w.window) gtk_widget_destroy(GTK_WIDGET(w.window));
      return success();
    });
  }
  Status navigate(const ParsedUrl& url) override {
    return act([text = url.full_text()](WebWindow& w) {
      w.navigation.program_navigation(text);
      webkit_web_view_load_uri(w.view, text.c_str());
      return success();
    });
  }
  Status run_script(std::string script) override {
    return act([script = std::move(script)](WebWindow& w) {
      webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
      return success();
    });
  }
  Result<ParsedUrl> current_url() override {
    auto self = shared_from_this();
    return main_->call<ParsedUrl>([self]() -> Result<ParsedUrl> {
      WebWindow& w = self->state_;
      if (!w.window) return make_error(WINDOW_CLOSED_ERROR);
      const char* uri = webkit_web_view_get_uri(w.view);
      std::string text = w.navigation.shown_address(uri ? uri : "");
      if (text.empty()) return make_error(NO_PAGE_ERROR);
      return parse_url_text(text);
    });
  }
  Result<std::optional<MonitorGeometry>> monitor() override {
    auto self = shared_from_this();
    return main_->call<std::optional<MonitorGeometry>>(
        [self]() -> Result<std::optional<MonitorGeometry>> {
          WebWindow& w = self->state_;
          if (!w.window) return make_error(WINDOW_CLOSED_ERROR);
          return monitor_geometry(w.window);
        });
  }
  Status move_to(int32_t x, int32_t y) override {
    return act([x, y](WebWindow& w) {
      move_physical(w.window, x, y);
      return success();
    });
  }

  // GTK places windows in logical pixels.
  static void move_physical(GtkWindow* window, int32_t x, int32_t y) {
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    gtk_window_move(window, floor_div(x, scale), floor_div(y, scale));
  }

  static std::optional<MonitorGeometry> monitor_geometry(GtkWindow* window) {
    gtk_widget_realize(GTK_WIDGET(window));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk_window) return std::nullopt;
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window)), gdk_window);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return MonitorGeometry{.x = area.x * scale,
                           .y = area.y * scale,
                           .width = static_cast<uint32_t>(area.width * scale),
                           .height = static_cast<uint32_t>(area.height * scale),
                           .scale_factor = static_cast<double>(scale)};
  }

  // Set on the loop thread when the window goes; read anywhere, so that an operation on a
  // closed window fails at once, from whichever thread it comes.
  void mark_closed() { closed_.store(true); }

 private:
  // Fire and forget: carried out on the event loop; inline when already there.
  template <class F>
  Status act(F f) {
    if (closed_.load()) return failure(WINDOW_CLOSED_ERROR);
    auto self = shared_from_this();
    auto run = [self, f = std::move(f)]() -> Status {
      if (!self->state_.window) return failure(WINDOW_CLOSED_ERROR);
      return f(self->state_);
    };
    if (main_->on_loop_thread()) return run();
    return main_->post([run = std::move(run)]() { (void)run(); });
  }

  const std::string label_;
  std::shared_ptr<MainThread> main_;
  std::weak_ptr<GtkWindowManager> manager_;
  std::atomic<bool> closed_{false};
  WebWindow state_;
};

// ---- signal handlers (event-loop thread) ----

namespace {

GtkWindowBackend* backend_of(gpointer data) {
  return static_cast<GtkWindowBackend*>(data);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  return close_prevented(*backend_of(data)) ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  dispatch_window_event(*backend_of(data), {.kind = WindowEvent::Kind::Focused});
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto keep = backend_of(data)->shared_from_this();
  WebWindow& w = keep->state();
  if (w.view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w.view);
    if (content) g_signal_handlers_disconnect_by_data(content, data);
    g_signal_handlers_disconnect_by_data(w.view, data);
  }
  keep->mark_closed();
  w.failure.reset();
  w.window = nullptr;
  w.view = nullptr;
  w.on_navigation = nullptr;
  w.on_page_load = nullptr;
  dispatch_window_event(*keep, {.kind = WindowEvent::Kind::Destroyed});
  if (auto manager = keep->manager()) manager->forget(keep->label());
}

void on_realize(GtkWidget* widget, gpointer data) {
  WebWindow& w = backend_of(data)->state();
  if (w.minimizable && w.maximizable) return;
  // Window-manager hints: the nearest X11 form of "cannot be minimised / maximised".
  int functions = GDK_FUNC_ALL;
  if (!w.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (!w.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto keep = backend_of(data)->shared_from_this();
  auto manager = keep->manager();
  if (!manager || !keep->state().window) {
    webkit_script_message_reply_return_error_message(reply, WINDOW_CLOSED_ERROR);
    return TRUE;
  }
  handle_page_call(*manager, keep->state(), message, reply);
  return TRUE;
}

}  // namespace

HeldWindow hold_window(gpointer data) {
  auto keep = backend_of(data)->shared_from_this();
  return HeldWindow{.backend = keep, .state = keep->state()};
}

void dispatch_window_event(GtkWindowBackend& backend, WindowEvent event) {
  auto keep = backend.shared_from_this();
  auto manager = keep->manager();
  if (!manager) return;
  PageWindow window(keep);
  for (const auto& handler : manager->event_handlers()) handler(window, event);
}

bool close_prevented(GtkWindowBackend& backend) {
  auto prevented = std::make_shared<bool>(false);
  dispatch_window_event(backend, {.kind = WindowEvent::Kind::CloseRequested,
                                  .prevent_close = [prevented] { *prevented = true; }});
  return *prevented;
}

// ---- building a window (event-loop thread) ----

namespace {

// Scripts for the top frame, at document start, before any script of the page: the bridge, the
// page API and the components' scripts, then the window's own script.
WebKitUserContentManager* page_scripts(const WindowEnvironment& env, const WindowSpec& spec,
                                       const std::string& bridge_token, gpointer data) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, BRIDGE_HANDLER_NAME, nullptr);
  g_signal_connect(
      content, (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER_NAME).c_str(),
      G_CALLBACK(on_bridge_message), data);
  add_top_frame_script(content, bridge_bootstrap_script(bridge_token));
  if (env.context && env.context->config.global_page_api) {
    for (const auto& script : env.context->page_api_scripts) add_top_frame_script(content, script);
  }
  if (spec.initialization_script) add_top_frame_script(content, *spec.initialization_script);
  return content;
}

WebKitSettings* view_settings(const WindowSpec& spec) {
  WebKitSettings* settings = webkit_settings_new();
  // Every request for a new window reaches the program instead of being dropped by a popup
  // rule; none ever opens a window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // The program's own pages are small and still: drawn without the GPU, their web process starts
  // sooner and keeps no graphics context of its own beside the service page's.
  if (std::holds_alternative<AppPage>(spec.page)) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
  return settings;
}

// Sizes, decorations, transparency and icon as the WindowSpec gives them; the view goes inside.
void shape_window(WebWindow& w, const WindowSpec& spec, const ApplicationContext* context) {
  GtkWidget* window = GTK_WIDGET(w.window);
  gtk_window_set_title(w.window, spec.title.c_str());
  int width = static_cast<int>(std::lround(spec.inner_size.width));
  int height = static_cast<int>(std::lround(spec.inner_size.height));
  gtk_window_set_default_size(w.window, width, height);
  gtk_window_set_resizable(w.window, spec.resizable);
  if (!spec.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
  } else if (spec.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(w.view),
                                static_cast<int>(std::lround(spec.min_inner_size->width)),
                                static_cast<int>(std::lround(spec.min_inner_size->height)));
  }
  gtk_window_set_decorated(w.window, spec.decorations);
  gtk_window_set_keep_above(w.window, spec.always_on_top);
  if (spec.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(on_draw_transparent), nullptr);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  if (context && context->default_window_icon) {
    set_window_icons(w.window, *context->default_window_icon);
  }
  gtk_container_add(GTK_CONTAINER(window),
                    spec.service_pages ? service_window_content(w.view) : GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
}

// The address of the page the window's view has committed; nothing before one, or once the
// window is gone.
TopPage committed_page_of(std::weak_ptr<GtkWindowBackend> weak) {
  return [weak = std::move(weak)]() -> std::optional<ParsedUrl> {
    auto backend = weak.lock();
    if (!backend || !backend->state().navigation.committed()) return std::nullopt;
    auto url = parse_url_text(*backend->state().navigation.committed());
    if (!url) return std::nullopt;
    return *url;
  };
}

void connect_signals(WebWindow& w, gpointer data) {
  GtkWidget* window = GTK_WIDGET(w.window);
  connect_navigation_events(w.view, data);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), data);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), data);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), data);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), data);
}

}  // namespace

// ---- the manager ----

GtkWindowManager::GtkWindowManager(WindowEnvironment env) : env_(std::move(env)) {}

GtkWindowManager::~GtkWindowManager() {
  // The windows' signal handlers point at their backends: the windows go first.
  std::vector<std::shared_ptr<GtkWindowBackend>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [label, backend] : windows_) open.push_back(backend);
  }
  for (auto& backend : open) {
    if (backend->state().window) gtk_widget_destroy(GTK_WIDGET(backend->state().window));
  }
  if (web_context_) g_object_unref(web_context_);
}

std::optional<PageWindow> GtkWindowManager::find(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return PageWindow(it->second);
}

Result<PageWindow> GtkWindowManager::build(WindowSpec spec) {
  auto self = shared_from_this();
  return env_.main->call<PageWindow>(
      [self, spec = std::move(spec)]() mutable { return self->build_here(std::move(spec)); });
}

Status GtkWindowManager::remove_app_menu() {
  // The windows built here carry no menu bar, and there is no application-wide menu.
  return success();
}

WebWindow* GtkWindowManager::web_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second->state();
}

std::vector<std::string> GtkWindowManager::labels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, backend] : windows_) out.push_back(label);
  return out;
}

void GtkWindowManager::forget(const std::string& label) {
  std::shared_ptr<GtkWindowBackend> dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end() && !it->second->state().window) {
    dropped = std::move(it->second);
    windows_.erase(it);
  }
}

WebKitWebView* GtkWindowManager::any_web_view() {
  std::lock_guard lock(mu_);
  for (const auto& [label, backend] : windows_) {
    if (backend->state().view) return backend->state().view;
  }
  return nullptr;
}

WebKitWebContext* GtkWindowManager::web_context() {
  if (web_context_) return web_context_;
  // Pages' storage lasts across runs, under the application's own data and cache folders.
  std::string identifier = env_.context ? env_.context->config.identifier : "";
  gchar* data_dir =
      g_build_filename(g_get_user_data_dir(), identifier.c_str(), WEBVIEW_DATA_FOLDER, nullptr);
  gchar* cache_dir =
      g_build_filename(g_get_user_cache_dir(), identifier.c_str(), WEBVIEW_DATA_FOLDER, nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (env_.downloads) watch_downloads(web_context_, env_.downloads);
  return web_context_;
}

// Takes over the content manager and the settings.
WebKitWebView* GtkWindowManager::make_view(WebKitUserContentManager* content,
                                           WebKitSettings* settings) {
  // All the program's windows share one web process: a second engine process would cost each
  // start its launch and its memory. Page calls are still checked here, in the program, against
  // the calling window's own label and page address.
  WebKitWebView* related = any_web_view();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, related ? "related-view" : "web-context",
                   related ? static_cast<gpointer>(related) : static_cast<gpointer>(web_context()),
                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  return view;
}

Result<PageWindow> GtkWindowManager::build_here(WindowSpec spec) {
  {
    std::lock_guard lock(mu_);
    if (windows_.count(spec.label)) {
      return make_error("a window labelled \"" + spec.label + "\" already exists");
    }
  }
  Result<ParsedUrl> url = make_error("no page");
  if (auto* page = std::get_if<AppPage>(&spec.page)) {
    if (!env_.origin) return make_error("the local origin is not running");
    url = app_page_url(*env_.origin, page->name);
  } else {
    url = std::get<ParsedUrl>(spec.page);
  }
  if (!url) return url.error();

  auto backend = std::make_shared<GtkWindowBackend>(spec.label, env_.main, weak_from_this());
  WebWindow& w = backend->state();
  w.minimizable = spec.minimizable;
  w.maximizable = spec.maximizable;
  w.always_on_top = spec.always_on_top;
  w.on_navigation = std::move(spec.on_navigation);
  w.on_page_load = std::move(spec.on_page_load);
  w.bridge_token = random_hex_token(16);
  gpointer data = backend.get();

  w.view = make_view(page_scripts(env_, spec, w.bridge_token, data), view_settings(spec));
  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  connect_signals(w, data);
  if (spec.service_pages) {
    std::weak_ptr<GtkWindowBackend> weak = backend;
    auto navigate = [weak](const std::string& uri) {
      auto url = parse_url_text(uri);
      if (auto live = weak.lock(); live && url) (void)live->navigate(*url);
    };
    w.failure =
        add_service_window_behaviour(w.view, w.window, permission_answers_, committed_page_of(weak),
                                     spec.service_pages, std::move(navigate));
    hand_link_downloads_to_engine(w.view, [weak](const std::string& uri) {
      auto live = weak.lock();
      return !live || navigation_hook_of(live->state())(uri);
    });
  }

  {
    std::lock_guard lock(mu_);
    windows_.emplace(spec.label, backend);
  }

  // The first load starts the engine's web process, the longest step of a start: it goes first,
  // and the window is shaped and shown while that process starts. Its events come through the
  // event loop, after this function, when the signals above are long connected.
  w.navigation.program_navigation(url->full_text());
  webkit_web_view_load_uri(w.view, url->full_text().c_str());
  shape_window(w, spec, env_.context.get());

  if (spec.centred) {
    if (auto monitor = GtkWindowBackend::monitor_geometry(w.window)) {
      const WindowPosition pos =
          centred_position(*monitor, spec.inner_size.width, spec.inner_size.height);
      GtkWindowBackend::move_physical(w.window, pos.x, pos.y);
    }
  }

  bool visible = spec.visible;
  const auto& excluded = env_.window_state_excluded;
  if (env_.window_state &&
      std::find(excluded.begin(), excluded.end(), spec.label) == excluded.end()) {
    // The saved state replaces the built one; a window saved visible (or never saved) shows.
    if (env_.window_state->restore(spec.label, w.window)) visible = true;
    env_.window_state->track(spec.label, w.window);
  }
  if (visible) {
    if (spec.focused) {
      gtk_window_present(w.window);
    } else {
      gtk_window_set_focus_on_map(w.window, FALSE);
      gtk_widget_show(GTK_WIDGET(w.window));
    }
  }

  return PageWindow(backend);
}

}  // namespace plumora::gtk
