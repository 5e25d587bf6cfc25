#include "platform/gtk/components_gtk.h"

namespace plumora::gtk {

namespace {
struct StubWindowStateStore final : WindowStateStore {
  bool restore(const std::string&, GtkWindow*) override { return true; }
  void track(const std::string&, GtkWindow*) override {}
  void save() override {}
};
}  // namespace

std::shared_ptr<WindowStateStore> make_window_state_store(const std::string&, uint32_t,
                                                          std::vector<std::string>) {
  return std::make_shared<StubWindowStateStore>();
}

}  // namespace plumora::gtk
