#include "platform/gtk/components_gtk.h"

namespace plumora::gtk {

struct SingleInstance {};

bool single_instance_acquire(const std::string&, const std::vector<std::string>&,
                             std::function<void(std::vector<std::string>, std::string)>,
                             std::shared_ptr<SingleInstance>& out_instance) {
  out_instance = std::make_shared<SingleInstance>();
  return true;
}

}  // namespace plumora::gtk
