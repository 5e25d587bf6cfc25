/*
 * Checks that center_on_monitor moves a window exactly once to the centre of the scripted monitor
 * in physical pixels, and that it leaves the window where it is when there is no monitor or the
 * monitor lookup fails. Each case scripts a MemoryDesktop monitor, builds a "splash" window,
 * centres it using a logical size, and then compares the single recorded Move operation's "x,y"
 * detail against the expected text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/window_placement.h"
#include "shell_test_support.h"

namespace plumora {
namespace {

using memory::MemoryDesktop;

// The monitor is given as origin, size and scale; width and height are the window's logical size;
// expected_move is the text "x,y" that the Move operation records.
struct CentringCase {
  const char* name;
  MonitorGeometry monitor;
  double width;
  double height;
  const char* expected_move;
};

// The splash (500 x 384) and progress window (460 x 260) cases, plus the arithmetic's edges.
const CentringCase kCases[] = {
    {"SplashScaled", {0, 0, 1920, 1080, 1.5}, 500, 384, "585,252"},
    {"SplashLeftMonitor", {-1920, 0, 1920, 1080, 1.0}, 500, 384, "-1210,348"},
    {"SplashOddWidthDropsHalfPixel", {0, 0, 1921, 1080, 1.5}, 500, 384, "585,252"},
    {"SplashNarrowMonitor", {300, 0, 600, 1080, 1.5}, 500, 384, "225,252"},
    {"ProgressScaled", {0, 0, 1920, 1080, 1.5}, 460, 260, "615,345"},
    {"ProgressLeftMonitor", {-1920, 0, 1920, 1080, 1.0}, 460, 260, "-1190,410"},
    {"ProgressOddMonitor", {0, 0, 1367, 768, 1.0}, 460, 260, "453,254"},
    {"ProgressTruncatesTowardZero", {100, 50, 801, 600, 2.0}, 460, 260, "41,90"},
    {"NaNScaleCountsZero",
     {0, 0, 1920, 1080, std::numeric_limits<double>::quiet_NaN()},
     500,
     384,
     "960,540"},
    {"HugeScaleSaturates", {0, 0, 1920, 1080, 1e12}, 500, 384, "-1073740863,-1073741283"},
    {"NegativeScaleSaturates", {0, 0, 1920, 1080, -1e12}, 500, 384, "-1073740864,-1073741284"},
    {"SumWrapsAround", {2147483647, 0, 1000, 1080, 1.0}, 500, 384, "-2147483399,348"},
    {"HugeMonitorWidthReadAsSigned", {0, 0, 4294967295u, 1080, 1.0}, 500, 384, "-250,348"},
};

class Centring : public ::testing::TestWithParam<CentringCase> {};

// Worked example for SplashScaled: 500 × 1.5 = 750, (1920 − 750) / 2 = 585, and (1080 − 384 × 1.5)
// / 2 = 252. For ProgressTruncatesTowardZero: (801 − 920) / 2 = −59.5, which becomes −59, and 100
// − 59 = 41.
TEST_P(Centring, MovesToTheMonitorCentreInPhysicalPixels) {
  const CentringCase& c = GetParam();
  MemoryDesktop desktop;
  desktop.script().monitor = c.monitor;
  ApplicationHandle app = desktop.make_app(testing::small_context());
  WindowSpec spec;
  spec.label = "splash";
  auto window = build_window(app, std::move(spec));
  ASSERT_TRUE(window);
  center_on_monitor(*window, c.width, c.height);
  auto moves = desktop.operations_of(Op::Move);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].detail, c.expected_move);
}

// Each instance is named after its case, so those names have to stay unique and limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Centring, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CentringCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CentringWithoutMonitor, LeavesTheWindowWhereItIs) {
  // A missing monitor and a failed lookup both have to leave no Move operation.
  for (bool lookup_fails : {false, true}) {
    MemoryDesktop desktop;
    if (lookup_fails) {
      desktop.script().monitor_error = "display went away";
    } else {
      desktop.script().monitor.reset();
    }
    ApplicationHandle app = desktop.make_app(testing::small_context());
    WindowSpec spec;
    spec.label = "update-progress";
    auto window = build_window(app, std::move(spec));
    ASSERT_TRUE(window);
    center_on_monitor(*window, 460, 260);
    EXPECT_TRUE(desktop.operations_of(Op::Move).empty());
  }
}

}  // namespace
}  // namespace plumora
