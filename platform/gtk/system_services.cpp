#include "platform/gtk/components_gtk.h"

namespace plumora::gtk {

namespace {
struct StubSystemServices final : SystemServices {
  Result<std::filesystem::path> temp_directory() override { return make_error("not ready"); }
  Result<std::filesystem::path> current_executable_path() override {
    return make_error("not ready");
  }
  Result<std::filesystem::path> app_data_directory() override { return make_error("not ready"); }
  EnvValue read_env(std::string_view) override { return {}; }
  Result<ProcessOutput> run_process(const ProcessCommand&) override {
    return make_error("not ready");
  }
  Status start_process(const ProcessCommand&) override { return failure("not ready"); }
  void print_stdout(std::string_view) override {}
  void print_stderr(std::string_view) override {}
};
}  // namespace

std::shared_ptr<SystemServices> make_system_services(const ApplicationContext&) {
  return std::make_shared<StubSystemServices>();
}

}  // namespace plumora::gtk
