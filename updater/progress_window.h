// The borderless, always-on-top window that shows a download's progress page.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/application.h"

namespace plumora {

constexpr std::string_view PROGRESS_WINDOW_LABEL = "update-progress";
constexpr std::string_view PROGRESS_PAGE = "update-progress.html";
constexpr std::string_view PROGRESS_TITLE_PREFIX = "正在下载更新 ";
constexpr LogicalSize PROGRESS_WINDOW_SIZE{460, 260};

// What build_window gets for a download of the given version.
WindowSpec progress_window_spec(std::string_view version);

// On an update thread: closes an earlier progress window, has the event loop build a new one
// (hidden), waits for it, centres it and shows and focuses it. Nothing when the window cannot
// be had.
std::optional<PageWindow> open_progress_window(const ApplicationHandle& app,
                                               std::string_view version);

// The task posted to the event loop; answers over the promise exactly once.
using ProgressWindowSender = std::shared_ptr<std::promise<Result<PageWindow>>>;
void build_progress_window(const ApplicationHandle& app, const ProgressWindowSender& sender,
                           const std::string& version);

}  // namespace plumora
