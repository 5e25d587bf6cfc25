#include "platform/application.h"

#include <pthread.h>

#include <exception>
#include <memory>

namespace plumora {

ComponentSpec single_instance_component(SecondInstanceCallback callback) {
  ComponentSpec spec{.identifier = "single-instance"};
  spec.on_second_instance = std::move(callback);
  return spec;
}

ComponentSpec window_state_component(uint32_t flags, std::vector<std::string> excluded_labels) {
  ComponentSpec spec{.identifier = "window-state"};
  spec.window_state_flags = flags;
  spec.window_state_excluded = std::move(excluded_labels);
  return spec;
}

ComponentSpec updater_component() {
  return ComponentSpec{.identifier = "updater"};
}
ComponentSpec deep_link_component() {
  return ComponentSpec{.identifier = "deep-link"};
}
ComponentSpec opener_component() {
  return ComponentSpec{.identifier = "opener"};
}
ComponentSpec dialog_component() {
  return ComponentSpec{.identifier = "dialog"};
}
ComponentSpec notification_component() {
  return ComponentSpec{.identifier = "notification"};
}

ComponentSpec autostart_component(std::vector<std::string> launch_args) {
  ComponentSpec spec{.identifier = "autostart"};
  spec.autostart_args = std::move(launch_args);
  return spec;
}

const nlohmann::json* component_setting(const ApplicationHandle& app, std::string_view component) {
  const auto& settings = app_context(app).config.component_settings;
  auto it = settings.find(std::string(component));
  return it == settings.end() ? nullptr : &it->second;
}

namespace {
struct SizedThreadCall {
  const std::function<void()>* body;
  bool threw = false;
};

void* run_sized_thread_body(void* raw) {
  auto* call = static_cast<SizedThreadCall*>(raw);
  try {
    (*call->body)();
  } catch (...) {
    call->threw = true;
  }
  return nullptr;
}
}  // namespace

ThreadOutcome run_on_sized_thread(const std::string& name, size_t stack_size,
                                  const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadOutcome::NotCreated;
  if (pthread_attr_setstacksize(&attr, stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return ThreadOutcome::NotCreated;
  }
  SizedThreadCall call{&body};
  pthread_t thread;
  int created = pthread_create(&thread, &attr, run_sized_thread_body, &call);
  pthread_attr_destroy(&attr);
  if (created != 0) return ThreadOutcome::NotCreated;
  // Linux thread names are at most 15 bytes.
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  return call.threw ? ThreadOutcome::EndedAbnormally : ThreadOutcome::Finished;
}

}  // namespace plumora
