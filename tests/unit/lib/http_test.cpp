// The HTTP client against a real server on loopback.
#include "lib/http.h"

#include <gtest/gtest.h>

#include "tests/fixtures/update_server/update_server.h"

namespace plumora {
namespace {

using testing::UpdateServer;

// What one request yielded: its status, the declared length if any, the body joined together, and
// how many chunks it took.
struct Fetched {
  long status = 0;
  std::optional<uint64_t> declared;
  std::string body;
  size_t chunks = 0;
};

// Reads the whole body through next_body_chunk. Any error, from the request or from a chunk, is
// returned as is and what was read is dropped. A chunk result holding no value marks the end of
// the body.
Result<Fetched> fetch(const HttpClient& client, const std::string& url) {
  auto response = http_get(client, url);
  if (!response) return std::move(response).take_error();
  Fetched out{response->status, response->declared_length, "", 0};
  while (true) {
    auto chunk = next_body_chunk(*response);
    if (!chunk) return std::move(chunk).take_error();
    if (!chunk->has_value()) break;
    // The end is signalled only by an empty optional, never by an empty chunk.
    EXPECT_FALSE((*chunk)->empty());
    out.body += **chunk;
    ++out.chunks;
  }
  return out;
}

// The timeout bounds the whole request, as the timeout tests show. EXPECT rather than ASSERT
// because gtest's ASSERT cannot be used in a function that returns a value.
HttpClient client_with(std::chrono::milliseconds timeout) {
  auto client = make_http_client(timeout);
  EXPECT_TRUE(client.ok());
  return *client;
}

// Each test gets its own server and a client with a 20 s limit, so only tests that build a shorter
// client meet timeouts.
class HttpTest : public ::testing::Test {
 protected:
  UpdateServer server;
  HttpClient client = client_with(std::chrono::seconds(20));
};

// A 200000-byte body is sent in 50000-byte pieces. declared_length is filled only for an exact
// Content-Length, not for chunked transfer or a close-delimited body, yet the body arrives whole
// in all three.
TEST_F(HttpTest, DeclaredLengthOnlyWhenExact) {
  const std::string body(200000, 'x');
  struct Case {
    const char* length;
    std::optional<uint64_t> declared;
  } cases[] = {{"exact", 200000}, {"chunked", std::nullopt}, {"none", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    server.route("/p", {{"body", body}, {"length", c.length}, {"chunk_size", 50000}});
    auto got = fetch(client, server.url("/p"));
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->declared, c.declared);
    EXPECT_EQ(got->body, body);
  }
}

TEST_F(HttpTest, BodyTextReplacesInvalidUtf8) {
  server.route("/t", {{"body_file", server.file("t", "ok \xff\xfe end \xe4\xb8\xad")}});
  auto response = http_get(client, server.url("/t"));
  ASSERT_TRUE(response.ok());
  auto text = read_body_text(*response);
  ASSERT_TRUE(text.ok());
  // The two invalid bytes become two U+FFFD (EF BF BD), and the valid three-byte character is
  // kept.
  EXPECT_EQ(*text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xe4\xb8\xad");
}

TEST_F(HttpTest, ChunksArriveBeforeTheBodyEnds) {
  // The server sends 1000 bytes and then holds the connection: the first chunk must still
  // reach the caller, and the next read ends with the timeout.
  server.route("/s", {{"body", std::string(5000, 'a')}, {"stall_after", 1000}});
  auto slow = client_with(std::chrono::milliseconds(1500));
  auto response = http_get(slow, server.url("/s"));
  ASSERT_TRUE(response.ok()) << response.error().text;
  // The length header arrives before the stall, so 5000 is known though only 1000 bytes come.
  EXPECT_EQ(response->declared_length, 5000u);
  std::string got;
  Status end;
  while (true) {
    auto chunk = next_body_chunk(*response);
    if (!chunk) {
      end = chunk.error();
      break;
    }
    // The loop may only leave through an error: a clean end here would mean a short body was
    // accepted.
    ASSERT_TRUE(chunk->has_value()) << "the body cannot end early";
    got += **chunk;
  }
  EXPECT_EQ(got.size(), 1000u);
  // A Status tests false when it holds an error.
  ASSERT_FALSE(end);
  EXPECT_NE(end.error().text.find("timed out"), std::string::npos) << end.error().text;
}

TEST_F(HttpTest, TotalTimeoutCoversAnAnswerThatNeverComes) {
  server.route("/slow", {{"body", "x"}, {"delay", 30}});
  // The 300 ms limit must end the request while the server is still holding its answer.
  auto got = fetch(client_with(std::chrono::milliseconds(300)), server.url("/slow"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text.find("timed out"), std::string::npos) << got.error().text;
}

// Routes r0 to r11 each redirect to the next and r12 answers. Starting at r2 takes ten hops and
// succeeds; starting at r1 takes eleven and must fail with an error that names the redirect.
TEST_F(HttpTest, RedirectsFollowedUpToTen) {
  for (int i = 0; i < 12; ++i) {
    server.route("/r" + std::to_string(i), {{"redirect", "/r" + std::to_string(i + 1)}});
  }
  server.route("/r12", {{"body", "end"}});
  auto ten = fetch(client, server.url("/r2"));  // r2 -> ... -> r12: ten redirects
  ASSERT_TRUE(ten.ok()) << ten.error().text;
  EXPECT_EQ(ten->body, "end");
  EXPECT_EQ(ten->status, 200);
  auto eleven = fetch(client, server.url("/r1"));
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.error().text.find("redirect"), std::string::npos) << eleven.error().text;
}

// Statuses from 400 to 599 fail the request with the code in the error. 2xx and 3xx answers
// without a redirect target succeed and report their status. With error_for_status off, even 503
// is returned as a result.
TEST_F(HttpTest, ErrorStatusesFailTheRequest) {
  for (int status : {400, 404, 500, 599}) {
    server.route("/e", {{"status", status}, {"body", "no"}});
    auto got = fetch(client, server.url("/e"));
    ASSERT_FALSE(got.ok()) << status;
    EXPECT_NE(got.error().text.find(std::to_string(status)), std::string::npos) << got.error().text;
  }
  for (int status : {204, 299, 304, 399}) {
    server.route("/e", {{"status", status}, {"body", ""}});
    auto got = fetch(client, server.url("/e"));
    ASSERT_TRUE(got.ok()) << status << ": " << got.error().text;
    EXPECT_EQ(got->status, status);
  }
  HttpClient lenient = client;
  lenient.error_for_status = false;
  server.route("/e", {{"status", 503}, {"body", "busy"}});
  auto got = fetch(lenient, server.url("/e"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 503);
}

// The limit counts the bytes that come in, not only the header: exactly 100000 passes; a declared
// 100001 fails; an endless chunked body and a 150000-byte close-delimited body fail once past the
// limit.
TEST_F(HttpTest, BodyLimitCountsWhatArrives) {
  HttpClient limited = client;
  limited.max_body_bytes = 100000;
  const std::string too_large = "failed: the response body is larger than 100000 bytes";
  struct Case {
    const char* name;
    nlohmann::json route;
    std::optional<size_t> body;  // nothing: fails with the limit's text
  } cases[] = {
      {"exactly the limit", {{"body", std::string(100000, 'a')}}, 100000},
      {"declared above it", {{"body", std::string(100001, 'a')}}, std::nullopt},
      {"chunked without end",
       {{"body", std::string(4096, 'c')}, {"length", "chunked"}, {"repeat", -1}},
       std::nullopt},
      {"close-delimited, over",
       {{"body", std::string(150000, 'n')}, {"length", "none"}},
       std::nullopt},
      // Only the declared bytes are read of a body that goes on.
      {"longer than declared",
       {{"body", std::string(4096, 'l')}, {"length", 5000}, {"repeat", -1}},
       5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/b", c.route);
    auto got = fetch(limited, server.url("/b"));
    if (c.body) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(got->body.size(), *c.body);
    } else {
      ASSERT_FALSE(got.ok());
      // The whole error text is fixed: the address, then the limit's message.
      EXPECT_EQ(got.error().text, "HTTP request to " + server.url("/b") + " " + too_large);
    }
  }
  // Without a limit the same endless body only ends with the timeout.
  server.route("/b", {{"body", std::string(4096, 'c')}, {"length", "chunked"}, {"repeat", -1}});
  // The 500 ms client keeps this endless read short.
  auto endless = fetch(client_with(std::chrono::milliseconds(500)), server.url("/b"));
  ASSERT_FALSE(endless.ok());
  EXPECT_NE(endless.error().text.find("timed out"), std::string::npos) << endless.error().text;
}

TEST_F(HttpTest, TransportFailures) {
  // The connection is dropped after 3000 of 10000 bytes: a short body must be an error, not a
  // result.
  server.route("/drop", {{"body", std::string(10000, 'd')}, {"drop_after", 3000}});
  auto dropped = fetch(client, server.url("/drop"));
  EXPECT_FALSE(dropped.ok());

  // A non-http scheme, text that is not an address, and a port nothing listens on each fail with
  // some text.
  for (const char* url :
       {"file:///etc/hostname", "ftp://127.0.0.1/x", "not a url", "http://127.0.0.1:1/closed"}) {
    auto got = fetch(client, url);
    EXPECT_FALSE(got.ok()) << url;
    if (!got.ok()) {
      EXPECT_FALSE(got.error().text.empty());
    }
  }
}

// Every address goes through the URL parser before curl sees it: what the parser refuses fails
// with its text and sends nothing, other schemes are refused, and curl fetches the parsed form.
TEST_F(HttpTest, AddressesAreParsedBeforeTheyAreFetched) {
  using namespace std::string_literals;
  server.route("/pkg.zip", {{"body", "package"}});
  server.route("/a%20b.zip", {{"body", "blank encoded"}});
  server.route("/a/b", {{"body", "backslash read as slash"}});
  // The server's own port, so each address reaches this test's server.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string address;
    const char* body;     // fetched: this body
    const char* request;  // the request line's target the server saw
    const char* error;    // refused: a piece of the error text
  };
  // Accepted forms cover an upper-case scheme, surrounding blanks trimmed, a hex IPv4 part, blanks
  // percent-encoded, backslashes read as slashes, and an encoded ".." segment resolved. In each
  // case the request column shows the target the server received.
  const Case cases[] = {
      {"http://" + host + "/pkg.zip", "package", "/pkg.zip", nullptr},
      {"HTTP://" + host + "/pkg.zip", "package", "/pkg.zip", nullptr},
      {" \thttp://" + host + "/pkg.zip\n", "package", "/pkg.zip", nullptr},
      {"http://0x7f.0.0.1:" + std::to_string(server.port()) + "/pkg.zip", "package", "/pkg.zip",
       nullptr},
      {"http://" + host + "/a b.zip", "blank encoded", "/a%20b.zip", nullptr},
      {"http://" + host + "/pkg.zip?v=1 2", "package", "/pkg.zip?v=1%202", nullptr},
      {"http://" + host + "\\a\\b", "backslash read as slash", "/a/b", nullptr},
      {"http://" + host + "/x/%2e%2e/pkg.zip", "package", "/pkg.zip", nullptr},
      {host + "/pkg.zip", nullptr, nullptr, "not an absolute address"},
      {"/pkg.zip", nullptr, nullptr, "not an absolute address"},
      {"http://127.0.0.1"s + '\0' + ".evil.test:" + std::to_string(server.port()) + "/pkg.zip",
       nullptr, nullptr, "forbidden character in host"},
      {"http://exa mple.test/pkg.zip", nullptr, nullptr, "invalid address"},
      {"http://127.0.0.1:65536/pkg.zip", nullptr, nullptr, "invalid address"},
      {"ftp://" + host + "/pkg.zip", nullptr, nullptr, "only http and https"},
      {"file:///etc/hostname", nullptr, nullptr, "only http and https"},
  };
  // This grows only for fetched cases, so the comparison after every case proves that a refused
  // address sent no request.
  std::vector<std::string> expected_requests;
  for (const auto& c : cases) {
    // The JSON dump shows the NUL as an escape, so the trace can name that address.
    SCOPED_TRACE(nlohmann::json(c.address).dump());
    auto got = fetch(client, c.address);
    if (c.body) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(got->body, c.body);
      expected_requests.push_back(c.request);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
      // The NUL case must not put a raw NUL into the error text.
      EXPECT_EQ(got.error().text.find('\0'), std::string::npos);
    }
    EXPECT_EQ(server.requests(), expected_requests);
  }
}

}  // namespace
}  // namespace plumora
