// What a web view does with a download: it saves it in the user's download folder under a free
// name (never over a file that is there), written in a folder of the program's own and moved
// into place when whole, and tells the user how it went: a desktop notification, or a console line
// when no notification service answers.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/application.h"
#include "platform/gtk/notifications.h"

namespace plumora::gtk {

// The folders of the program's own that the downloads under way are written in (event-loop
// thread).
struct UnfinishedDownloads {
  std::set<std::filesystem::path> temp_folders;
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

// The window's rule for an address: true when the window keeps it, false when it sent it
// elsewhere (the system browser) or refused it.
using KeepsAddress = std::function<bool(const std::string& uri)>;

// Clicks of the view's pages on links with `download` to the page's own site or a data: address
// start the engine's own download, so that every one a page starts arrives (a blob: link stays
// a navigation, which keeps the blob alive); one answered from an address that keeps() does not
// keep ends without a word (event-loop thread).
void hand_link_downloads_to_engine(WebKitWebView* view, KeepsAddress keeps);

}  // namespace plumora::gtk
