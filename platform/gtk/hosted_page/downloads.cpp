#include "platform/gtk/hosted_page/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "lib/file_names.h"
#include "lib/text.h"
#include "platform/gtk/xdg.h"

namespace plumora::gtk {

namespace {

constexpr const char* FINISHED_TITLE = "下载完成";
constexpr const char* FAILED_TITLE = "下载失败";
constexpr const char* FINISHED_LINE = "[download] 下载完成: ";
constexpr const char* FAILED_LINE = "[download] 下载失败: ";
constexpr const char* NO_FREE_NAME = "no free file name in the download folder";
constexpr const char* TEMP_PREFIX = ".plumora-download-";
constexpr const char* TEMP_SUFFIX = ".part";
// What the engine adds to the destination for the file it writes before its own move.
constexpr const char* ENGINE_PART_SUFFIX = ".wkdownload";

struct Download {
  std::shared_ptr<const DownloadServices> services;
  std::string name;  // the safe name it is to be saved under
  std::filesystem::path temp;
  std::optional<std::string> error;  // set once it failed
};

// A file of our own, empty, under a random hidden name in the folder; the engine writes there.
Result<std::filesystem::path> reserve_temp(const std::filesystem::path& folder) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path temp = folder / (TEMP_PREFIX + random_hex_token(8) + TEMP_SUFFIX);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return temp;
    }
    if (errno != EEXIST) return make_error(path_display(folder) + ": " + os_error_text(errno));
  }
  return make_error(path_display(folder) + ": " + os_error_text(EEXIST));
}

bool name_taken(const std::filesystem::path& folder, const std::string& name) {
  struct stat st {};
  return ::lstat((folder / name).c_str(), &st) == 0 || errno != ENOENT;
}

// Moves the whole file to the first free name, never over an entry that is there: a name taken
// between the choice and the move is skipped for the next one.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& temp,
                                                const std::string& name) {
  const std::filesystem::path folder = temp.parent_path();
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto free = free_file_name(name, [&](const std::string& n) { return name_taken(folder, n); });
    if (!free) return make_error(NO_FREE_NAME);
    std::filesystem::path target = folder / *free;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    int code = errno;
    if (code == EEXIST) continue;
    if (code != EINVAL && code != ENOSYS) {
      return make_error(path_display(target) + ": " + os_error_text(code));
    }
    // A file system without the no-replace move: a hard link fails on a taken name too.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      return target;
    }
    code = errno;
    if (code == EEXIST) continue;
    return make_error(path_display(target) + ": " + os_error_text(code));
  }
  return make_error(NO_FREE_NAME);
}

void remove_leftovers(const std::filesystem::path& temp) {
  if (temp.empty()) return;
  ::unlink(temp.c_str());
  std::filesystem::path engine_part = temp;
  engine_part += ENGINE_PART_SUFFIX;
  ::unlink(engine_part.c_str());
}

// On a worker: the notification call waits for the service's answer.
void tell(std::shared_ptr<const DownloadServices> services, bool ok, std::string body,
          std::string line, std::optional<std::filesystem::path> opens) {
  auto run = [services, ok, body = std::move(body), line = std::move(line), opens] {
    bool shown = false;
    if (services->notifications) {
      std::function<void()> on_activate;
      if (opens && services->opener) {
        auto opener = services->opener;
        gchar* uri = g_filename_to_uri(opens->c_str(), nullptr, nullptr);
        std::string text = uri ? uri : "";
        g_free(uri);
        if (!text.empty())
          on_activate = [opener, text] { (void)opener->open_in_browser(text, {}); };
      }
      shown = services->notifications
                  ->show(ok ? FINISHED_TITLE : FAILED_TITLE, body, std::move(on_activate))
                  .ok();
    }
    if (shown || !services->system) return;
    if (ok) {
      services->system->print_stdout(line);
    } else {
      services->system->print_stderr(line);
    }
  };
  if (!services->runtime || !services->runtime->start_worker_thread(run).ok()) run();
}

void report_failure(Download& d, const std::string& reason) {
  tell(d.services, false, d.name + ": " + reason, FAILED_LINE + d.name + ": " + reason + "\n",
       std::nullopt);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& d = *static_cast<Download*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  d.name = download_file_name(suggested ? suggested : "", uri ? uri : "");
  const std::filesystem::path folder = download_directory();
  auto temp = [&]() -> Result<std::filesystem::path> {
    if (auto status = ensure_directory(folder); !status.ok()) return status.error();
    return reserve_temp(folder);
  }();
  if (!temp) {
    d.error = temp.error().display();
    webkit_download_cancel(download);
    return TRUE;
  }
  d.temp = *temp;
  d.services->unfinished->temps.insert(d.temp);
  gchar* destination = g_filename_to_uri(d.temp.c_str(), nullptr, nullptr);
  // The temporary file is ours alone; the engine may write over it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, destination);
  g_free(destination);
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto& d = *static_cast<Download*>(data);
  if (!d.error) d.error = error && error->message ? error->message : "unknown error";
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto& d = *static_cast<Download*>(data);
  g_signal_handlers_disconnect_by_data(download, data);
  std::unique_ptr<Download> done(&d);
  d.services->unfinished->temps.erase(d.temp);
  if (d.error) {
    remove_leftovers(d.temp);
    report_failure(d, *d.error);
    return;
  }
  auto placed = move_to_free_name(d.temp, d.name);
  if (!placed) {
    remove_leftovers(d.temp);
    report_failure(d, placed.error().display());
    return;
  }
  std::string shown_name = path_display(placed->filename());
  tell(d.services, true, shown_name, FINISHED_LINE + path_display(*placed) + "\n", *placed);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& services = *static_cast<std::shared_ptr<const DownloadServices>*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Until the engine suggests one: the name a failure before the answer is reported under.
  auto* d = new Download{.services = services, .name = download_file_name("", uri ? uri : "")};
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), d);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), d);
}

void free_services(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<const DownloadServices>*>(data);
}

}  // namespace

std::filesystem::path download_directory() {
  // GLib reads user-dirs.dirs under the XDG configuration folder; it has no default for this one.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir == '/') {
    return dir;
  }
  return home_directory() / "Downloads";
}

void remove_unfinished_downloads(UnfinishedDownloads& unfinished) {
  for (const auto& temp : unfinished.temps) remove_leftovers(temp);
  unfinished.temps.clear();
}

void watch_downloads(WebKitWebContext* context, std::shared_ptr<const DownloadServices> services) {
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started),
                        new std::shared_ptr<const DownloadServices>(std::move(services)),
                        free_services, GConnectFlags(0));
}

}  // namespace plumora::gtk
