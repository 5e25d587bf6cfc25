// The one way onto the event-loop thread: the GLib default main context, which the desktop's
// loop runs. Work posted from other threads is queued there; work from the loop thread runs at
// once, so a call that waits for an answer never deadlocks on itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/result.h"

namespace plumora::gtk {

inline constexpr const char* LOOP_ENDED_ERROR = "the event loop no longer takes work";

class MainThread {
 public:
  // The calling thread becomes the loop thread.
  MainThread() : loop_thread_(std::this_thread::get_id()) {}

  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }
  bool accepting() const { return accepting_.load(); }
  // From now on post() and call() fail; queued work is left to the ending process.
  void stop_accepting() { accepting_.store(false); }

  // Inline on the loop thread; queued otherwise. Fails once the loop takes no more work.
  Status post(std::function<void()> task);
  // Queues even after stop_accepting(): the desktop's own ending steps use it.
  static void queue(std::function<void()> task);

  // Runs fn on the loop thread and waits for its answer.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn);

 private:
  std::thread::id loop_thread_;
  std::atomic<bool> accepting_{true};
};

namespace detail {
// One answer handed from the loop thread to a waiting thread. A task dropped unrun answers
// with an error instead, so the waiter never hangs on it.
template <class T>
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> value;

  void give(Result<T> v) {
    std::lock_guard lock(mu);
    if (!value) value.emplace(std::move(v));
    cv.notify_all();
  }
  Result<T> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value(); });
    return std::move(*value);
  }
};

template <class T>
struct AnswerGuard {
  std::shared_ptr<Answer<T>> answer;
  ~AnswerGuard() {
    if (answer) answer->give(make_error(LOOP_ENDED_ERROR));
  }
};
}  // namespace detail

template <class T>
Result<T> MainThread::call(std::function<Result<T>()> fn) {
  if (on_loop_thread()) return fn();
  auto answer = std::make_shared<detail::Answer<T>>();
  // Made in place: a temporary guard would answer with the error as it goes.
  auto guard = std::shared_ptr<detail::AnswerGuard<T>>(new detail::AnswerGuard<T>{answer});
  Status posted = post([fn = std::move(fn), guard]() {
    auto result = fn();
    guard->answer->give(std::move(result));
  });
  guard.reset();
  if (!posted.ok()) return std::move(posted).take_error();
  return answer->wait();
}

}  // namespace plumora::gtk
