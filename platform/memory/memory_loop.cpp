// The in-memory desktop's event loop, a thread of its own that runs queued tasks, and its
// manual clock with the worker threads it governs.
#include <algorithm>

#include "platform/memory/memory_state.h"

namespace plumora::memory {

// Set to true only inside the thread body that start_worker launches, so sleep_for parks that
// thread on the manual clock instead of moving the clock itself.
thread_local bool tls_is_worker = false;
// Set once by loop_main; post, on_loop, close and navigate check it to run work inline or to queue
// it behind the current task, since a loop thread waiting on its own queue would never wake.
thread_local bool tls_is_loop = false;

void State::record(OperationKind kind, std::string target, std::string detail) {
  std::lock_guard lock(mu);
  ops.push_back({kind, std::move(target), std::move(detail)});
}

void State::loop_main() {
  tls_is_loop = true;
  std::unique_lock lock(mu);
  while (true) {
    // Stopping wins over pending work: once loop_stopped is set, tasks still queued are dropped
    // rather than run.
    cv.wait(lock, [&] { return loop_stopped || !queue.empty(); });
    if (loop_stopped) {
      queue.clear();
      loop_busy = false;
      cv.notify_all();
      return;
    }
    auto task = std::move(queue.front());
    queue.pop_front();
    // loop_busy stays true while the task runs with mu released, so quiet_locked cannot report
    // quiet in the gap between popping a task and finishing it.
    loop_busy = true;
    // The task runs without mu held because tasks call record, op and the recorders, which all
    // lock the same non-recursive mutex.
    lock.unlock();
    task();
    lock.lock();
    loop_busy = false;
    // Wakes settle, whose wait checks quiet_locked after each task.
    cv.notify_all();
  }
}

Status State::post(std::function<void()> task) {
  // Checked before the inline case, so a script that refuses work fails even posts made from the
  // loop thread.
  if (script.loop_refuses_work) return failure(LOOP_ENDED_ERROR);
  if (tls_is_loop) {
    // On the loop thread a posted task runs at once, ahead of anything already queued; queue_later
    // is the way to go behind the queue instead.
    task();
    return success();
  }
  return queue_later(std::move(task));
}

Status State::queue_later(std::function<void()> task) {
  std::lock_guard lock(mu);
  // After stop_loop no task is accepted, because the loop thread has already exited or is about
  // to.
  if (loop_stopped) return failure(LOOP_ENDED_ERROR);
  queue.push_back(std::move(task));
  cv.notify_all();
  return success();
}

void State::stop_loop() {
  std::lock_guard lock(mu);
  loop_stopped = true;
  cv.notify_all();
}

void State::sleep_for(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mu);
  // A thread that is not a worker moves the clock forward itself and returns at once.
  if (!tls_is_worker) {
    // The test's own thread: nobody else would move the clock for it.
    clock += duration;
    cv.notify_all();
    return;
  }
  // The Sleeper lives on this thread's stack; its address in sleepers stays valid because advance
  // removes it before setting woken, and this thread waits until then.
  Sleeper me{clock + duration};
  sleepers.push_back(&me);
  // A parked worker no longer counts as running, which lets settle reach quiet while workers
  // sleep.
  --running_workers;
  cv.notify_all();
  cv.wait(lock, [&] { return me.woken; });
  // advance() removed us and counted us running again before waking us.
}

void State::settle() {
  std::unique_lock lock(mu);
  // The limit is real time, not the manual clock; running out of it throws rather than hanging the
  // test.
  if (!cv.wait_for(lock, kSettleLimit, [&] { return quiet_locked(); })) {
    throw std::runtime_error("memory desktop did not settle: a thread is still busy");
  }
}

// Wakes sleepers one deadline at a time up to clock plus duration, settling after each step. For
// example, with sleepers due at 5s and 8s, advance(10s) sets the clock to 5s, wakes the first and
// settles, then goes to 8s, then to 10s. A woken worker that sleeps again with a deadline inside
// the target is found on a later pass.
void State::advance(std::chrono::nanoseconds duration) {
  // Settling first lets running workers park so their deadlines are in sleepers before the target
  // is scanned.
  settle();
  std::chrono::steady_clock::time_point target;
  {
    std::lock_guard lock(mu);
    target = clock + duration;
  }
  while (true) {
    {
      std::lock_guard lock(mu);
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto* s : sleepers) {
        if (s->deadline <= target && (!next || s->deadline < *next)) next = s->deadline;
      }
      if (!next) {
        clock = target;
        break;
      }
      // std::max keeps the clock from going backwards.
      clock = std::max(clock, *next);
      for (auto it = sleepers.begin(); it != sleepers.end();) {
        // Every sleeper whose deadline has been reached is woken together, so two workers due at
        // the same instant resume in the same step.
        if ((*it)->deadline <= clock) {
          (*it)->woken = true;
          // The woken worker is counted as running before it is notified, so the settle that
          // follows waits for it.
          ++running_workers;
          it = sleepers.erase(it);
        } else {
          ++it;
        }
      }
      cv.notify_all();
    }
    settle();
  }
  settle();
}

Status State::start_worker(std::string name, std::function<void()> body) {
  {
    std::lock_guard lock(mu);
    // Counted before the thread exists, so a settle that starts before the thread runs still waits
    // for it.
    ++live_workers;
    ++running_workers;
  }
  // The detached thread holds a shared_ptr to the State, which keeps the State alive for as long
  // as the thread runs.
  auto self = shared_from_this();
  auto thread = start_thread({std::move(name)}, [self, body = std::move(body)] {
    tls_is_worker = true;
    try {
      body();
    } catch (...) {
      self->record(OperationKind::WorkerException, "", "");
    }
    std::lock_guard lock(self->mu);
    --self->live_workers;
    --self->running_workers;
    self->cv.notify_all();
  });
  // When the thread cannot start, the counts are taken back and waiters are woken, so settle does
  // not wait for a worker that never runs.
  if (!thread) {
    std::lock_guard lock(mu);
    --live_workers;
    --running_workers;
    cv.notify_all();
    return std::move(thread).take_error();
  }
  thread->detach();
  return success();
}
}  // namespace plumora::memory
