// Shared parts of the shell's unit tests: a small context, a scratch folder, and a whole run
// of the program on the in-memory desktop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory/memory_desktop.h"
#include "shell/navigation.h"
#include "shell/startup.h"

namespace plumora {
// What the in-memory desktop recorded, in the tests' short form: Op::Navigate.
using Op = memory::OperationKind;
}  // namespace plumora

namespace plumora::testing {

// The error page of the in-memory desktop's default local origin, as the setup step derives it.
inline constexpr const char* MEMORY_ERROR_PAGE_URL = "http://app.localhost/error.html";

inline ApplicationContext small_context() {
  ApplicationContext context;
  context.config.product_name = "PlumoraOrvane";
  context.config.identifier = "com.plumora.desktop";
  context.config.version_text = "0.2.15";
  context.package_info.version = parse_semantic_version("0.2.15").value();
  context.default_window_icon = RgbaImage{1, 1, {1, 2, 3, 4}};
  return context;
}

inline std::vector<memory::Operation> operations_on(const memory::MemoryDesktop& desktop,
                                                    std::string_view target) {
  std::vector<memory::Operation> out;
  for (const auto& op : desktop.operations()) {
    if (op.target == target) out.push_back(op);
  }
  return out;
}

inline std::vector<Op> kinds_of(const std::vector<memory::Operation>& ops) {
  std::vector<Op> out;
  for (const auto& op : ops) out.push_back(op.kind);
  return out;
}

// A folder of its own under the system's temporary folder, removed afterwards.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::random_device seed;
    path = std::filesystem::temp_directory_path() /
           ("plumora-shell-test-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The whole program on the in-memory desktop: run_application on a thread of its own, ended
// through end_process when the test has not ended it.
class RunningProgram {
 public:
  explicit RunningProgram(memory::MemoryDesktop& desktop) : desktop_(desktop) {}
  ~RunningProgram() { finish(); }

  void start() {
    runner_ = std::thread([this] { exit_code_ = run_application(desktop_); });
  }
  void start_with(ContextBuilder builder) {
    runner_ = std::thread([this, builder] { exit_code_ = run_application(desktop_, builder); });
  }
  // The code run_application gave back; ends the program first if it still runs.
  int finish() {
    if (runner_.joinable()) {
      if (!desktop_.exit_code()) desktop_.end_process(0);
      runner_.join();
    }
    return exit_code_;
  }
  int wait_for_end() {
    if (runner_.joinable()) runner_.join();
    return exit_code_;
  }

 private:
  memory::MemoryDesktop& desktop_;
  std::thread runner_;
  std::atomic<int> exit_code_{-1};
};

// Sets the process-wide error-page address to the value every setup in these tests derives.
inline void use_memory_error_page() {
  ERROR_PAGE_URL.set(MEMORY_ERROR_PAGE_URL);
}

}  // namespace plumora::testing
