/*
 * Starts POSIX threads and wraps each one in a movable owner. start_thread hands pthread_create a
 * heap block holding the name and the body. On the new thread, run_thread_body takes that block
 * over, names the thread and runs the body. Thread keeps the id and a running flag that join and
 * detach clear. Move assignment and the destructor join any thread the flag still marks.
 */
#include "lib/thread.h"

#include <memory>
#include <system_error>
#include <utility>

namespace plumora {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

// noexcept: an exception that leaves a thread's body ends the process.
void* run_thread_body(void* raw) noexcept {
  // The unique_ptr frees the block with the name and body once the body returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  // Named from inside, so that the name is there before the body runs.
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), running_(std::exchange(other.running_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Joining first keeps the thread owned here from being left unjoined when its id is
    // overwritten.
    if (running_) join();
    id_ = other.id_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (running_) join();
}

void Thread::join() {
  if (!running_) return;
  pthread_join(id_, nullptr);
  running_ = false;
}

void Thread::detach() {
  if (!running_) return;
  pthread_detach(id_);
  running_ = false;
}

Result<Thread> start_thread(ThreadSpec spec, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return make_error(std::generic_category().message(rc));
  }
  if (spec.stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, spec.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return make_error(std::generic_category().message(rc));
    }
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(spec.name), std::move(body)});
  Thread thread;
  int rc = pthread_create(&thread.id_, &attr, run_thread_body, start.get());
  // The attribute object may be destroyed once pthread_create has used it; the new thread is
  // unaffected.
  pthread_attr_destroy(&attr);
  if (rc != 0) return make_error(std::generic_category().message(rc));
  // This is released only after success. After a failed create, the unique_ptr still frees the
  // block that no thread received.
  start.release();  // the thread owns it now
  thread.running_ = true;
  return thread;
}

}  // namespace plumora
