/*
 * Supplies the non-inline parts of the application layer. It names each component variant, wraps
 * registrations in ComponentSpec, and ends the process when a part is missing. It also looks up
 * per-component settings, binds window event handlers to a weakly held application, and runs a
 * body on a thread with a chosen stack, joining it.
 */
#include "platform/application.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "lib/thread.h"

namespace plumora {

namespace {
// Combines several lambdas into one callable so std::visit picks the lambda whose parameter
// matches the active alternative.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
// Deduction guide so Overloaded{...} deduces its bases from the lambdas passed.
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;
}  // namespace

std::string_view component_identifier(const ComponentSpec& component) {
  // Every alternative of ComponentSpec needs a lambda here, or the visit does not compile.
  return std::visit(Overloaded{
                        [](const SingleInstanceRegistration&) { return "single-instance"; },
                        [](const WindowStateRegistration&) { return "window-state"; },
                        [](const UpdaterRegistration&) { return "updater"; },
                        [](const DeepLinkRegistration&) { return "deep-link"; },
                        [](const OpenerRegistration&) { return "opener"; },
                        [](const DialogRegistration&) { return "dialog"; },
                        [](const NotificationRegistration&) { return "notification"; },
                        [](const AutostartRegistration&) { return "autostart"; },
                    },
                    component);
}

ComponentSpec single_instance_component(SecondInstanceCallback callback) {
  return SingleInstanceRegistration{std::move(callback)};
}
ComponentSpec window_state_component(uint32_t flags, std::vector<std::string> excluded_labels) {
  return WindowStateRegistration{flags, std::move(excluded_labels)};
}
ComponentSpec updater_component() {
  return UpdaterRegistration{};
}
ComponentSpec deep_link_component() {
  return DeepLinkRegistration{};
}
ComponentSpec opener_component() {
  return OpenerRegistration{};
}
ComponentSpec dialog_component() {
  return DialogRegistration{};
}
ComponentSpec notification_component() {
  return NotificationRegistration{};
}
ComponentSpec autostart_component(std::vector<std::string> launch_args) {
  return AutostartRegistration{std::move(launch_args)};
}

void unregistered_component(std::string_view identifier) {
  std::string line =
      "fatal: the \"" + std::string(identifier) + "\" component was used but never registered\n";
  // Written and flushed by hand because abort is not required to flush stdio buffers, which could
  // lose the message.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

const nlohmann::json* component_setting(const ApplicationHandle& app, std::string_view component) {
  const auto& settings = app_context(app).config.component_settings;
  auto it = settings.find(std::string(component));
  // A pointer into the context's map, valid only while that context lives.
  return it == settings.end() ? nullptr : &it->second;
}

std::vector<WindowEventHandler> bind_window_event_handlers(
    const std::vector<AppWindowEventHandler>& handlers,
    std::weak_ptr<const ApplicationParts> parts) {
  std::vector<WindowEventHandler> bound;
  bound.reserve(handlers.size());
  for (const auto& handler : handlers) {
    // A weak share: the windows that call these belong to the parts themselves.
    bound.push_back([handler, parts](const PageWindow& window, WindowEvent& event) {
      auto live = parts.lock();
      handler(live ? ApplicationHandle(std::move(live)) : ApplicationHandle(), window, event);
    });
  }
  return bound;
}

ThreadOutcome run_on_sized_thread(const std::string& name, size_t stack_size,
                                  const std::function<void()>& body) {
  bool threw = false;
  // Capturing by reference is sound only because the thread is joined before this function
  // returns. The catch keeps an escaping exception from reaching std::terminate.
  auto thread = start_thread({name, stack_size}, [&body, &threw] {
    try {
      body();
    } catch (...) {
      threw = true;
    }
  });
  // The body never ran when no thread was created.
  if (!thread) return ThreadOutcome::NotCreated;
  thread->join();
  // Read only after join, so the write made on the other thread is visible here.
  return threw ? ThreadOutcome::EndedAbnormally : ThreadOutcome::Finished;
}

}  // namespace plumora
