// When a window's failure page tries the address that failed again: after growing delays, and
// at once when the desktop reports that the network is back. No engine and no clock here: the
// backend feeds it the window's load events and its timer, and carries out the retries.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace plumora {

// The wait before the retry that follows the n-th failure in a row (n from 1): 5 s, 15 s,
// 30 s, then 60 s every time.
std::chrono::seconds retry_delay(unsigned failures);

struct LoadRetry {
  // A top-level load of the address failed and the failure page shows it: the wait until the
  // next retry, to be armed now (it replaces any earlier one).
  std::chrono::seconds failed(const std::string& address);
  // A load of the window's page started (a retry, the page's button, any other): a wait that
  // runs out meanwhile does not cut it short.
  void started();
  // A load in the window came to an end without failing: no more retries.
  void loaded();
  // The armed wait has run out, or the network came back: the address to load again, or
  // nothing when no failure waits for a retry (the page loaded meanwhile, or a retry is already
  // on its way).
  std::optional<std::string> due();

  bool waiting() const { return address_.has_value() && !in_flight_; }
  unsigned failures() const { return failures_; }

 private:
  std::optional<std::string> address_;  // the address that failed last, while retries go on
  unsigned failures_ = 0;               // failures in a row
  bool in_flight_ = false;              // a retry has been started and has not ended yet
};

}  // namespace plumora
