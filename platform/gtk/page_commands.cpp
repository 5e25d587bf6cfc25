// The page commands: what each command a page may call does on the GTK desktop. The bridge
// (page_bridge.cpp) has checked the call against the command authority before it gets here.
#include <gtk/gtk.h>

#include "platform/gtk/page_bridge.h"

namespace plumora::gtk {

namespace {

constexpr const char* WINDOW_NOT_FOUND = "window not found";

using Query = std::function<Result<json>(CallEnv&)>;

// ---- helpers over GTK ----

int scale_of(GtkWidget* widget) {
  // Clamped to at least 1, so coordinates multiplied by it never collapse to 0.
  return std::max(1, gtk_widget_get_scale_factor(widget));
}

json position_json(int x, int y) {
  return json{{"x", x}, {"y", y}};
}
json size_json(int w, int h) {
  return json{{"width", w}, {"height", h}};
}

// Reports a monitor in device pixels: GTK's logical geometry and work area are multiplied by its
// integer scale, so a 1920x1080 logical monitor at scale 2 is reported as 3840x2160. A null
// monitor becomes JSON null.
json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  // name is the monitor's model string, or null when GDK has none.
  return json{{"name", model ? json(model) : json(nullptr)},
              {"position", position_json(area.x * s, area.y * s)},
              {"size", size_json(area.width * s, area.height * s)},
              {"workArea",
               {{"position", position_json(work.x * s, work.y * s)},
                {"size", size_json(work.width * s, work.height * s)}}},
              {"scaleFactor", static_cast<double>(s)}};
}

std::vector<GdkMonitor*> all_monitors() {
  std::vector<GdkMonitor*> out;
  GdkDisplay* display = gdk_display_get_default();
  // With no default display there are no monitors to list.
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(gdk_display_get_monitor(display, i));
  return out;
}

// The window a window command acts on: the "label" argument, or the caller's own.
WebWindow* target_window(CallEnv& env) {
  // A label that names no window, or names one whose GtkWindow is gone, yields null rather than
  // the caller, so a command never acts on a window other than the one named. A non-string label
  // falls back to the caller.
  if (env.args.is_object()) {
    auto it = env.args.find("label");
    if (it != env.args.end() && it->is_string()) {
      WebWindow* w = env.manager.web_window(it->get<std::string>());
      return w && w->window ? w : nullptr;
    }
  }
  return env.caller.window ? &env.caller : nullptr;
}

// Turns a reader of one window into a query that answers WINDOW_NOT_FOUND when target_window finds
// none.
Query window_query(std::function<json(WebWindow&)> read) {
  return [read = std::move(read)](CallEnv& env) -> Result<json> {
    WebWindow* w = target_window(env);
    if (!w) return make_error(WINDOW_NOT_FOUND);
    return read(*w);
  };
}

// Before the window is realized there is no GdkWindow and no state flags are set, so minimized and
// fullscreen read false.
GdkWindowState gdk_state(WebWindow& w) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
  return gdk_window ? gdk_window_get_state(gdk_window) : static_cast<GdkWindowState>(0);
}

// Frame extents include the decorations and give the screen position; without a GdkWindow only the
// size from gtk_window_get_size is known, and the position stays 0,0.
GdkRectangle frame_of(WebWindow& w) {
  GdkRectangle frame{0, 0, 0, 0};
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (gdk_window) {
    gdk_window_get_frame_extents(gdk_window, &frame);
  } else {
    gtk_window_get_size(w.window, &frame.width, &frame.height);
  }
  return frame;
}

// Screen position of the window's client area in device pixels; 0,0 before the window is realized.
json inner_position(WebWindow& w) {
  int s = scale_of(GTK_WIDGET(w.window));
  int x = 0, y = 0;
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window))) {
    gdk_window_get_origin(gdk_window, &x, &y);
  }
  return position_json(x * s, y * s);
}

// The web view's allocation rather than the window's, so the title bar and any other children are
// left out.
json view_size(WebWindow& w) {
  int s = scale_of(GTK_WIDGET(w.view));
  return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) * s,
                   gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) * s);
}

// Dark when the application prefers dark or the theme name ends in "-dark" or ":dark", such as
// "Adwaita-dark"; any other name, no name or no settings gives light.
std::string theme_name() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  return prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark") ? "dark" : "light";
}

// ---- notifications ----

std::pair<std::string, std::string> title_and_body(const json& options) {
  // A bare string is the title with an empty body; an object gives its string title and body and
  // skips values that are not strings; anything else gives two empty strings.
  std::string title, body;
  if (options.is_string()) return {options.get<std::string>(), ""};
  if (options.is_object()) {
    if (auto it = options.find("title"); it != options.end() && it->is_string()) title = *it;
    if (auto it = options.find("body"); it != options.end() && it->is_string()) body = *it;
  }
  return {title, body};
}

