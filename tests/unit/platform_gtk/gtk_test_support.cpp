/*
 * Gives each test process private XDG folders and a private session bus before main runs, and
 * offers the helpers the GTK tests share. pump_until and pump_pending drive the default main
 * context from the test thread, and build_loaded and run_js rely on them to wait for the engine's
 * asynchronous answers. LoopbackServer serves pages from a thread and main context of its own. Its
 * page tables and request log are shared with the test thread under mu_.
 */
#include "gtk_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "config/identity.h"
#include "config/permissions.h"

namespace plumora::gtk::test {

namespace {

// When this variable is already set, the folder belongs to a parent process; a child that inherits
// it reuses the folder and never removes it.
constexpr const char* SCRATCH_VARIABLE = "PLUMORA_GTK_TEST_SCRATCH";

// Every test process gets folders and a session bus of its own, so parallel tests neither
// share web storage nor see each other's bus names. A death-test child inherits them.
struct ProcessScratch {
  std::string dir;
  pid_t bus_pid = 0;
  // Only the process that created the folder removes it and stops its bus.
  bool owner = false;

  ProcessScratch() {
    // A death-test child gets here with the XDG and bus variables already in its inherited
    // environment, so it only records the folder.
    if (const char* inherited = std::getenv(SCRATCH_VARIABLE)) {
      dir = inherited;
      return;
    }
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/plumora-gtk-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no scratch folder");
    dir = pattern;
    owner = true;
    for (const char* sub : {"data", "cache", "config", "runtime"}) {
      std::filesystem::create_directories(dir + "/" + sub);
    }
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    // The XDG base directory rules ask that the runtime folder be accessible to its owner only.
    std::filesystem::permissions(dir + "/runtime", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // With --fork and both --print options on descriptor 1, the daemon writes its bus address and
    // then its pid, one per line; the loop below reads them in that order.
    FILE* bus =
        popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (bus) {
      char address[512] = {0};
      char pid[64] = {0};
      // If either line is missing, DBUS_SESSION_BUS_ADDRESS is left as it was and bus_pid stays 0,
      // so the destructor kills nothing.
      if (std::fgets(address, sizeof address, bus) && std::fgets(pid, sizeof pid, bus)) {
        std::string text = address;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
        bus_pid = static_cast<pid_t>(std::atoi(pid));
      }
      pclose(bus);
    }
    // This is set last, so the variable is only seen once the folders and bus are ready.
    setenv(SCRATCH_VARIABLE, dir.c_str(), 1);
  }

  ~ProcessScratch() {
    if (!owner) return;
    if (bus_pid > 0) kill(bus_pid, SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// A function-local static is built once, on the first call from any thread, and destroyed at exit.
ProcessScratch& scratch() {
  static ProcessScratch instance;
  return instance;
}

// Before main: GLib reads the XDG variables once, at its first use.
[[maybe_unused]] const bool scratch_ready = (scratch(), true);

}  // namespace

const std::string& scratch_dir() {
  return scratch().dir;
}

// The predicate is checked before each iteration, so a condition that already holds returns true
// without touching the main loop.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wakes the blocking iteration now and then so the deadline is seen.
    bool fired = false;
    // A blocking iteration can sleep until some source fires; this 20 ms timer caps each wait, so
    // a 30 s timeout is noticed within about 20 ms of passing.
    guint id = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &fired);
    g_main_context_iteration(nullptr, TRUE);
    // If another source woke the iteration, the timer is still pending and holds a pointer to the
    // local fired; removing it keeps it from writing there after this loop pass.
    if (!fired) g_source_remove(id);
  }
  return true;
}

// The non-blocking iteration returns false once nothing was ready to dispatch.
void pump_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The stored string's bytes are copied out; an unknown key gives nullopt rather than an empty
// file.
std::optional<std::vector<uint8_t>> MemoryAssets::get_asset(std::string_view key) const {
  auto it = files.find(std::string(key));
  if (it == files.end()) return std::nullopt;
  return std::vector<uint8_t>(it->second.begin(), it->second.end());
}

ApplicationContext test_context(std::shared_ptr<const AssetProvider> assets) {
  ApplicationContext context;
  context.config.product_name = std::string(APP_IDENTITY.product_name);
  context.config.version_text = std::string(APP_IDENTITY.app_version);
  context.config.identifier = std::string(APP_IDENTITY.bundle_identifier);
  context.config.global_page_api = true;
  context.assets = std::move(assets);
  // A version text that does not parse leaves package_info.version at its default.
  auto version = parse_semantic_version(APP_IDENTITY.app_version);
  if (version) context.package_info.version = *version;
  context.package_info.name = context.config.product_name;
  auto authority = build_command_authority();
  if (!authority) throw std::runtime_error(authority.error().text);
  context.command_authority = std::make_shared<const CommandAuthority>(std::move(*authority));
  context.page_api_scripts = page_api_scripts();
  return context;
}

GtkWindowManager& TestApp::windows() const {
  // The reference dynamic_cast throws std::bad_cast if the window manager is not the GTK one.
  return dynamic_cast<GtkWindowManager&>(*app.parts().windows);
}

WebWindow& TestApp::window(std::string_view label) const {
  WebWindow* w = windows().web_window(label);
  if (!w) throw std::runtime_error("no window " + std::string(label));
  return *w;
}

TestApp make_test_app(std::shared_ptr<const AssetProvider> assets,
                      std::vector<ComponentSpec> components,
                      std::vector<WindowEventHandler> handlers, SetupHook setup) {
  // Static storage keeps argv valid after this call returns, for as long as the desktop may hold
  // it.
  static char program[] = "unit_platform_gtk";
  static char* argv[] = {program, nullptr};
  TestApp out;
  out.desktop = std::make_unique<GtkDesktop>(1, argv);
  ApplicationBuilder builder;
  for (auto& component : components) builder.register_component(std::move(component));
  for (auto& handler : handlers) builder.register_window_event_handler(std::move(handler));
  if (setup) builder.register_setup_hook(std::move(setup));
  auto app = out.desktop->build_application(std::move(builder), test_context(std::move(assets)));
  if (!app) throw std::runtime_error(app.error().text);
  out.app = *app;
  return out;
}

PageWindow build_loaded(const TestApp& app, WindowSpec spec) {
  // The wrapper is stored in the window and can outlive this call, so the count lives in a
  // shared_ptr rather than on this stack.
  auto finished = std::make_shared<int>(0);
  auto inner = std::move(spec.on_page_load);
  spec.on_page_load = [finished, inner](const PageWindow& w, PageLoadKind kind) {
    if (kind == PageLoadKind::Finished) ++*finished;
    if (inner) inner(w, kind);
  };
  auto window = build_window(app.app, std::move(spec));
  if (!window) throw std::runtime_error(window.error().text);
  // A failed load also reports Finished, so a window whose first address is refused still counts
  // as loaded here.
  if (!pump_until([&] { return *finished > 0; })) throw std::runtime_error("page never loaded");
  return *window;
}

// ---- loopback server ----

LoopbackServer::LoopbackServer() {
  // The constructor blocks on the future until the thread knows its port, so port() and origin()
  // are valid as soon as construction ends.
  std::promise<uint16_t> ready;
  auto port = ready.get_future();
  thread_ = std::thread([this, &ready] {
    context_ = g_main_context_new();
    // Pushing the thread's own context makes the server attach its sources here, so it keeps
    // answering while the test thread blocks in its own main loop.
    g_main_context_push_thread_default(context_);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, &LoopbackServer::handle, this, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the kernel choose a free port, which is then read back from the server's URIs.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), nullptr);
    g_object_unref(address);
    g_object_unref(loopback);
    GSList* uris = soup_server_get_uris(server);
    // If the server has no listening URI, the port reported is 0.
    uint16_t listening = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // loop_ is created before set_value, so the destructor can always find both context_ and loop_
    // once the constructor has returned.
    loop_ = g_main_loop_new(context_, FALSE);
    ready.set_value(listening);
    g_main_loop_run(loop_);
    soup_server_disconnect(server);
    g_object_unref(server);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  });
  port_ = port.get();
}

LoopbackServer::~LoopbackServer() {
  // The loop runs on the server thread, so the quit is sent into that thread's context. The thread
  // unrefs the context only after the loop has stopped.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

void LoopbackServer::page(const std::string& path, std::string html) {
  std::lock_guard lock(mu_);
  pages_[path] = std::move(html);
}

void LoopbackServer::hang(const std::string& path) {
  std::lock_guard lock(mu_);
  hanging_.insert(path);
}

void LoopbackServer::hang_first(const std::string& path) {
  std::lock_guard lock(mu_);
  hanging_first_.insert(path);
}

std::string LoopbackServer::origin(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_);
}

std::vector<LoopbackServer::Request> LoopbackServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

// This runs on the server thread, so every table is read under mu_. Each request is recorded
// before it is decided.
void LoopbackServer::handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                            gpointer data) {
  auto* self = static_cast<LoopbackServer*>(data);
  const char* agent =
      soup_message_headers_get_one(soup_server_message_get_request_headers(message), "User-Agent");
  std::lock_guard lock(self->mu_);
  self->requests_.push_back({path ? path : "", agent ? agent : ""});
  // erase returns 1 only the first time a path is seen, so only that request hangs. A paused
  // message is never resumed here, so the client keeps waiting.
  if (self->hanging_.count(path ? path : "") || self->hanging_first_.erase(path ? path : "")) {
    soup_server_message_pause(message);
    return;
  }
  auto it = self->pages_.find(path ? path : "");
  if (it == self->pages_.end()) {
    // Unknown paths get a 404 with no body.
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  // SOUP_MEMORY_COPY copies the HTML, so a later page() call for the same path cannot change a
  // response that is already being sent.
  soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                   it->second.data(), it->second.size());
}

// Binding to port 0 reserves a free port until the socket closes; after that nothing listens
// there, so connections fail at once until something else binds it.
uint16_t refused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);  // bound but never listening: connections are refused
  return ntohs(address.sin_port);
}

