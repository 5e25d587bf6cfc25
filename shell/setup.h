// The setup step that runs once when the event loop is ready: running-version file, URL scheme
// and link listener, "splash", the error-page address, "main" with its hooks and first
// watchdog, the tray, first-run work and the start-up update thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/semver.h"
#include "platform/application.h"
#include "platform/components.h"
#include "platform/window.h"

namespace plumora {

inline constexpr std::string_view RUNNING_VERSION_FILE_NAME = "plumora-running-version.txt";
inline constexpr std::string_view FIRST_RUN_MARKER_NAME = "first-run-done";
inline constexpr std::string_view USER_AGENT_BASE =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/130.0.0.0 Safari/537.36 Plumora-Desktop/";
inline constexpr LogicalSize SPLASH_SIZE{500, 384};
inline constexpr LogicalSize MAIN_SIZE{1280, 800};
inline constexpr LogicalSize MAIN_MIN_SIZE{960, 640};

Status setup_application(const ApplicationHandle& app);

// Sets the title both windows show and hands the window description on.
WindowSpec set_product_title(WindowSpec spec);

WindowSpec splash_window_spec();

struct LoadState;
// "main" on the start page, with the session-mirror script and both hooks sharing the state.
WindowSpec main_window_spec(const ApplicationHandle& app, ParsedUrl start,
                            const std::shared_ptr<LoadState>& state);

std::string main_user_agent(const SemanticVersion& version);

// The error page's address from the splash page's: everything before the last "/", then
// "/error.html".
std::string error_page_url_from(std::string_view splash_address);

// True for a JSON array of absolute URL texts (an empty one included).
bool read_deep_link_payload(std::string_view payload);

// Shows "main" for a readable link payload; the links themselves are not used.
void handle_deep_link_open(ApplicationHandle app, const std::string& payload);
// What the link listener calls, with the handle it captured.
void handle_deep_link_open_entry(const ApplicationHandle& captured, const std::string& payload);

// Autostart, desktop shortcut and the marker, once per user. The tray's check item (may be
// null) takes the autostart state read back after the switch.
void run_first_run_work(const ApplicationHandle& app,
                        const std::shared_ptr<CheckItemBackend>& autostart_item);

}  // namespace plumora
