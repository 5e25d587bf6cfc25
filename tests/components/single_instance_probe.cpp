// A small program that takes part in the single-instance handshake: the first launch prints
// "first" and then each later launch's working directory and arguments as one JSON line.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/gtk/components_gtk.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv, argv + argc);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::shared_ptr<plumora::gtk::SingleInstance> instance;
  auto start = plumora::gtk::single_instance_acquire(
      argv[1], args,
      [](std::vector<std::string> launch_args, std::string cwd) {
        nlohmann::json line = {{"cwd", cwd}, {"args", launch_args}};
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
      },
      instance);
  if (!start.first) {
    if (start.undelivered) std::fprintf(stderr, "%s\n", start.undelivered->display().c_str());
    std::printf("second\n");
    return 0;
  }
  std::printf(instance ? "first\n" : "first without listener\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  return 0;
}
