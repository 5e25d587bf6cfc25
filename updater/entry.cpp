/*
 * Both entry points call check_update with the built-in portable sources; only the silent flag,
 * the start-up delay and the log prefix differ. A returned error is only logged, because later
 * failures are shown by the modes themselves.
 */
#include "updater/entry.h"

#include <chrono>

#include "updater/check.h"

namespace plumora {

namespace {
constexpr std::chrono::seconds STARTUP_CHECK_DELAY{3};
}  // namespace

void run_startup_update_check(ApplicationHandle app) {
  sleep_for(app, STARTUP_CHECK_DELAY);
  startup_check_task(std::move(app));
}

void run_manual_update_check(ApplicationHandle app) {
  manual_check_task(std::move(app));
}

void startup_check_task(ApplicationHandle app) {
  if (auto status = check_update(app, true); !status.ok()) {
    print_stderr(app, "[updater] 启动检查失败: " + status.error().text + "\n");
  }
}

void manual_check_task(ApplicationHandle app) {
  if (auto status = check_update(app, false); !status.ok()) {
    print_stderr(app, "[updater] 检查更新失败: " + status.error().text + "\n");
  }
}

}  // namespace plumora
