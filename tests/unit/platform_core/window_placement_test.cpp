#include "platform/window_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace plumora {
namespace {

TEST(CentredPosition, Table) {
  constexpr int32_t MIN = std::numeric_limits<int32_t>::min();
  constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
  struct Case {
    MonitorGeometry monitor;
    double w, h;
    WindowPosition expected;
  } cases[] = {
      // splash, 500 x 384
      {{0, 0, 1920, 1080, 1.5}, 500, 384, {585, 252}},
      {{-1920, 0, 1920, 1080, 1.0}, 500, 384, {-1210, 348}},
      {{0, 0, 1921, 1080, 1.5}, 500, 384, {585, 252}},
      {{100, 0, 600, 1080, 1.5}, 500, 384, {100 - 75, 252}},
      // progress window, 460 x 260
      {{0, 0, 1920, 1080, 1.5}, 460, 260, {615, 345}},
      {{-1920, 0, 1920, 1080, 1.0}, 460, 260, {-1190, 410}},
      {{0, 0, 1367, 768, 1.0}, 460, 260, {453, 254}},
      {{100, 50, 801, 600, 2.0}, 460, 260, {41, 90}},  // -59.5 truncates to -59
      // 460.9 logical pixels truncate to 460 physical ones
      {{0, 0, 1000, 1000, 1.0}, 460.9, 260.9, {270, 370}},
      // NaN and out-of-range sizes
      {{0, 0, 1000, 1000, std::nan("")}, 460, 260, {500, 500}},
      {{0, 0, 1000, 1000, 1e12},
       460,
       260,
       {static_cast<int32_t>((1000 - int64_t{MAX}) / 2),
        static_cast<int32_t>((1000 - int64_t{MAX}) / 2)}},
      {{0, 0, 0, 0, -1e12}, 1, 1, {MIN / 2, MIN / 2}},  // 0 - MIN wraps to MIN
      // sums wrap like 32-bit integers
      {{MAX, MAX, 2, 2, 1.0}, 0, 0, {MIN, MIN}},
      // an unsigned width above the signed range counts as negative
      {{0, 0, 0xFFFFFFFEu, 4, 1.0}, 0, 0, {-1, 2}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(centred_position(c.monitor, c.w, c.h), c.expected) << "case " << i;
  }
}

}  // namespace
}  // namespace plumora
