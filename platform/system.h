// Paths, environment, processes and console: they belong to the running application so that
// tests can replace them. Files are the real file system everywhere (lib/files.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/files.h"
#include "lib/result.h"

namespace plumora {

// ---- environment ----
struct EnvValue {
  enum class State { NotSet, NotUnicode, Value };
  State state = State::NotSet;
  std::string value;
};

// ---- processes ----
constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;  // kept for the record; acts only on Windows

struct ProcessCommand {
  std::string program;  // a bare name is looked up next to the executable, then on PATH
  std::vector<std::string> args;
  uint32_t creation_flags = 0;
};

struct ProcessOutput {
  int exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class SystemServices {
 public:
  virtual ~SystemServices() = default;
  virtual Result<std::filesystem::path> temp_directory() = 0;
  virtual Result<std::filesystem::path> current_executable_path() = 0;
  // The user's data folder joined with the bundle identifier.
  virtual Result<std::filesystem::path> app_data_directory() = 0;
  virtual EnvValue read_env(std::string_view name) = 0;
  // No standard input; output captured; waits for the end.
  virtual Result<ProcessOutput> run_process(const ProcessCommand& command) = 0;
  // Starts and lets go; inherits working folder and environment.
  virtual Status start_process(const ProcessCommand& command) = 0;
  virtual void print_stdout(std::string_view text) = 0;
  virtual void print_stderr(std::string_view text) = 0;
};

}  // namespace plumora
