// Centring a window on the whole area of its monitor (taskbars not taken into account).
#pragma once

#include <cstdint>

#include "platform/window.h"

namespace plumora {

struct WindowPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// A logical size times the scale factor, truncated toward zero and saturated to signed 32 bits
// (NaN gives 0); then the monitor's origin plus half the difference, wrapping like 32-bit ints.
WindowPosition centred_position(const MonitorGeometry& monitor, double width, double height);

// Moves the window to the centre of its monitor; stays put when there is no monitor or the
// lookup fails. Any thread: the window operations run on the event loop.
void center_on_monitor(const PageWindow& window, double width, double height);

}  // namespace plumora
