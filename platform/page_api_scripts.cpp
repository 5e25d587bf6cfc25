/*
 * Returns the page API script texts, one per page API, from framework to window-state, in a fixed
 * order.
 */
#include "platform/context.h"

namespace plumora {

std::vector<std::string> page_api_scripts() {
  return {
      "/* framework page API */", "/* autostart page API */",    "/* deep-link page API */",
      "/* dialog page API */",    "/* notification page API */", "/* opener page API */",
      "/* updater page API */",   "/* window-state page API */",
  };
}

}  // namespace plumora
