#include "platform/load_retry.h"

#include <algorithm>
#include <array>

namespace plumora {

std::chrono::seconds retry_delay(unsigned failures) {
  static constexpr std::array<std::chrono::seconds, 4> delays = {
      std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
      std::chrono::seconds(60)};
  if (failures == 0) failures = 1;
  return delays[std::min<size_t>(failures, delays.size()) - 1];
}

std::chrono::seconds LoadRetry::failed(const std::string& address) {
  address_ = address;
  in_flight_ = false;
  ++failures_;
  return retry_delay(failures_);
}

void LoadRetry::started() {
  if (address_) in_flight_ = true;
}

void LoadRetry::loaded() {
  address_.reset();
  in_flight_ = false;
  failures_ = 0;
}

std::optional<std::string> LoadRetry::due() {
  if (!waiting()) return std::nullopt;
  in_flight_ = true;
  return address_;
}

}  // namespace plumora
