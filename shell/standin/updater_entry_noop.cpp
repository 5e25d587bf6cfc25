// Update entry points that do nothing, linked only while the updater's own are not in the tree.
#include "updater/entry.h"

namespace plumora {

void run_startup_update_check(ApplicationHandle) {}
void run_manual_update_check(ApplicationHandle) {}
void startup_check_task(ApplicationHandle) {}
void manual_check_task(ApplicationHandle) {}

}  // namespace plumora
