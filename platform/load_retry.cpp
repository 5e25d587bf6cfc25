/*
 * Keeps one window's retry state as a small machine that the backend feeds. failed() records the
 * address and counts the failure, and due() hands that address out once per wait. started() says
 * whether the next load is that retry, and loaded() clears everything and resets the count.
 */
#include "platform/load_retry.h"

#include <algorithm>
#include <array>

namespace plumora {

std::chrono::seconds retry_delay(unsigned failures) {
  static constexpr std::array<std::chrono::seconds, 4> delays = {
      std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
      std::chrono::seconds(60)};
  if (failures == 0) failures = 1;
  // A count of 0 is treated as 1. The index is clamped to the last entry, so failure 2 gives 15 s
  // and failure 7 gives 60 s.
  return delays[std::min<size_t>(failures, delays.size()) - 1];
}

std::chrono::seconds LoadRetry::failed(const std::string& address) {
  address_ = address;
  in_flight_ = false;
  retry_asked_ = false;
  bounded_ = false;
  ++failures_;
  return retry_delay(failures_);
}

bool LoadRetry::started() {
  if (address_) in_flight_ = true;
  // Only the load that starts right after due() is the retry; whatever starts later is not.
  bounded_ = address_.has_value() && retry_asked_;
  retry_asked_ = false;
  return bounded_;
}

void LoadRetry::committed() {
  bounded_ = false;
}

void LoadRetry::loaded() {
  address_.reset();
  in_flight_ = false;
  retry_asked_ = false;
  bounded_ = false;
  failures_ = 0;
}

std::optional<std::string> LoadRetry::due() {
  if (!waiting()) return std::nullopt;
  in_flight_ = true;
  retry_asked_ = true;
  return address_;
}

bool LoadRetry::bound_ran_out() {
  if (!bounded_) return false;
  bounded_ = false;
  return true;
}

}  // namespace plumora
