#include "platform/gtk/local_origin_server.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <array>
#include <future>
#include <thread>

#include "page_api/local_origin.h"

namespace plumora::gtk {

namespace {

constexpr const char* LOCAL_ORIGIN_SCHEME = "http";
constexpr const char* NOT_FOUND_BODY = "Not Found";

// Serves on a thread and main context of its own, so local pages still load while the
// event-loop thread is busy (a dialog, a process the shell waits for).
class SoupLocalOrigin final : public LocalOriginServer {
 public:
  explicit SoupLocalOrigin(std::shared_ptr<const AssetProvider> assets)
      : assets_(std::move(assets)) {}

  ~SoupLocalOrigin() override {
    if (loop_) {
      GMainLoop* loop = loop_;
      g_main_context_invoke(
          context_,
          [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop);
    }
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const override { return port_; }
  const std::string& origin() const override { return origin_; }

  Status start() {
    std::promise<Result<uint16_t>> listening;
    auto answer = listening.get_future();
    thread_ = std::thread([this, &listening] { serve(listening); });
    auto port = answer.get();
    if (!port) {
      thread_.join();
      return port.error();
    }
    port_ = *port;
    origin_ = std::string(LOCAL_ORIGIN_SCHEME) + "://" + std::string(LOCAL_ORIGIN_HOST) + ":" +
              std::to_string(port_);
    return success();
  }

 private:
  void serve(std::promise<Result<uint16_t>>& listening) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    SoupServer* server = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(server, nullptr, &SoupLocalOrigin::handle, this, nullptr);

    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GError* error = nullptr;
    gboolean listened =
        soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    g_object_unref(loopback);

    uint16_t port = 0;
    if (listened) {
      GSList* uris = soup_server_get_uris(server);
      if (uris) port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    if (!listened || port == 0) {
      std::string text = "the local origin cannot listen on 127.0.0.1";
      if (error) text += std::string(": ") + error->message;
      g_clear_error(&error);
      g_object_unref(server);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
      context_ = nullptr;
      listening.set_value(make_error(text));
      return;
    }

    loop_ = g_main_loop_new(context_, FALSE);
    listening.set_value(port);
    g_main_loop_run(loop_);

    soup_server_disconnect(server);
    g_object_unref(server);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<SoupLocalOrigin*>(data);
    const char* method = soup_server_message_get_method(message);
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                                   "GET, HEAD");
      return;
    }
    // The path as it arrived, still percent-encoded: the asset mapping decodes it itself.
    const char* path = g_uri_get_path(soup_server_message_get_uri(message));
    auto response = serve_local_request(*self->assets_, path ? path : "/");
    if (!response) {
      soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
      soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC,
                                       NOT_FOUND_BODY,
                                       std::char_traits<char>::length(NOT_FOUND_BODY));
      return;
    }
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(message, response->content_type.c_str(), SOUP_MEMORY_COPY,
                                     reinterpret_cast<const char*>(response->body.data()),
                                     response->body.size());
  }

  std::shared_ptr<const AssetProvider> assets_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  uint16_t port_ = 0;
  std::string origin_;
};

}  // namespace

Result<std::shared_ptr<LocalOriginServer>> start_local_origin(
    std::shared_ptr<const AssetProvider> assets) {
  if (!assets) return make_error("the local origin has no assets to serve");
  auto server = std::make_shared<SoupLocalOrigin>(std::move(assets));
  if (auto status = server->start(); !status.ok()) return std::move(status).take_error();
  return std::shared_ptr<LocalOriginServer>(std::move(server));
}

Result<ParsedUrl> app_page_url(const LocalOriginServer& server, std::string_view page) {
  std::string text = server.origin() + "/";
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  if (page != "index.html") text += page;
  return parse_url_text(text);
}

bool is_local_origin(const LocalOriginServer& server, const ParsedUrl& url) {
  return url.scheme == LOCAL_ORIGIN_SCHEME && url.host == LOCAL_ORIGIN_HOST &&
         url.port.value_or(80) == server.port();
}

}  // namespace plumora::gtk
