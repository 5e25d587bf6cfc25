#include "platform/gtk/hosted_page/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "lib/file_names.h"
#include "lib/text.h"
#include "lib/url.h"
#include "platform/gtk/xdg.h"

namespace plumora::gtk {

namespace {

constexpr const char* FINISHED_TITLE = "下载完成";
constexpr const char* FAILED_TITLE = "下载失败";
constexpr const char* FINISHED_LINE = "[download] 下载完成: ";
constexpr const char* FAILED_LINE = "[download] 下载失败: ";
constexpr const char* NO_FREE_NAME = "no free file name in the download folder";
constexpr const char* NOT_A_FILE = "what was written is no longer a plain file";
// The channel of the script below, and the name it leaves on the engine's download.
constexpr const char* LINK_DOWNLOAD_HANDLER = "plumoraLinkDownload";
constexpr const char* LINK_NAME_KEY = "plumora-link-name";
constexpr const char* LINK_RULE_KEY = "plumora-link-rule";

// A click on a link with `download` becomes the engine's own download instead of a navigation,
// which a newer navigation (the next of five links clicked in one go) would cancel before the
// engine took it up. The engine honours `download` on links to the page's origin and data:
// only; others stay navigations. The check runs after the page's own listeners (a link the
// page keeps for itself stays its own); click() on a link outside the document is seen too.
constexpr const char* LINK_DOWNLOAD_SCRIPT = R"js((function () {
  var handler = window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.plumoraLinkDownload;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  function linkOf(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if ((node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) &&
          node.hasAttribute('href')) return node;
    }
    return null;
  }
  function handOn(event) {
    if (event.defaultPrevented) return;
    var link = linkOf(event);
    if (!link || !link.hasAttribute('download')) return;
    var url;
    try { url = new URL(link.href); } catch (e) { return; }
    // A blob: link stays the engine's navigation: the page's registration of the blob reaches
    // the network side on the page's own channel, which a download asked by the program can
    // overtake, and the navigation keeps a blob alive that the page revokes after click().
    if (url.protocol === 'blob:') return;
    if (url.protocol !== 'data:' && url.origin !== location.origin) return;
    event.preventDefault();
    post({href: link.href, name: link.getAttribute('download') || ''});
  }
  // Added while the click is on its way: it runs last on the top of the click's path.
  function watch(top, event) {
    var last = function (e) {
      top.removeEventListener('click', last);
      if (e === event) handOn(e);
    };
    top.addEventListener('click', last);
  }
  window.addEventListener('click', function (event) { watch(window, event); }, true);
  // A link outside the document: its click never reaches the window.
  var click = HTMLElement.prototype.click;
  HTMLElement.prototype.click = function () {
    if (this.isConnected) return click.call(this);
    var top = this;
    while (top.parentNode) top = top.parentNode;
    top.addEventListener('click', handOn);
    try {
      return click.call(this);
    } finally {
      top.removeEventListener('click', handOn);
    }
  };
})();)js";

// The folder of the program's own (mode 0700) in the download folder that the engine writes
// in: no name the engine writes to is there before it.
constexpr const char* TEMP_FOLDER_TEMPLATE = ".plumora-download-XXXXXX";
// The name the engine saves under inside it; it writes "<name>.wkdownload" first.
constexpr const char* TEMP_FILE = "file";

struct Download {
  std::shared_ptr<const DownloadServices> services;
  std::string name;  // the safe name it is to be saved under
  std::filesystem::path temp_folder;
  std::optional<std::string> error;  // set once it failed
  bool handed_on = false;            // the window's rule sent its address elsewhere
};

Result<std::filesystem::path> make_temp_folder(const std::filesystem::path& folder) {
  std::string path = (folder / TEMP_FOLDER_TEMPLATE).string();
  if (!::mkdtemp(path.data())) {
    return make_error(path_display(folder) + ": " + os_error_text(errno));
  }
  return std::filesystem::path(path);
}

bool name_taken(const std::filesystem::path& folder, const std::string& name) {
  struct stat st {};
  return ::lstat((folder / name).c_str(), &st) == 0 || errno != ENOENT;
}

// Moves the whole file to the first free name, never over an entry that is there: a name taken
// between the choice and the move is skipped for the next one.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& temp,
                                                const std::filesystem::path& folder,
                                                const std::string& name) {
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

// Only what the engine wrote moves into the download folder: a link put in its place does not.
Result<std::filesystem::path> place_written_file(const std::filesystem::path& written,
                                                 const std::string& name) {
  struct stat st {};
  if (::lstat(written.c_str(), &st) != 0) {
    return make_error(path_display(written) + ": " + os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return make_error(NOT_A_FILE);
  return move_to_free_name(written, written.parent_path().parent_path(), name);
}

// Empties the folder of the program's own and removes it; its entries are removed, never
// followed.
void remove_temp_folder(const std::filesystem::path& temp_folder) {
  if (temp_folder.empty()) return;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temp_folder, error)) {
    ::unlink(entry.path().c_str());
  }
  ::rmdir(temp_folder.c_str());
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

std::string request_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// The `download` name of the link a download came from, or empty.
std::string link_name(WebKitDownload* download) {
  const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(download), LINK_NAME_KEY));
  return name ? name : "";
}

