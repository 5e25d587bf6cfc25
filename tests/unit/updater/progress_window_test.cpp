/*
 * Checks the updater's download-progress window on the in-memory desktop: its spec, its centring
 * on the monitor, the replacement of an earlier window, and its silent failures. Each test opens
 * the window through open_progress_window and then reads back what the desktop recorded under the
 * "update-progress" label.
 */
#include "updater/progress_window.h"

#include <gtest/gtest.h>

#include "tests/unit/updater/support.h"

namespace plumora {
namespace {

using memory::MemoryDesktop;

class ProgressWindowTest : public ::testing::Test {
 protected:
  MemoryDesktop desktop;
  ApplicationHandle app =
      desktop.make_app(testing::updater_context(testing::updater_settings("http://h/x")));
};

TEST_F(ProgressWindowTest, BuiltOnTheLoopAndCentred) {
  // At scale 2.0 the 460 by 260 window covers 920 by 520, so centring gives y = 50 + (600 - 520) /
  // 2 = 90 and x = 100 + (801 - 920) / 2, where the odd width leaves a half pixel that the
  // expected 41 settles.
  desktop.script().monitor = MonitorGeometry{100, 50, 801, 600, 2.0};
  auto window = open_progress_window(app, "1.2.3");
  ASSERT_TRUE(window);
  auto record = desktop.window("update-progress");
  ASSERT_TRUE(record);
  const WindowSpec& spec = record->spec;
  EXPECT_EQ(spec.title, "正在下载更新 1.2.3");
  ASSERT_TRUE(std::holds_alternative<AppPage>(spec.page));
  EXPECT_EQ(std::get<AppPage>(spec.page).name, "update-progress.html");
  EXPECT_EQ(spec.inner_size.width, 460);
  EXPECT_EQ(spec.inner_size.height, 260);
  // No minimum size is set, and the window can't be resized anyway.
  EXPECT_FALSE(spec.min_inner_size);
  // Built hidden, placed, then shown and focused: it never appears where the system put it.
  EXPECT_FALSE(spec.visible);
  EXPECT_TRUE(record->visible && record->focused);
  EXPECT_FALSE(spec.resizable || spec.minimizable || spec.maximizable || spec.decorations ||
               spec.shadow);
  EXPECT_TRUE(spec.transparent && spec.always_on_top);
  EXPECT_FALSE(spec.user_agent || spec.initialization_script || spec.on_navigation ||
               spec.on_page_load);
  EXPECT_EQ(record->position, std::make_pair(41, 90));
}

TEST_F(ProgressWindowTest, ReplacesAnEarlierWindow) {
  auto first = open_progress_window(app, "1.0.0");
  ASSERT_TRUE(first);
  auto second = open_progress_window(app, "2.0.0");
  ASSERT_TRUE(second);
  // A second call closes the first window and builds a new one rather than reusing it.
  EXPECT_FALSE(first->same_window(*second));
  auto ops = desktop.operations();
  std::vector<Op> kinds;
  for (const auto& op : ops) {
    // Only operations on this label count, so anything else the desktop records is left out of the
    // sequence.
    if (op.target == "update-progress") kinds.push_back(op.kind);
  }
  EXPECT_EQ(kinds, (std::vector<Op>{Op::Build, Op::Move, Op::Show, Op::Focus, Op::Close, Op::Build,
                                    Op::Move, Op::Show, Op::Focus}));
  EXPECT_EQ(desktop.window("update-progress")->spec.title, "正在下载更新 2.0.0");
}

TEST_F(ProgressWindowTest, FailuresGiveNothingQuietly) {
  desktop.script().build_failures["update-progress"] = "no display";
  EXPECT_FALSE(open_progress_window(app, "1.2.3"));
  // Each failure is undone before the next case so that later cases reach the further steps.
  desktop.script().build_failures.clear();

  desktop.script().loop_refuses_work = true;
  EXPECT_FALSE(open_progress_window(app, "1.2.3"));
  desktop.script().loop_refuses_work = false;

  // No monitor, or a failed lookup: the window comes back where the system put it.
  desktop.script().monitor = std::nullopt;
  auto unplaced = open_progress_window(app, "1.2.3");
  ASSERT_TRUE(unplaced);
  EXPECT_FALSE(desktop.window("update-progress")->position);
  EXPECT_TRUE(desktop.window("update-progress")->visible) << "shown where the system puts it";
  desktop.script().monitor_error = "lookup failed";
  ASSERT_TRUE(open_progress_window(app, "1.2.3"));
  EXPECT_FALSE(desktop.window("update-progress")->position);

  // Failures print nothing and raise no dialog.
  EXPECT_EQ(desktop.stdout_text(), "");
  EXPECT_TRUE(desktop.dialogs().empty());
}

}  // namespace
}  // namespace plumora