// Takes entries that are integers or objects with an integer id and skips the rest; a missing or
// non-array list gives no ids. For example [3, {"id": 7}, "x"] gives 3 and 7.
std::vector<int32_t> ids_in(const json& args) {
  std::vector<int32_t> ids;
  const json* list = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("notifications"); it != args.end()) list = &*it;
  }
  if (!list || !list->is_array()) return ids;
  for (const auto& item : *list) {
    if (item.is_number_integer()) {
      ids.push_back(item.get<int32_t>());
    } else if (item.is_object() && item.contains("id") && item["id"].is_number_integer()) {
      ids.push_back(item["id"].get<int32_t>());
    }
  }
  return ids;
}

// Talking to the notification service can take a while: a worker thread waits for it, and
// the answer goes back on the event loop.
void show_off_loop(CallEnv& env, std::vector<std::pair<std::string, std::string>> notes) {
  // Without a notification component the call fails as unsupported instead of reporting success.
  auto notifications = env.manager.environment().notifications;
  if (!notifications) {
    env.call->fail(not_supported(env.key));
    return;
  }
  auto call = env.call;
  // The worker shows the notes in order and stops at the first failure, leaving earlier notes
  // shown; an empty list succeeds without contacting the service.
  Status started = env.manager.environment().runtime->start_worker_thread(
      "page-notification", [notifications, notes = std::move(notes), call]() mutable {
        Status outcome = success();
        for (const auto& [title, body] : notes) {
          if (auto status = notifications->show_notification(title, body); !status.ok()) {
            outcome = status;
            break;
          }
        }
        // The answer is queued onto the event loop, where PageCall is answered; the captured
        // shared call keeps the reply alive until then.
        MainThread::queue([call = std::move(call), outcome]() {
          if (!outcome.ok()) {
            call->fail(outcome.error().text);
          } else {
            call->succeed(nullptr);
          }
        });
      });
  // If the thread could not start, the call is answered at once with that error.
  if (!started) env.call->fail(started.error().text);
}

// Turns a query into a command that answers the call with the query's value or error.
Command query(Query q) {
  return [q = std::move(q)](CallEnv& env) { env.call->give(q(env)); };
}

Query constant(json value) {
  return [value = std::move(value)](CallEnv&) -> Result<json> { return value; };
}

// Like window_query, but for the notification component: with no component the call answers as
// unsupported.
Query with_notifications(std::function<json(DesktopNotifications&, CallEnv&)> f) {
  return [f = std::move(f)](CallEnv& env) -> Result<json> {
    auto notifications = env.manager.environment().notifications;
    if (!notifications) return make_error(not_supported(env.key));
    return f(*notifications, env);
  };
}

}  // namespace

