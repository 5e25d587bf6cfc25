// When a window's failure page tries the address that failed again: after growing delays, and
// at once when the desktop reports that the network is back; and how long one of these retries
// may hang. No engine and no clock here: the backend feeds it the window's load events and its
// timers, and carries out the retries.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace plumora {

// The wait before the retry that follows the n-th failure in a row (n from 1): 5 s, 15 s,
// 30 s, then 60 s every time.
std::chrono::seconds retry_delay(unsigned failures);

// How long a retry the failure page started itself may go without an answer (a commit) or a
// failure: a service that accepts and never answers would hold it, and the retries after it,
// for good. One that runs out is stopped and counts as another failure.
inline constexpr std::chrono::seconds RETRY_BOUND{30};

struct LoadRetry {
  // A top-level load of the address failed and the failure page shows it: the wait until the
  // next retry, to be armed now (it replaces any earlier one).
  std::chrono::seconds failed(const std::string& address);
  // A load of the window's page started (a retry, the page's button, any other): a wait that
  // runs out meanwhile does not cut it short. True when it is the retry that due() gave: the
  // bound (RETRY_BOUND) is to be armed for it now. Any other load, the student's own, is never
  // bounded, and a bound armed before is off.
  bool started();
  // The load under way has its answer: the page committed. Its bound is off.
  void committed();
  // A load in the window came to an end without failing: no more retries.
  void loaded();
  // The armed wait has run out, or the network came back: the address to load again, or
  // nothing when no failure waits for a retry (the page loaded meanwhile, or a retry is already
  // on its way).
  std::optional<std::string> due();
  // The bound armed at started() has run out. True when the retry it was armed for has neither
  // committed nor failed nor given way to another load: it is to be stopped, and its end
  // reported to failed() like any failure.
  bool bound_ran_out();

  bool waiting() const { return address_.has_value() && !in_flight_; }
  unsigned failures() const { return failures_; }

 private:
  std::optional<std::string> address_;  // the address that failed last, while retries go on
  unsigned failures_ = 0;               // failures in a row
  bool in_flight_ = false;              // a retry has been started and has not ended yet
  bool retry_asked_ = false;            // due() gave the address; its load has not started
  bool bounded_ = false;                // the load under way is that retry, not committed yet
};

}  // namespace plumora
