// What a web view does with a download: it saves it in the user's download folder under a free
// name (never over a file that is there), written under a temporary name and moved into place
// when whole, and tells the user how it went: a desktop notification, or a console line when no
// notification service answers.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <set>

#include "platform/application.h"
#include "platform/gtk/notifications.h"

namespace plumora::gtk {

// The temporary files of the downloads under way (event-loop thread).
struct UnfinishedDownloads {
  std::set<std::filesystem::path> temps;
};

struct DownloadServices {
  std::shared_ptr<DesktopNotifications> notifications;  // null: console lines only
  std::shared_ptr<OpenerComponent> opener;  // null: a finished notification opens nothing
  std::shared_ptr<Runtime> runtime;         // the notification calls wait on workers
  std::shared_ptr<SystemServices> system;   // console lines
  std::shared_ptr<UnfinishedDownloads> unfinished = std::make_shared<UnfinishedDownloads>();
};

// The user's download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else $HOME/Downloads.
std::filesystem::path download_directory();

// The program ends: a download cut short leaves nothing behind (event-loop thread).
void remove_unfinished_downloads(UnfinishedDownloads& unfinished);

// Takes every download of the context's web views from now on (event-loop thread).
void watch_downloads(WebKitWebContext* context, std::shared_ptr<const DownloadServices> services);

}  // namespace plumora::gtk
