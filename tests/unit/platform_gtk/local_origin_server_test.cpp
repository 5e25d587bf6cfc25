// The local origin as a client sees it: libsoup serving the real embedded pages on loopback.
#include "platform/gtk/local_origin_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/settings.h"
#include "gtk_test_support.h"
#include "pages/asset_store.h"

namespace plumora::gtk {
namespace {

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string content_type;
  double content_length = -1;
};

// libcurl write callback: appends each chunk to the std::string given as write data and returns
// size * count, which tells curl every byte was taken; any other count would make curl abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// url: on the local origin's own host name, which resolves to loopback here as in the engine.
HttpAnswer request(const std::string& url, const char* method = "GET") {
  // Fields are filled only when curl_easy_perform succeeds, so a refused or timed-out request
  // leaves status 0 and content_length -1, and every status check then fails.
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The URL is parsed only to learn its port, because a CURLOPT_RESOLVE entry is keyed by host and
  // port together and is ignored when the port differs.
  CURLU* parsed = curl_url();
  curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* port = nullptr;
  curl_url_get(parsed, CURLUPART_PORT, &port, 0);
  std::string resolve = std::string(LOCAL_ORIGIN_HOST) + ":" + (port ? port : "80") + ":127.0.0.1";
  // curl_free returns at once on a null pointer, so a URL without a port needs no separate branch.
  curl_free(port);
  curl_url_cleanup(parsed);
  curl_slist* hosts = curl_slist_append(nullptr, resolve.c_str());
  // The resolve list must stay alive for the whole transfer, which is why it is freed only after
  // curl_easy_cleanup.
  curl_easy_setopt(curl, CURLOPT_RESOLVE, hosts);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  // Setting the method alone would leave curl waiting for the body that Content-Length announces.
  // NOBODY ends the transfer after the headers, so the body stays empty.
  if (std::string(method) == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // A hung server then fails this one request after 20 seconds instead of blocking the whole run.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) answer.content_type = type;
    curl_off_t length = -1;
    // This is the length the server declared in its header, not the bytes received. That is what
    // lets the HEAD test compare it with the stored page while the body is empty.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    answer.content_length = static_cast<double>(length);
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(hosts);
  return answer;
}

// A TCP connection to the server on 127.0.0.1; -1 if none.
int connect_loopback(uint16_t port) {
  // The socket result is passed to connect unchecked. Any failure, of socket or of connect, ends
  // in the -1 return.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback a blocking connect either completes at once or is refused; nothing in between
  // needs handling.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection or the guard runs out.
std::string read_until_closed(int fd, int guard_ms = 30000) {
  std::string text;
  char buffer[4096];
  // The deadline is fixed once before the loop, so guard_ms bounds the whole read rather than each
  // wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    // poll reports POLLIN also when the peer has closed, so a close still reaches recv. Only a
    // timeout or a poll error appends "<no close>", which can never equal an expected empty string
    // or start with a status line.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
      text += "<no close>";
      break;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // recv returns 0 on an orderly close and a negative value on an error such as a reset; both
    // end the read without the marker.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// One raw request, as a page that rebinds a name to 127.0.0.1 would send it.
std::string raw_exchange(uint16_t port, const std::string& request_text) {
  int fd = connect_loopback(port);
  // This marker starts with no status line, so the Host checks count it as not served rather than
  // crashing on a bad descriptor.
  if (fd < 0) return "<no connection>";
  ::send(fd, request_text.data(), request_text.size(), MSG_NOSIGNAL);
  std::string answer = read_until_closed(fd);
  ::close(fd);
  return answer;
}

// A key missing from the store yields an empty string, so only an empty body would match it.
std::string asset_text(const AssetProvider& store, const std::string& key) {
  auto bytes = store.get_asset(key);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class LocalOriginServing : public ::testing::Test {
 protected:
  void SetUp() override {
    store = make_embedded_asset_store();
    // Each test starts its own server on a port of its own. The ASSERT returns from SetUp before
    // server or base is used when starting fails.
    auto started = start_local_origin(store);
    ASSERT_TRUE(started) << started.error().text;
    server = *started;
    base = server->origin();
  }
  std::shared_ptr<const AssetProvider> store;
  std::shared_ptr<LocalOriginServer> server;
  std::string base;
};

TEST_F(LocalOriginServing, AnswersGetWithTheStoredPageOrItsFallback) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  // "/nothing" has no asset, nor one with ".html" added, so it ends at the splash page
  // "/index.html". "/error" is found as "/error.html", and "/error.html/" loses its trailing
  // slash.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"/error.html", "/error.html", "text/html"},
      {"/error.html/", "/error.html", "text/html"},
      {"/update-progress.html", "/update-progress.html", "text/html"},
      {"/logo-white.png", "/logo-white.png", "image/png"},
      {"/%65rror.html", "/error.html", "text/html"},  // percent-encoded on the wire
      {"/nothing", "/index.html", "text/html"},       // the splash page after the fallbacks
      {"/error", "/error.html", "text/html"},         // path + ".html"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = request(base + c.path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, asset_text(*store, c.key));
    // Compared with find rather than equality, because the header may carry parameters such as a
    // charset after the type.
    EXPECT_NE(answer.content_type.find(c.type), std::string::npos) << answer.content_type;
  }
}

TEST_F(LocalOriginServing, AnswersHeadWithoutABodyAndRefusesOtherMethods) {
  auto head = request(base + "/error.html", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD has to announce the length the GET body would have while sending no body; the stored
  // page's size is that length.
  EXPECT_EQ(head.content_length, static_cast<double>(asset_text(*store, "/error.html").size()));

  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // 405 is Method Not Allowed: only GET and HEAD are answered.
    EXPECT_EQ(request(base + "/", method).status, 405);
  }
}

TEST_F(LocalOriginServing, AnswersOnlyRequestsForItsOwnHostAndPort) {
  std::string port = std::to_string(server->port());
  // A port that is never the server's own: one up, or one down at the top of the range so it stays
  // within 65535.
  std::string other_port = std::to_string(server->port() == 65535 ? 65534 : server->port() + 1);
  struct Case {
    std::string host_lines;  // the request's Host header lines, as sent
    bool served;
  };
  // Only the exact host, compared without regard to case, with the server's port is served. A bare
  // address, another name, a trailing dot, a subdomain, a missing or different port, a second Host
  // line and no Host line are all refused.
  const Case cases[] = {
      {"Host: plumora-app.localhost:" + port + "\r\n", true},
      {"Host: Plumora-App.LOCALHOST:" + port + "\r\n", true},
      {"Host: 127.0.0.1:" + port + "\r\n", false},
      {"Host: localhost:" + port + "\r\n", false},
      {"Host: rebound.example:" + port + "\r\n", false},
      {"Host: plumora-app.localhost\r\n", false},
      {"Host: plumora-app.localhost:" + other_port + "\r\n", false},
      {"Host: plumora-app.localhost.:" + port + "\r\n", false},
      {"Host: x.plumora-app.localhost:" + port + "\r\n", false},
      {"Host: plumora-app.localhost:" + port + "\r\nHost: rebound.example:" + port + "\r\n", false},
      {"", false},  // HTTP/1.0 may leave it out
  };
  std::string splash = asset_text(*store, "/index.html");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_lines);
    // HTTP/1.0 with no keep-alive makes the server close after answering, which is what ends
    // read_until_closed.
    std::string answer = raw_exchange(server->port(), "GET / HTTP/1.0\r\n" + c.host_lines + "\r\n");
    // The server may answer an HTTP/1.0 request with either version on the status line, so both
    // are accepted.
    bool ok = answer.starts_with("HTTP/1.0 200") || answer.starts_with("HTTP/1.1 200");
    EXPECT_EQ(ok, c.served) << answer.substr(0, answer.find('\n'));
    // A refused request must also carry no page. Any "<html" or the splash text in the answer
    // counts as served.
    EXPECT_EQ(answer.find("<html") != std::string::npos || answer.find(splash) != std::string::npos,
              c.served);
  }
}

TEST_F(LocalOriginServing, ClosesAConnectionThatSendsNothing) {
  int fd = connect_loopback(server->port());
  ASSERT_GE(fd, 0);
  // Nothing is sent, so the server has to close the idle connection on its own without writing a
  // byte. Within 60 seconds that gives "", and otherwise "<no close>".
  EXPECT_EQ(read_until_closed(fd, 60000), "");
  ::close(fd);
  // The server must still answer new clients after dropping the idle one.
  EXPECT_EQ(request(base + "/error.html").status, 200);
}

TEST_F(LocalOriginServing, KeepsServingAfterTheFileTableWasFull) {
  // Room for a few descriptors more than are open now, then every one of them taken but the
  // one the client needs: the server cannot accept that client until some are given back.
  rlimit saved;
  // The current limit is saved so it can be restored before any assertion can return early.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // open returns the lowest free descriptor, so every descriptor below null_fd is in use. A soft
  // limit of null_fd + 64 leaves at most 63 more to take.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(null_fd) + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // dup fails with EMFILE once the limit is reached, so afterwards the table is full.
  for (int fd; (fd = ::dup(null_fd)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  int client = connect_loopback(server->port());
  std::string text = "GET /error.html HTTP/1.1\r\nHost: " + server->origin().substr(7) +
                     "\r\nConnection: close\r\n\r\n";
  if (client >= 0) ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
  // No answer can come while the table is full.
  pollfd p{client, POLLIN, 0};
  // One second with no readable data gives 0, which is expected while the table is full; -1 stands
  // for having no client at all.
  int early = client >= 0 ? ::poll(&p, 1, 1000) : -1;
  // Descriptors and limit are given back before any ASSERT, so a failure cannot leave the process
  // unable to open files.
  for (int fd : filler) ::close(fd);
  ::close(null_fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_GE(client, 0);
  EXPECT_EQ(early, 0);
  std::string answer = read_until_closed(client);
  ::close(client);
  // Once descriptors are free again, the waiting connection must be accepted and answered in full.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  EXPECT_NE(answer.find(asset_text(*store, "/error.html")), std::string::npos);
}

// The store lacks "/index.html", so the fallbacks run out and an unknown path gets 404 instead of
// the splash page.
TEST(LocalOriginNotFound, AStoreWithoutTheSplashPageAnswersNotFound) {
  auto assets = std::make_shared<test::MemoryAssets>();
  assets->files["/error.html"] = "<p>error</p>";
  auto started = start_local_origin(assets);
  ASSERT_TRUE(started) << started.error().text;
  std::string base = (*started)->origin();
  EXPECT_EQ(request(base + "/missing").status, 404);
  EXPECT_EQ(request(base + "/error.html").body, "<p>error</p>");
}

TEST(LocalOriginAddress, AppPagesAreTheRootAndJoinedToIt) {
  auto started = start_local_origin(make_embedded_asset_store());
  ASSERT_TRUE(started);
  const auto& server = **started;
  // The expected origin is the fixed host name plus the port the server was given.
  std::string origin = "http://plumora-app.localhost:" + std::to_string(server.port());
  EXPECT_EQ(server.origin(), origin);
  auto root = app_page_url(server, "index.html");
  ASSERT_TRUE(root);
  // "index.html" maps to the root "/", not to "/index.html".
  EXPECT_EQ(root->full_text(), origin + "/");
  auto progress = app_page_url(server, "update-progress.html");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->full_text(), origin + "/update-progress.html");
}

TEST(LocalOriginAddress, OnlyTheExactOriginIsLocal) {
  auto started = start_local_origin(make_embedded_asset_store());
  ASSERT_TRUE(started);
  const auto& server = **started;
  std::string port = std::to_string(server.port());
  std::string other_port = std::to_string(server.port() == 65535 ? 65534 : server.port() + 1);
  struct Case {
    std::string url;
    bool local;
  };
  // The last case puts the origin text in the userinfo, so the parsed host is evil.example. A
  // query and fragment do not matter, but scheme, exact host and port all do.
  const Case cases[] = {
      {"http://plumora-app.localhost:" + port + "/", true},
      {"http://plumora-app.localhost:" + port + "/error.html?x=1#y", true},
      {"http://PLUMORA-APP.localhost:" + port + "/", true},  // hosts compare after parsing
      {"https://plumora-app.localhost:" + port + "/", false},
      {"http://plumora-app.localhost:" + other_port + "/", false},
      {"http://plumora-app.localhost/", false},
      {"http://127.0.0.1:" + port + "/", false},
      {"http://plumora-app.localhost.evil.example:" + port + "/", false},
      {"http://evil.plumora-app.localhost:" + port + "/", false},
      {"http://plumora-app.localhost:" + port + "@evil.example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_url_text(c.url);
    ASSERT_TRUE(url) << url.error().text;
    // Each URL must parse first, so a false answer always comes from is_local_origin and never
    // from a parse failure.
    EXPECT_EQ(is_local_origin(server, *url), c.local);
  }
}

TEST(LocalOriginAddress, HostIsUnderNoServiceDomain) {
  for (auto domain : SERVICE_DOMAINS) {
    // LOCAL_ORIGIN_HOST must not be under any entry of SERVICE_DOMAINS according to
    // host_under_domain.
    EXPECT_FALSE(host_under_domain(LOCAL_ORIGIN_HOST, domain)) << domain;
  }
}

// A request target in absolute form names its own authority: only the origin's own is served.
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
  // When the target is in absolute form, its authority decides the request; the Host header must
  // still name the origin, as the last case shows.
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
    int fd = connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    // Connection: close makes the server end the connection after one answer, so the read stops at
    // close rather than at the guard.
    const std::string request =
        "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = read_until_closed(fd);
    ::close(fd);
    // The status line ends at the first '\r'. If there is none, the whole answer, such as "<no
    // close>", is shown.
    std::string status = answer.substr(0, answer.find('\r'));
    EXPECT_EQ(status.starts_with("HTTP/1.1 200"), c.served) << status;
    // A refused request must carry no page either.
    EXPECT_EQ(answer.find("<html") != std::string::npos, c.served) << status;
  }
}

}  // namespace
}  // namespace plumora::gtk
