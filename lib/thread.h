// The one way the program starts a thread: named, with the system's default stack or a given
// size, and a thread the system refuses is an error value rather than an exception. The
// program's threads are listed in platform/application.h.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "lib/result.h"

namespace plumora {

struct ThreadSpec {
  std::string name;       // for the system's tools; Linux keeps the first 15 bytes
  size_t stack_size = 0;  // 0: the system's default
};

// A started thread. Its owner joins it or lets it go; one still joinable at destruction is
// joined then. A body that throws ends the process, as with std::thread.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return running_; }
  void join();
  // The thread ends by itself; nobody waits for it.
  void detach();

 private:
  friend Result<Thread> start_thread(ThreadSpec spec, std::function<void()> body);
  pthread_t id_{};
  bool running_ = false;
};

// The error's text is the system's reason ("Resource temporarily unavailable").
Result<Thread> start_thread(ThreadSpec spec, std::function<void()> body);

}  // namespace plumora