const std::map<std::string, Command>& page_commands() {
  // Built once on first use by an immediately invoked lambda; the function-local static makes that
  // initialization thread-safe, and the table is only read afterwards.
  static const std::map<std::string, Command> table = [] {
    std::map<std::string, Command> t;
    // ---- app ----
    auto context_text = [](std::function<std::string(const ApplicationContext&)> f) {
      return query([f = std::move(f)](CallEnv& env) -> Result<json> {
        const auto& context = env.manager.environment().context;
        if (!context) return make_error(not_supported(env.key));
        return json(f(*context));
      });
    };
    t["plugin:app|name"] = context_text([](const auto& c) { return c.config.product_name; });
    t["plugin:app|version"] = context_text([](const auto& c) { return c.config.version_text; });
    t["plugin:app|identifier"] = context_text([](const auto& c) { return c.config.identifier; });
    // WebKit's version as major.minor.micro, read once when the table is built.
    t["plugin:app|toolkit_version"] =
        query(constant(std::to_string(webkit_get_major_version()) + "." +
                       std::to_string(webkit_get_minor_version()) + "." +
                       std::to_string(webkit_get_micro_version())));
    t["plugin:app|bundle_type"] = query(constant(nullptr));
    t["plugin:app|supports_multiple_windows"] = query(constant(true));

    // ---- window: read-only state ----
    auto flag = [](std::function<bool(WebWindow&)> f) {
      return query(window_query([f = std::move(f)](WebWindow& w) { return json(f(w)); }));
    };
    t["plugin:window|title"] = query(window_query([](WebWindow& w) {
      const char* title = gtk_window_get_title(w.window);
      return json(title ? title : "");
    }));
    t["plugin:window|is_visible"] =
        flag([](WebWindow& w) { return gtk_widget_get_visible(GTK_WIDGET(w.window)); });
    t["plugin:window|is_focused"] =
        flag([](WebWindow& w) { return gtk_window_is_active(w.window); });
    t["plugin:window|is_maximized"] =
        flag([](WebWindow& w) { return gtk_window_is_maximized(w.window); });
    t["plugin:window|is_minimized"] =
        flag([](WebWindow& w) { return (gdk_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
    t["plugin:window|is_fullscreen"] =
        flag([](WebWindow& w) { return (gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
    t["plugin:window|is_resizable"] =
        flag([](WebWindow& w) { return gtk_window_get_resizable(w.window); });
    t["plugin:window|is_decorated"] =
        flag([](WebWindow& w) { return gtk_window_get_decorated(w.window); });
    // Read from flags kept on WebWindow, not asked of GTK.
    t["plugin:window|is_always_on_top"] = flag([](WebWindow& w) { return w.always_on_top; });
    t["plugin:window|is_closable"] =
        flag([](WebWindow& w) { return gtk_window_get_deletable(w.window); });
    t["plugin:window|is_maximizable"] = flag([](WebWindow& w) { return w.maximizable; });
    t["plugin:window|is_minimizable"] = flag([](WebWindow& w) { return w.minimizable; });
    t["plugin:window|is_enabled"] =
        flag([](WebWindow& w) { return gtk_widget_is_sensitive(GTK_WIDGET(w.window)); });
    // Answered as a floating-point number, though the scale is an integer.
    t["plugin:window|scale_factor"] = query(window_query(
        [](WebWindow& w) { return json(static_cast<double>(scale_of(GTK_WIDGET(w.window)))); }));
    t["plugin:window|inner_size"] = query(window_query(view_size));
    // Outer size and position cover the window's frame (see frame_of), in device pixels.
    t["plugin:window|outer_size"] = query(window_query([](WebWindow& w) {
      int s = scale_of(GTK_WIDGET(w.window));
      GdkRectangle frame = frame_of(w);
      return size_json(frame.width * s, frame.height * s);
    }));
    t["plugin:window|inner_position"] = query(window_query(inner_position));
    t["plugin:window|outer_position"] = query(window_query([](WebWindow& w) {
      int s = scale_of(GTK_WIDGET(w.window));
      GdkRectangle frame = frame_of(w);
      return position_json(frame.x * s, frame.y * s);
    }));
    t["plugin:window|current_monitor"] = query(window_query([](WebWindow& w) {
      // Realized first, so a window not yet shown has a GdkWindow to locate its monitor by.
      gtk_widget_realize(GTK_WIDGET(w.window));
      return monitor_json(
          gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w.window)),
                                            gtk_widget_get_window(GTK_WIDGET(w.window))));
    }));
    // Falls back to the first monitor when GDK names no primary one; null when there are no
    // monitors.
    t["plugin:window|primary_monitor"] = query([](CallEnv&) -> Result<json> {
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
      if (!primary) {
        auto monitors = all_monitors();
        if (!monitors.empty()) primary = monitors.front();
      }
      return monitor_json(primary);
    });
    t["plugin:window|available_monitors"] = query([](CallEnv&) -> Result<json> {
      json out = json::array();
      for (GdkMonitor* monitor : all_monitors()) out.push_back(monitor_json(monitor));
      return out;
    });
    // The point is in device pixels, so each monitor's logical bounds are scaled before the test,
    // with right and bottom edges excluded: a 1920x1080 monitor at 0,0 and scale 2 covers x from 0
    // to 3839. A point on no monitor answers null.
    t["plugin:window|monitor_from_point"] = query([](CallEnv& env) -> Result<json> {
      if (!env.args.is_object() || !env.args.contains("x") || !env.args.contains("y") ||
          !env.args["x"].is_number() || !env.args["y"].is_number()) {
        return make_error(MALFORMED_CALL);
      }
      double x = env.args["x"].get<double>(), y = env.args["y"].get<double>();
      for (GdkMonitor* monitor : all_monitors()) {
        int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
        GdkRectangle a;
        gdk_monitor_get_geometry(monitor, &a);
        if (x >= a.x * s && x < (a.x + a.width) * s && y >= a.y * s && y < (a.y + a.height) * s) {
          return monitor_json(monitor);
        }
      }
      return json(nullptr);
    });
    // The pointer's logical position is scaled by the monitor under it, or by 1 when there is
    // none; 100,50 on a scale-2 monitor answers 200,100.
    t["plugin:window|cursor_position"] = query([](CallEnv&) -> Result<json> {
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return make_error("no pointer");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
      int s = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
      return json{{"x", static_cast<double>(x * s)}, {"y", static_cast<double>(y * s)}};
    });
    t["plugin:window|theme"] = query([](CallEnv&) -> Result<json> { return json(theme_name()); });
    // Labels of all windows the manager keeps, in the order it returns them.
    t["plugin:window|get_all_windows"] =
        query([](CallEnv& env) -> Result<json> { return json(env.manager.labels()); });
    // Does nothing unless the window is both maximizable and resizable; answers null either way.
    t["plugin:window|internal_toggle_maximize"] = query(window_query([](WebWindow& w) {
      if (w.maximizable && gtk_window_get_resizable(w.window)) {
        if (gtk_window_is_maximized(w.window)) {
          gtk_window_unmaximize(w.window);
        } else {
          gtk_window_maximize(w.window);
        }
      }
      return json(nullptr);
    }));

    // ---- web views: one per window, labelled like it ----
    t["plugin:webview|get_all_webviews"] = query([](CallEnv& env) -> Result<json> {
      json out = json::array();
      for (const auto& label : env.manager.labels()) {
        out.push_back({{"label", label}, {"windowLabel", label}});
      }
      return out;
    });
    t["plugin:webview|webview_size"] = query(window_query(view_size));
    // Position of the view inside its window, from its allocation, in device pixels.
    t["plugin:webview|webview_position"] = query(window_query([](WebWindow& w) {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
      int s = scale_of(GTK_WIDGET(w.view));
      return position_json(a.x * s, a.y * s);
    }));

    // ---- notifications ----
    auto notify = [](CallEnv& env) {
      // The options are args.options when present, else the arguments themselves, so a bare title
      // string also works.
      const json* options = &env.args;
      if (env.args.is_object() && env.args.contains("options")) options = &env.args["options"];
      show_off_loop(env, {title_and_body(*options)});
    };
    t["plugin:notification|notify"] = notify;
    t["plugin:notification|show"] = notify;
    // A missing or malformed list gives no notes, which succeeds without showing anything.
    t["plugin:notification|batch"] = [](CallEnv& env) {
      std::vector<std::pair<std::string, std::string>> notes;
      if (env.args.is_object() && env.args.contains("notifications") &&
          env.args["notifications"].is_array()) {
        for (const auto& item : env.args["notifications"]) notes.push_back(title_and_body(item));
      }
      show_off_loop(env, std::move(notes));
    };
    // Permission is always reported as granted; nothing is asked of the desktop.
    t["plugin:notification|is_permission_granted"] = query(constant(true));
    t["plugin:notification|request_permission"] = query(constant("granted"));
    t["plugin:notification|permission_state"] = query(constant("granted"));
    t["plugin:notification|check_permissions"] = query(constant("granted"));
    // Accepted and answered with null; nothing is registered.
    t["plugin:notification|register_action_types"] = query(constant(nullptr));
    t["plugin:notification|register_listener"] = query(constant(nullptr));
    // Always empty: nothing is scheduled for later.
    t["plugin:notification|get_pending"] = query(constant(json::array()));
    t["plugin:notification|get_active"] =
        query(with_notifications([](DesktopNotifications& n, CallEnv&) {
          json out = json::array();
          for (const auto& shown : n.active()) {
            out.push_back({{"id", shown.id}, {"title", shown.title}, {"body", shown.body}});
          }
          return out;
        }));
    auto close_listed = [](DesktopNotifications& n, CallEnv& env) {
      // Close errors, unknown ids included, are ignored, so these commands always answer null.
      for (int32_t id : ids_in(env.args)) (void)n.close(id);
      return json(nullptr);
    };
    t["plugin:notification|cancel"] = query(with_notifications(close_listed));
    t["plugin:notification|remove_active"] = query(with_notifications(close_listed));
    // The whole argument object is stored as the channel under its id; a later call with the same
    // id replaces it.
    t["plugin:notification|create_channel"] = query([](CallEnv& env) -> Result<json> {
      auto notifications = env.manager.environment().notifications;
      if (!notifications) return make_error(not_supported(env.key));
      if (!env.args.is_object() || !env.args.contains("id") || !env.args["id"].is_string()) {
        return make_error(MALFORMED_CALL);
      }
      notifications->put_channel(env.args["id"].get<std::string>(), env.args);
      return json(nullptr);
    });
    // A missing or non-string id removes nothing and still answers null.
    t["plugin:notification|delete_channel"] = query(with_notifications([](auto& n, CallEnv& env) {
      if (env.args.is_object() && env.args.contains("id") && env.args["id"].is_string()) {
        n.remove_channel(env.args["id"].template get<std::string>());
      }
      return json(nullptr);
    }));
    t["plugin:notification|list_channels"] =
        query(with_notifications([](DesktopNotifications& n, CallEnv&) { return n.channels(); }));
    return t;
  }();
  return table;
}

}  // namespace plumora::gtk
