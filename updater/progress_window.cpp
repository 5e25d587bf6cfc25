#include "updater/progress_window.h"

#include "platform/window_placement.h"

namespace plumora {

WindowSpec progress_window_spec(std::string_view version) {
  WindowSpec spec;
  spec.label = std::string(PROGRESS_WINDOW_LABEL);
  spec.page = AppPage{std::string(PROGRESS_PAGE)};
  spec.title = std::string(PROGRESS_TITLE_PREFIX) + std::string(version);
  spec.inner_size = PROGRESS_WINDOW_SIZE;
  spec.resizable = false;
  spec.minimizable = false;
  spec.maximizable = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.shadow = false;
  // Built hidden and shown once centred, so that it never appears where the system put it.
  spec.visible = false;
  return spec;
}

void build_progress_window(const ApplicationHandle& app, const ProgressWindowSender& sender,
                           const std::string& version) {
  Result<PageWindow> built = build_window(app, progress_window_spec(version));
  try {
    sender->set_value(std::move(built));
  } catch (const std::future_error&) {
    // Already answered; nothing waits for a second answer.
  }
}

std::optional<PageWindow> open_progress_window(const ApplicationHandle& app,
                                               std::string_view version) {
  if (auto old = find_window(app, PROGRESS_WINDOW_LABEL)) (void)close_window(*old);

  auto sender = std::make_shared<std::promise<Result<PageWindow>>>();
  std::future<Result<PageWindow>> receiver = sender->get_future();
  // The task owns the only sender: dropped unrun, the promise breaks and the wait ends.
  auto task = [app, sender = std::move(sender), version = std::string(version)]() mutable {
    build_progress_window(app, sender, version);
    sender.reset();
  };
  if (!post_to_event_loop(app, std::move(task)).ok()) return std::nullopt;

  std::optional<PageWindow> window;
  try {
    Result<PageWindow> built = receiver.get();
    if (!built) return std::nullopt;
    window = std::move(built).value();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
  center_on_monitor(*window, PROGRESS_WINDOW_SIZE.width, PROGRESS_WINDOW_SIZE.height);
  (void)show_window(*window);
  (void)focus_window(*window);
  return window;
}

}  // namespace plumora
