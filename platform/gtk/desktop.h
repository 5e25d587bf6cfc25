// The real desktop: GTK 3, WebKitGTK 4.1 and libsoup 3 on the session's display and D-Bus.
//   int main(int argc, char** argv) {
//     plumora::gtk::GtkDesktop desktop(argc, argv);
//     return plumora::run_application(desktop);
//   }
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/application.h"

namespace plumora::gtk {

class GtkDesktop final : public Desktop {
 public:
  // The calling thread becomes the event-loop thread.
  GtkDesktop(int argc, char** argv);
  ~GtkDesktop() override;

  Result<ApplicationHandle> build_application(ApplicationBuilder builder,
                                              ApplicationContext context) override;
  // Does not return: the process ends when the loop ends.
  int run_event_loop(const ApplicationHandle& app,
                     std::function<void(RunEvent)> on_run_event) override;
  void print_stderr(std::string_view text) override;
  void end_process(int code) override;
  void fatal_error(std::string_view message) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plumora::gtk
