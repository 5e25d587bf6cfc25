// The life of the process on its main thread: builder, components, the context thread, the
// application and the event loop; and the small window handlers that start-up wires in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/context.h"

namespace plumora {

inline constexpr size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;
inline constexpr int CONTEXT_FAILURE_EXIT_CODE = 101;

// Builds the context from the asset store on the context thread; throws when that fails.
using ContextBuilder =
    std::function<ApplicationContext(std::shared_ptr<const AssetProvider> assets)>;

// The builder with the eight components, the window-event handler and the setup hook.
ApplicationBuilder make_application_builder();

// Runs the program on the desktop. The real desktop never comes back; the in-memory one gives
// the exit code.
int run_application(Desktop& desktop);
// The same with another context builder (start-up's failure path is tested through it).
int run_application(Desktop& desktop, const ContextBuilder& build_context);

// Shows "main", brings it out of the minimised state and focuses it, when it exists.
void show_main_window(const ApplicationHandle& app);

void handle_second_instance(const ApplicationHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd);

// What a hidden "main" is given to write what hiding writes (the session mirror's activity
// stamp) before a close without a tray host ends the program.
inline constexpr std::chrono::milliseconds CLOSE_WITHOUT_TRAY_HOST_DELAY{1000};

// Closing "main" hides it; every other window closes as usual. With no tray host to bring it
// back, the close then ends the program in the orderly way, once that delay has passed.
void hide_main_on_close(const ApplicationHandle& app, const PageWindow& window, WindowEvent& event);

}  // namespace plumora
