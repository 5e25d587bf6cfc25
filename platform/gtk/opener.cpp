#include "platform/gtk/components_gtk.h"

namespace plumora::gtk {

namespace {
struct StubOpener final : OpenerComponent {
  Status open_in_browser(std::string_view, std::optional<std::string>) override {
    return failure("not ready");
  }
};
}  // namespace

std::shared_ptr<OpenerComponent> make_opener_component() {
  return std::make_shared<StubOpener>();
}

}  // namespace plumora::gtk
