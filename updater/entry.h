// The two ways into the self-updater: the silent check after start-up and the tray's check.
// Each is the body of a detached worker thread that gets its own clone of the handle.
#pragma once

#include "platform/application.h"

namespace plumora {

// Sleeps 3 s, then runs one silent check.
void run_startup_update_check(ApplicationHandle app);
// Runs one check at once, not silent.
void run_manual_update_check(ApplicationHandle app);

// The check itself; a returned error becomes one line on standard error.
void startup_check_task(ApplicationHandle app);
void manual_check_task(ApplicationHandle app);

}  // namespace plumora
