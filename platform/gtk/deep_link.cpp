#include "platform/gtk/components_gtk.h"

namespace plumora::gtk {

namespace {
struct StubUrlScheme final : UrlSchemeComponent {
  std::vector<std::string> configured_schemes() override { return {}; }
  Status register_url_scheme(std::string_view) override { return success(); }
};
}  // namespace

std::shared_ptr<UrlSchemeComponent> make_url_scheme_component(const ApplicationContext&,
                                                              std::shared_ptr<SystemServices>) {
  return std::make_shared<StubUrlScheme>();
}

std::optional<std::string> deep_link_payload_from_args(const ApplicationContext&,
                                                       const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace plumora::gtk
