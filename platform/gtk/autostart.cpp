#include "platform/gtk/components_gtk.h"

namespace plumora::gtk {

namespace {
struct StubAutostart final : AutostartComponent {
  Result<bool> is_enabled() override { return false; }
  Status enable() override { return failure("not ready"); }
  Status disable() override { return failure("not ready"); }
};
}  // namespace

std::shared_ptr<AutostartComponent> make_autostart_component(const ApplicationContext&,
                                                             std::shared_ptr<SystemServices>,
                                                             std::vector<std::string>) {
  return std::make_shared<StubAutostart>();
}

}  // namespace plumora::gtk