// A link's download answered from another address (a redirect): the window's rule decides, as
// it does for a page's load; one it sends elsewhere is no failure.
bool handed_on(WebKitDownload* download) {
  auto* keeps = static_cast<KeepsAddress*>(g_object_get_data(G_OBJECT(download), LINK_RULE_KEY));
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* answered = response ? webkit_uri_response_get_uri(response) : nullptr;
  if (!keeps || !answered) return false;
  std::string_view at = answered;
  if (!at.starts_with("http:") && !at.starts_with("https:")) return false;
  return !(*keeps)(std::string(at));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& d = *static_cast<Download*>(data);
  if (handed_on(download)) {
    d.handed_on = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  // A link's `download` name comes first, as the engine's own would have taken it.
  const std::string from_link = link_name(download);
  d.name = download_file_name(!from_link.empty() ? from_link
                              : suggested        ? suggested
                                                 : "",
                              request_uri(download));
  const std::filesystem::path folder = download_directory();
  auto temp_folder = [&]() -> Result<std::filesystem::path> {
    if (auto status = ensure_directory(folder); !status.ok()) return status.error();
    return make_temp_folder(folder);
  }();
  if (!temp_folder) {
    d.error = temp_folder.error().display();
    webkit_download_cancel(download);
    return TRUE;
  }
  d.temp_folder = *temp_folder;
  d.services->unfinished->temp_folders.insert(d.temp_folder);
  gchar* destination = g_filename_to_uri((d.temp_folder / TEMP_FILE).c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, destination);
  g_free(destination);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto& d = *static_cast<Download*>(data);
  if (!d.error) d.error = error && error->message ? error->message : "unknown error";
  // Failed before the answer: told under the link's name when it gave one.
  if (const std::string from_link = link_name(download);
      d.temp_folder.empty() && !from_link.empty()) {
    d.name = download_file_name(from_link, request_uri(download));
  }
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto& d = *static_cast<Download*>(data);
  g_signal_handlers_disconnect_by_data(download, data);
  std::unique_ptr<Download> done(&d);
  d.services->unfinished->temp_folders.erase(d.temp_folder);
  if (d.handed_on) return;
  if (d.error) {
    remove_temp_folder(d.temp_folder);
    report_failure(d, *d.error);
    return;
  }
  auto placed = place_written_file(d.temp_folder / TEMP_FILE, d.name);
  remove_temp_folder(d.temp_folder);
  if (!placed) {
    report_failure(d, placed.error().display());
    return;
  }
  std::string shown_name = path_display(placed->filename());
  tell(d.services, true, shown_name, FINISHED_LINE + path_display(*placed) + "\n", *placed);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& services = *static_cast<std::shared_ptr<const DownloadServices>*>(data);
  // Until the engine suggests one: the name a failure before the answer is reported under.
  auto* d =
      new Download{.services = services, .name = download_file_name("", request_uri(download))};
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), d);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), d);
}

std::string js_string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

// The script's check, again here: the message may come from any frame of the view.
bool may_hand_on(const std::string& href, const char* page_uri) {
  auto link = parse_url_text(href);
  auto page = parse_url_text(page_uri ? page_uri : "");
  if (!link || !page) return false;
  if (link->scheme == "data") return true;
  return (link->scheme == "http" || link->scheme == "https") &&
         origin_of(*link) == origin_of(*page);
}

struct LinkDownloads {
  WebKitWebView* view;
  KeepsAddress keeps;
};

gboolean on_link_download(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer data) {
  auto& links = *static_cast<LinkDownloads*>(data);
  WebKitWebView* view = links.view;
  JSCValue* answer = jsc_value_new_undefined(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (!jsc_value_is_object(message)) return TRUE;
  std::string href = js_string_property(message, "href");
  if (!may_hand_on(href, webkit_web_view_get_uri(view))) return TRUE;
  WebKitDownload* download = webkit_web_view_download_uri(view, href.c_str());
  g_object_set_data_full(G_OBJECT(download), LINK_NAME_KEY,
                         g_strdup(js_string_property(message, "name").c_str()), g_free);
  if (links.keeps) {
    g_object_set_data_full(G_OBJECT(download), LINK_RULE_KEY, new KeepsAddress(links.keeps),
                           [](gpointer rule) { delete static_cast<KeepsAddress*>(rule); });
  }
  g_object_unref(download);
  return TRUE;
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
  for (const auto& temp_folder : unfinished.temp_folders) remove_temp_folder(temp_folder);
  unfinished.temp_folders.clear();
}

void watch_downloads(WebKitWebContext* context, std::shared_ptr<const DownloadServices> services) {
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started),
                        new std::shared_ptr<const DownloadServices>(std::move(services)),
                        free_services, GConnectFlags(0));
}

void hand_link_downloads_to_engine(WebKitWebView* view, KeepsAddress keeps) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, LINK_DOWNLOAD_HANDLER, nullptr);
  // The content manager is the view's own: it goes with the view.
  g_signal_connect_data(
      content,
      (std::string("script-message-with-reply-received::") + LINK_DOWNLOAD_HANDLER).c_str(),
      G_CALLBACK(on_link_download), new LinkDownloads{view, std::move(keeps)},
      [](gpointer links, GClosure*) { delete static_cast<LinkDownloads*>(links); },
      GConnectFlags(0));
  WebKitUserScript* script =
      webkit_user_script_new(LINK_DOWNLOAD_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace plumora::gtk
