// The local origin as a client sees it: libsoup serving the real embedded pages on loopback.
#include "platform/gtk/local_origin_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "config/settings.h"
#include "gtk_test_support.h"
#include "pages/asset_store.h"

namespace plumora::gtk {
namespace {

// Status stays 0 and content_length -1 when the transfer fails, because they are only filled after
// CURLE_OK.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string content_type;
  double content_length = -1;
};

// Returning the full size * count tells libcurl every byte was taken; any other count would abort
// the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

HttpAnswer request(const std::string& url, const char* method = "GET") {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  // NOBODY makes curl stop after the headers instead of waiting for the body that Content-Length
  // announces.
  if (std::string(method) == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // A hung server fails the one request after 20 seconds rather than blocking the run.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) answer.content_type = type;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The length the server declared, not the bytes received, so a HEAD answer can report it with
    // an empty body.
    answer.content_length = static_cast<double>(length);
  }
  curl_easy_cleanup(curl);
  return answer;
}

// A key missing from the store gives an empty string, which matches only an empty body.
std::string asset_text(const AssetProvider& store, const std::string& key) {
  auto bytes = store.get_asset(key);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class LocalOriginServing : public ::testing::Test {
 protected:
  void SetUp() override {
    store = make_embedded_asset_store();
    auto started = start_local_origin(store);
    // The ASSERT returns from SetUp before server or base is used when starting fails.
    ASSERT_TRUE(started) << started.error().text;
    server = *started;
    // Requests go to the loopback address itself: the server must be bound there.
    base = "http://127.0.0.1:" + std::to_string(server->port());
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
  // "/nothing" has no asset even with ".html" added, so it falls back to "/index.html".
  // "/%65rror.html" is decoded to "/error.html" before the lookup.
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
    // Matched with find, since the Content-Type may carry parameters after the type.
    EXPECT_NE(answer.content_type.find(c.type), std::string::npos) << answer.content_type;
  }
}

TEST_F(LocalOriginServing, AnswersHeadWithoutABodyAndRefusesOtherMethods) {
  auto head = request(base + "/error.html", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD must announce the GET body's length while sending no body.
  EXPECT_EQ(head.content_length, static_cast<double>(asset_text(*store, "/error.html").size()));

  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // 405 Method Not Allowed for every method other than GET and HEAD.
    EXPECT_EQ(request(base + "/", method).status, 405);
  }
}

TEST(LocalOriginNotFound, AStoreWithoutTheSplashPageAnswersNotFound) {
  auto assets = std::make_shared<test::MemoryAssets>();
  assets->files["/error.html"] = "<p>error</p>";
  auto started = start_local_origin(assets);
  ASSERT_TRUE(started) << started.error().text;
  // Without "/index.html" in the store the fallbacks end in 404, while a stored page is still
  // served.
  std::string base = "http://127.0.0.1:" + std::to_string((*started)->port());
  EXPECT_EQ(request(base + "/missing").status, 404);
  EXPECT_EQ(request(base + "/error.html").body, "<p>error</p>");
}

TEST(LocalOriginAddress, AppPagesAreTheRootAndJoinedToIt) {
  auto started = start_local_origin(make_embedded_asset_store());
  ASSERT_TRUE(started);
  const auto& server = **started;
  std::string origin = "http://plumora-app.localhost:" + std::to_string(server.port());
  EXPECT_EQ(server.origin(), origin);
  auto root = app_page_url(server, "index.html");
  ASSERT_TRUE(root);
  // The root page "index.html" becomes "/", and any other page is joined to the origin by its
  // name.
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
  // One port up, or one down at 65535, so it is never the server's own and stays in range.
  std::string other_port = std::to_string(server.port() == 65535 ? 65534 : server.port() + 1);
  struct Case {
    std::string url;
    bool local;
  };
  // Only scheme, host (case folded by parsing) and port decide. The userinfo case has evil.example
  // as its host, and a missing port is not the server's.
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
    EXPECT_EQ(is_local_origin(server, *url), c.local);
  }
}

TEST(LocalOriginAddress, HostIsUnderNoServiceDomain) {
  for (auto domain : SERVICE_DOMAINS) {
    EXPECT_FALSE(host_under_domain(LOCAL_ORIGIN_HOST, domain)) << domain;
  }
  // host_under_domain holds for the domain itself or for a name ending in "." plus the domain.
  // "xplumora.localhost" shares the suffix without the dot, so it is not under it.
  struct Case {
    const char* host;
    const char* domain;
    bool under;
  };
  const Case cases[] = {
      {"plumora.localhost", "plumora.localhost", true},
      {"app.plumora.localhost", "plumora.localhost", true},
      {"a.b.plumora.localhost", "plumora.localhost", true},
      {"xplumora.localhost", "plumora.localhost", false},
      {"plumora-app.localhost", "plumora.localhost", false},
      {"localhost", "plumora.localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_under_domain(c.host, c.domain), c.under) << c.host << " / " << c.domain;
  }
}

}  // namespace
}  // namespace plumora::gtk
