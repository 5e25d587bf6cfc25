/*
 * Turns a logical window size into a physical position centred on its monitor, and moves a window
 * there by asking its backend for the monitor, then for the move, whose status is ignored.
 */
#include "platform/window_placement.h"

#include <cmath>
#include <limits>

namespace plumora {

namespace {

int32_t saturating_i32(double value) {
  // NaN fails every comparison below, so it is caught first; infinities fall into the clamps.
  if (std::isnan(value)) return 0;
  double t = std::trunc(value);
  if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(t);
}

// Two's-complement wrap, done in unsigned arithmetic so that overflow is defined.
int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

int32_t centred_axis(int32_t origin, uint32_t extent, int32_t size) {
  int32_t span = static_cast<int32_t>(extent);
  // C++ division truncates toward zero; difference / 2 cannot overflow.
  return wrap_add(origin, wrap_sub(span, size) / 2);
}

}  // namespace

WindowPosition centred_position(const MonitorGeometry& monitor, double width, double height) {
  // Scale 1.5 and width 400 give w = 600; on a monitor at x 0, 1920 wide, x = (1920 - 600) / 2 =
  // 660.
  int32_t w = saturating_i32(width * monitor.scale_factor);
  int32_t h = saturating_i32(height * monitor.scale_factor);
  return WindowPosition{centred_axis(monitor.x, monitor.width, w),
                        centred_axis(monitor.y, monitor.height, h)};
}

void center_on_monitor(const PageWindow& window, double width, double height) {
  auto monitor = monitor_of_window(window);
  // Either the lookup failed or the backend reports no monitor; the window keeps its place.
  if (!monitor || !monitor->has_value()) return;
  WindowPosition pos = centred_position(**monitor, width, height);
  (void)move_window(window, pos.x, pos.y);
}

}  // namespace plumora