std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    bool page_changed = false;
    std::string text;
  };
  // Shared with the reply, which may come after this call has given up on it.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The heap copy of the shared_ptr travels with the callback, and deleting it here releases
        // the callback's share of Outcome.
        std::unique_ptr<std::shared_ptr<Outcome>> held(
            static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          out.text = std::string("error: ") + (error ? error->message : "");
          g_clear_error(&error);
        } else {
          gchar* json = jsc_value_to_json(value, 0);
          out.text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        out.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  // A call that reaches a page on its way out may never be answered: the next page's commit ends
  // the wait, so that a caller polling the page asks the new one.
  gulong changed = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A raw pointer is safe here because the handler is disconnected before run_js returns.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<Outcome*>(data)->page_changed = true;
      }),
      outcome.get());
  // The wait ends on a reply or on the next page's commit; false means the 30 s default passed
  // with neither.
  const bool answered = pump_until([&] { return outcome->done || outcome->page_changed; });
  g_signal_handler_disconnect(view, changed);
  // The reply is checked first, so an answer that arrives together with a commit is still
  // returned.
  if (outcome->done) return outcome->text;
  return answered ? "error: the page changed" : "error: timed out";
}

// An undefined result becomes null, so every answer carries one of ok or err. A page without the
// API answers with err and never calls invoke.
std::string invoke_js(const std::string& cmd, const std::string& args_json) {
  return "if (!window.__PLUMORA__) return {err: 'no page API'};\n"
         "return window.__PLUMORA__.invoke(" +
         std::string("\"") + cmd + "\", " + args_json +
         ").then(v => ({ok: v === undefined ? null : v}), e => ({err: e}));";
}

}  // namespace plumora::gtk::test
