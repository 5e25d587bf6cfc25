// Shared pieces of the GTK desktop's tests: the test process's private folders and session
// bus, pumping the main loop until something holds, pages served from memory, a loopback
// HTTP server, and JavaScript run in a page with its answer.
#pragma once

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/application.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/web_windows.h"

namespace plumora::gtk::test {

// The test process's own folder (XDG homes point into it) and its private session bus.
const std::string& scratch_dir();

// Runs the default main context until pred holds; false after the timeout. Generous on
// purpose: a slow machine only makes it take longer.
bool pump_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Runs pending main-context work without waiting.
void pump_pending();

// Pages from memory, keyed like the embedded store ("/index.html").
struct MemoryAssets final : AssetProvider {
  std::map<std::string, std::string> files;
  std::optional<std::vector<uint8_t>> get_asset(std::string_view key) const override;
  std::vector<AssetEntry> list_assets() const override { return {}; }
  std::vector<std::string> asset_csp_hashes(std::string_view) const override { return {}; }
};

// The program's identity and command grants, with the given pages.
ApplicationContext test_context(std::shared_ptr<const AssetProvider> assets);

struct TestApp {
  std::unique_ptr<GtkDesktop> desktop;
  ApplicationHandle app;
  GtkWindowManager& windows() const;
  WebWindow& window(std::string_view label) const;
};

// A desktop on this thread with the given components and window-event handlers.
TestApp make_test_app(std::shared_ptr<const AssetProvider> assets,
                      std::vector<ComponentSpec> components = {},
                      std::vector<WindowEventHandler> handlers = {}, SetupHook setup = nullptr);

// Builds the window and waits until its first page has finished loading.
PageWindow build_loaded(const TestApp& app, WindowSpec spec);

// A loopback HTTP server on a thread of its own that serves fixed pages and records requests.
class LoopbackServer {
 public:
  struct Request {
    std::string path;
    std::string user_agent;
  };
  LoopbackServer();
  ~LoopbackServer();
  void page(const std::string& path, std::string html);
  // Requests for this path are accepted and never answered.
  void hang(const std::string& path);
  // The first request for this path is accepted and never answered; later ones get its page.
  void hang_first(const std::string& path);
  uint16_t port() const { return port_; }
  // "http://<host>:<port>" for a loopback host name ("127.0.0.1", "www.plumora.localhost").
  std::string origin(const std::string& host = "127.0.0.1") const;
  std::vector<Request> requests();

 private:
  static void handle(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
  std::set<std::string> hanging_;
  std::set<std::string> hanging_first_;
  std::vector<Request> requests_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  uint16_t port_ = 0;
};

// A loopback port with nothing listening on it.
uint16_t refused_port();

// Runs an async function body in the page's main world and waits: the JSON of its answer,
// or "error: " and the message when it throws.
std::string run_js(WebKitWebView* view, const std::string& body);

// A page script's invoke call, answered as {"ok": value} or {"err": text}.
std::string invoke_js(const std::string& cmd, const std::string& args_json = "{}");

}  // namespace plumora::gtk::test
