// The local origin's host rule against the request line itself: a request target in absolute
// form names its own authority, and only the origin's own is served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "pages/asset_store.h"
#include "platform/gtk/local_origin_server.h"

namespace plumora::gtk {
namespace {

// Everything the server answers to one raw request, until it closes the connection.
std::string exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(LocalOriginRequestTarget, OnlyTheOriginsOwnAuthorityIsServed) {
  auto store = make_embedded_asset_store();
  auto started = start_local_origin(store);
  ASSERT_TRUE(started) << started.error().text;
  auto server = *started;
  const std::string port = std::to_string(server->port());
  const std::string own = "plumora-app.localhost:" + port;
  const std::string other_port =
      "plumora-app.localhost:" +
      std::to_string(server->port() == 65535 ? 65534 : server->port() + 1);
  struct Case {
    std::string target;
    std::string host;
    bool served;
  };
  const Case cases[] = {
      {"/error.html", own, true},
      {"http://" + own + "/error.html", own, true},
      {"http://PLUMORA-APP.localhost:" + port + "/error.html", own, true},
      // The target names another authority than Host: the target's is the request's.
      {"http://evil.example/error.html", own, false},
      {"http://evil.example:" + port + "/error.html", own, false},
      {"http://127.0.0.1:" + port + "/error.html", own, false},
      {"http://" + other_port + "/error.html", own, false},
      {"http://plumora-app.localhost/error.html", own, false},
      // And the other way round: a target of ours does not excuse a foreign Host.
      {"http://" + own + "/error.html", "evil.example:" + port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " with Host " + c.host);
    std::string answer =
        exchange(server->port(), "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                     "\r\nConnection: close\r\n\r\n");
    std::string status = answer.substr(0, answer.find('\r'));
    EXPECT_EQ(status.starts_with("HTTP/1.1 200"), c.served) << status;
    EXPECT_EQ(answer.find("<html") != std::string::npos, c.served) << status;
  }
}

}  // namespace
}  // namespace plumora::gtk
