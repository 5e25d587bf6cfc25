#include "platform/gtk/components_gtk.h"

namespace plumora::gtk {

namespace {
struct StubTrayHandle final : TrayHandleBackend {
  std::string tray_id;
  const std::string& id() const override { return tray_id; }
};

struct StubTray final : TrayComponent {
  Result<MenuEntry> make_item(std::string id, std::string text, bool enabled,
                              std::optional<std::string> accelerator) override {
    return MenuEntry{.kind = MenuEntry::Kind::Item,
                     .id = std::move(id),
                     .text = std::move(text),
                     .enabled = enabled,
                     .accelerator = std::move(accelerator)};
  }
  Result<MenuEntry> make_check_item(std::string id, std::string text, bool enabled, bool checked,
                                    std::optional<std::string> accelerator) override {
    return MenuEntry{.kind = MenuEntry::Kind::Check,
                     .id = std::move(id),
                     .text = std::move(text),
                     .enabled = enabled,
                     .checked = checked,
                     .accelerator = std::move(accelerator)};
  }
  Result<MenuEntry> make_separator() override {
    return MenuEntry{.kind = MenuEntry::Kind::Separator};
  }
  Result<Menu> make_menu(std::vector<MenuEntry> entries) override {
    return Menu{std::move(entries)};
  }
  Result<TrayHandle> build_tray(TraySpec spec) override {
    auto handle = std::make_shared<StubTrayHandle>();
    handle->tray_id = spec.id;
    return TrayHandle(handle);
  }
};
}  // namespace

std::shared_ptr<TrayComponent> make_tray_component(const ApplicationContext&,
                                                   std::function<void(std::function<void()>)>) {
  return std::make_shared<StubTray>();
}

}  // namespace plumora::gtk
