#include "platform/gtk/local_origin_server.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <array>
#include <future>

#include "lib/thread.h"
#include "page_api/local_origin.h"
#include "platform/gtk/glib_errors.h"

namespace plumora::gtk {

namespace {

constexpr const char* LOCAL_ORIGIN_SCHEME = "http";
constexpr const char* NOT_FOUND_BODY = "Not Found";
// When accepting fails (a full file table): wait this long before the next try.
constexpr guint ACCEPT_PAUSE_MS = 250;
constexpr guint CONNECTION_IDLE_SECONDS = 10;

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
    auto thread = start_thread({"local-origin"}, [this, &listening] { serve(listening); });
    if (!thread) return std::move(thread).take_error();
    thread_ = std::move(*thread);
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
    server_ = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &SoupLocalOrigin::handle, this, nullptr);

    GError* error = nullptr;
    uint16_t port = listen_on_loopback(&error);
    if (port == 0) {
      std::string text = take_error_text("the local origin cannot listen on 127.0.0.1", error);
      g_clear_object(&listener_);
      g_object_unref(server_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
      context_ = nullptr;
      listening.set_value(make_error(text));
      return;
    }
    own_host_ = std::string(LOCAL_ORIGIN_HOST) + ":" + std::to_string(port);
    port_on_serving_thread_ = port;
    accept_source_ = watch_listener();

    loop_ = g_main_loop_new(context_, FALSE);
    listening.set_value(port);
    g_main_loop_run(loop_);

    if (accept_source_) g_source_destroy(accept_source_);
    if (accept_pause_) g_source_destroy(accept_pause_);
    g_clear_pointer(&accept_source_, g_source_unref);
    g_clear_pointer(&accept_pause_, g_source_unref);
    g_socket_close(listener_, nullptr);
    g_clear_object(&listener_);
    soup_server_disconnect(server_);
    g_object_unref(server_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // The listening socket is the server's own rather than libsoup's: libsoup stops accepting
  // for good after one failed accept, which a full file table causes.
  uint16_t listen_on_loopback(GError** error) {
    listener_ =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
    if (!listener_) return 0;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    bool ok = g_socket_bind(listener_, address, FALSE, error) && g_socket_listen(listener_, error);
    g_object_unref(address);
    g_object_unref(loopback);
    if (!ok) return 0;
    g_socket_set_blocking(listener_, FALSE);
    GSocketAddress* bound = g_socket_get_local_address(listener_, error);
    if (!bound) return 0;
    uint16_t port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    return port;
  }

  GSource* watch_listener() {
    GSource* source = g_socket_create_source(listener_, G_IO_IN, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(&SoupLocalOrigin::on_acceptable), this, nullptr);
    g_source_attach(source, context_);
    return source;
  }

  static gboolean on_acceptable(GSocket*, GIOCondition, gpointer data) {
    auto* self = static_cast<SoupLocalOrigin*>(data);
    GError* error = nullptr;
    GSocket* client = g_socket_accept(self->listener_, nullptr, &error);
    if (!client) {
      bool nothing_waiting = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(error);
      if (nothing_waiting) return G_SOURCE_CONTINUE;
      // Most often a full file table: the connection keeps waiting, and without a pause this
      // would spin until a descriptor frees up.
      g_clear_pointer(&self->accept_source_, g_source_unref);
      self->accept_pause_ = g_timeout_source_new(ACCEPT_PAUSE_MS);
      g_source_set_callback(self->accept_pause_, &SoupLocalOrigin::on_accept_pause_over, self,
                            nullptr);
      g_source_attach(self->accept_pause_, self->context_);
      return G_SOURCE_REMOVE;
    }
    // A connection that neither asks nor reads for this long is closed.
    g_socket_set_timeout(client, CONNECTION_IDLE_SECONDS);
    GSocketConnection* connection = g_socket_connection_factory_create_connection(client);
    GSocketAddress* local = g_socket_get_local_address(client, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(client, nullptr);
    if (!soup_server_accept_iostream(self->server_, G_IO_STREAM(connection), local, remote,
                                     nullptr))
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
    g_object_unref(connection);
    g_object_unref(client);
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_accept_pause_over(gpointer data) {
    auto* self = static_cast<SoupLocalOrigin*>(data);
    g_clear_pointer(&self->accept_pause_, g_source_unref);
    self->accept_source_ = self->watch_listener();
    return G_SOURCE_REMOVE;
  }

  // Only requests for the origin itself: a page that points some other name at 127.0.0.1
  // must not read the program's pages. Both the Host header and the request's address must name
  // it: a request line in absolute form ("GET http://other.example/ HTTP/1.1") names its own
  // authority, which wins over Host.
  bool for_this_origin(SoupServerMessage* message) const {
    const char* host =
        soup_message_headers_get_list(soup_server_message_get_request_headers(message), "Host");
    // Host names compare without regard to case; the port is digits.
    if (!host || g_ascii_strcasecmp(host, own_host_.c_str()) != 0) return false;
    GUri* uri = soup_server_message_get_uri(message);
    const char* uri_host = uri ? g_uri_get_host(uri) : nullptr;
    return uri_host && g_ascii_strcasecmp(uri_host, LOCAL_ORIGIN_HOST.data()) == 0 &&
           g_uri_get_port(uri) == port_on_serving_thread_;
  }

  static void handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<SoupLocalOrigin*>(data);
    // libsoup keeps no connection open that it did not accept itself; say so to the client.
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                                 "close");
    if (!self->for_this_origin(message)) {
      soup_server_message_set_status(message, SOUP_STATUS_MISDIRECTED_REQUEST, nullptr);
      return;
    }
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
  Thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Used on the serving thread only.
  SoupServer* server_ = nullptr;
  GSocket* listener_ = nullptr;
  GSource* accept_source_ = nullptr;
  GSource* accept_pause_ = nullptr;
  std::string own_host_;  // "plumora-app.localhost:<port>"
  int port_on_serving_thread_ = 0;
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
