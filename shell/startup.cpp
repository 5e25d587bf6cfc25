/*
 * Runs the process from start to finish. It registers the components and handlers on a builder,
 * builds the application context on a thread with its own stack size, builds the application from
 * both, and then runs the event loop. The context step has two failure paths, each with its own
 * exit. The second-instance and close handlers registered here both lead back to show_main_window
 * or to an orderly exit.
 */
#include "shell/startup.h"

#include <exception>
#include <optional>
#include <utility>

#include "config/context.h"
#include "pages/asset_store.h"
#include "shell/setup.h"

namespace plumora {

ApplicationBuilder make_application_builder() {
  ApplicationBuilder builder;
  // A second launch of the program only brings up the existing "main" window. Its arguments and
  // working directory are ignored.
  builder.register_component(single_instance_component(handle_second_instance))
      .register_component(
          window_state_component(window_state_flags::ALL, {"update-progress", "splash"}))
      .register_component(updater_component())
      .register_component(deep_link_component())
      .register_component(opener_component())
      .register_component(dialog_component())
      .register_component(notification_component())
      .register_component(autostart_component({}))
      .register_window_event_handler(hide_main_on_close)
      .register_setup_hook(setup_application);
  return builder;
}

int run_application(Desktop& desktop) {
  return run_application(desktop, [](std::shared_ptr<const AssetProvider> assets) {
    return build_application_context(std::move(assets));
  });
}

int run_application(Desktop& desktop, const ContextBuilder& build_context) {
  ApplicationBuilder builder = make_application_builder();
  std::shared_ptr<const AssetProvider> assets = make_embedded_asset_store();

  // The worker fills these through its reference captures, and they are read only after
  // run_on_sized_thread has returned. The message is recorded and then rethrown, so the failure
  // path below can name the reason.
  std::optional<ApplicationContext> context;
  std::string failure_reason;
  const ThreadOutcome outcome =
      run_on_sized_thread("context-build", CONTEXT_THREAD_STACK_SIZE, [&] {
        try {
          context = build_context(std::move(assets));
        } catch (const std::exception& e) {
          failure_reason = e.what();
          throw;
        }
      });
  if (outcome == ThreadOutcome::NotCreated) {
    desktop.fatal_error("unable to create thread with 8MiB stack");
    return 1;
  }
  // This covers both a thread that ended abnormally and a builder that left no context. The line
  // printed is, for example, "creating the generated context failed: <what()>". The suffix appears
  // only when an exception message was caught.
  if (outcome == ThreadOutcome::EndedAbnormally || !context) {
    std::string line = "creating the generated context failed";
    if (!failure_reason.empty()) line += ": " + failure_reason;
    desktop.print_stderr(line + "\n");
    desktop.end_process(CONTEXT_FAILURE_EXIT_CODE);
    return CONTEXT_FAILURE_EXIT_CODE;
  }

  auto app = desktop.build_application(std::move(builder), std::move(*context));
  if (!app) {
    desktop.fatal_error("error while building the application: " + app.error().display());
    return 1;
  }
  // The run-event handler ignores every event. Exit comes through exit_application or end_process.
  return desktop.run_event_loop(*app, [](RunEvent) {});
}

void show_main_window(const ApplicationHandle& app) {
  auto main = find_window(app, "main");
  if (!main) return;
  // Focusing does nothing while the window is hidden or minimised, hence this order.
  (void)show_window(*main);
  (void)restore_window(*main);
  (void)focus_window(*main);
}

void handle_second_instance(const ApplicationHandle& app, const std::vector<std::string>&,
                            const std::string&) {
  show_main_window(app);
}

void hide_main_on_close(const ApplicationHandle& app, const PageWindow& window,
                        WindowEvent& event) {
  // Close requests for other windows pass through untouched. The window is hidden before the close
  // is cancelled.
  if (event.kind != WindowEvent::Kind::CloseRequested || window.label() != "main") return;
  (void)hide_window(window);
  if (event.prevent_close) event.prevent_close();
  // Nothing would bring a hidden "main" back: the close ends the program instead.
  if (!app.valid() || tray_host_present(app)) return;
  // The handle is copied into the thread. After the delay it exits with code 0. If the thread is
  // refused, the program exits at once, without the delay.
  auto started = start_worker_thread(app, "close-exit", [app] {
    sleep_for(app, CLOSE_WITHOUT_TRAY_HOST_DELAY);
    exit_application(app, 0);
  });
  if (!started) exit_application(app, 0);
}

}  // namespace plumora
