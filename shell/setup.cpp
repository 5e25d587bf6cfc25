#include "shell/setup.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/identity.h"
#include "config/settings.h"
#include "platform/window_placement.h"
#include "shell/navigation.h"
#include "shell/session_mirror.h"
#include "shell/shortcut.h"
#include "shell/startup.h"
#include "shell/tray.h"
#include "updater/entry.h"

namespace plumora {

WindowSpec set_product_title(WindowSpec spec) {
  spec.title = std::string(PRODUCT_NAME);
  return spec;
}

WindowSpec splash_window_spec() {
  WindowSpec spec;
  spec.label = "splash";
  spec.page = AppPage{"index.html"};
  spec.inner_size = SPLASH_SIZE;
  spec.resizable = false;
  spec.minimizable = false;
  spec.maximizable = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.centred = true;  // never seen at the corner before the move below
  return set_product_title(std::move(spec));
}

std::string main_user_agent(const SemanticVersion& version) {
  return std::string(USER_AGENT_BASE) + version.text();
}

std::string error_page_url_from(std::string_view splash_address) {
  const size_t slash = splash_address.rfind('/');
  std::string_view kept =
      slash == std::string_view::npos ? splash_address : splash_address.substr(0, slash);
  return std::string(kept) + "/error.html";
}

bool read_deep_link_payload(std::string_view payload) {
  const auto links = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!links.is_array()) return false;
  for (const auto& link : links) {
    if (!link.is_string()) return false;
    if (!parse_url_text(link.get_ref<const std::string&>())) return false;
  }
  return true;
}

void handle_deep_link_open(ApplicationHandle app, const std::string& payload) {
  if (read_deep_link_payload(payload)) show_main_window(app);
}

void handle_deep_link_open_entry(const ApplicationHandle& captured, const std::string& payload) {
  handle_deep_link_open(captured, payload);
}

void run_first_run_work(const ApplicationHandle& app,
                        const std::shared_ptr<CheckItemBackend>& autostart_item) {
  auto data_dir = app_data_directory(app);
  if (!data_dir) return;
  const auto marker = *data_dir / FIRST_RUN_MARKER_NAME;
  if (path_exists(marker)) return;

  if (auto status = enable_autostart(app); !status.ok()) {
    print_stderr(app, "[setup] 开机启动开启失败: " + status.error().display() + "\n");
  } else {
    print_stdout(app, "[setup] 开机启动已默认开启\n");
  }
  // The tray was built before the switch; its mark follows what the system now says.
  if (autostart_item) {
    auto enabled = autostart_is_enabled(app);
    (void)autostart_item->set_checked(enabled && *enabled);
  }
  if (auto status = create_desktop_shortcut(app); !status.ok()) {
    print_stderr(app, "[setup] 桌面快捷方式创建失败: " + status.error().display() + "\n");
  } else {
    print_stdout(app, "[setup] 桌面快捷方式已创建\n");
  }
  // Written even after failures, so that a failed first run is not repeated.
  (void)create_dir_all(marker.parent_path());
  (void)write_whole_file(marker, "1");
}

WindowSpec main_window_spec(const ApplicationHandle& app, ParsedUrl start,
                            const std::shared_ptr<LoadState>& state) {
  WindowSpec spec;
  spec.label = "main";
  spec.page = std::move(start);
  spec.inner_size = MAIN_SIZE;
  spec.min_inner_size = MAIN_MIN_SIZE;
  spec.visible = false;
  spec.user_agent = main_user_agent(package_version(app));
  spec.initialization_script = std::string(SESSION_MIRROR_SCRIPT);
  spec.service_pages = [](const ParsedUrl& page) { return is_service_url(page); };
  spec.on_navigation = [app, state](const ParsedUrl& url) {
    return handle_main_navigation(app, state, url);
  };
  spec.on_page_load = [app, state](const PageWindow& window, PageLoadKind kind) {
    handle_main_page_load(app, state, window, kind);
  };
  return set_product_title(std::move(spec));
}

Status setup_application(const ApplicationHandle& app) {
  // 1. Running-version file; nothing reads it back, so a failure changes nothing. The temporary
  // folder is shared: the file is replaced, never written through what another user put there.
  if (auto temp = temp_directory(app)) {
    (void)replace_file_by_rename(*temp / RUNNING_VERSION_FILE_NAME, package_version(app).text());
  }

  // 2. URL scheme, registered at every start so it names the executable that started last. A
  // home that cannot be written must not keep the program from starting: say so and go on.
  for (const auto& scheme : configured_url_schemes(app)) {
    if (auto status = register_url_scheme(app, scheme); !status.ok()) {
      print_stderr(app, "[setup] URL 协议注册失败: " + status.error().display() + "\n");
    }
  }

  // 3. Link listener.
  listen_app_event(app, std::string(DEEP_LINK_EVENT), [captured = app](const std::string& payload) {
    handle_deep_link_open_entry(captured, payload);
  });

  // 4. Splash window.
  auto splash = build_window(app, splash_window_spec());
  if (!splash) return std::move(splash).take_error();
  center_on_monitor(*splash, SPLASH_SIZE.width, SPLASH_SIZE.height);

  // 5. Error-page address, next to the splash page on the local origin.
  auto splash_address = current_page_url(*splash);
  if (!splash_address) return std::move(splash_address).take_error();
  ERROR_PAGE_URL.set(error_page_url_from(splash_address->full_text()));

  // 6.-8. Load state, user agent and the main window.
  auto state = std::make_shared<LoadState>();
  auto start = parse_url_text(START_URL);
  if (!start) return std::move(start).take_error();
  auto main = build_window(app, main_window_spec(app, std::move(*start), state));
  if (!main) return std::move(main).take_error();

  // 9. First watchdog.
  start_load_watchdog(state, app);

  // 10. No window of the program has a menu bar.
  (void)remove_app_menu(app);

  // 11. Tray.
  auto autostart_item = build_tray(app);
  if (!autostart_item) return std::move(autostart_item).take_error();

  // 12. First-run work.
  run_first_run_work(app, *autostart_item);

  // 13. Start-up update thread.
  if (auto status = start_worker_thread(
          app, "startup-update", [updater_app = app] { run_startup_update_check(updater_app); });
      !status.ok()) {
    return failure("failed to start the start-up update thread: " + status.error().display());
  }
  return success();
}

}  // namespace plumora
