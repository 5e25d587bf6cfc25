// A small HTTP client over libcurl: GET with a total timeout, redirects, a status check and the
// body either whole or chunk by chunk as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace plumora {

constexpr long HTTP_MAX_REDIRECTS = 10;

struct HttpClient {
  // From the start of a request until its body has been read completely.
  std::chrono::milliseconds total_timeout{30000};
  // Statuses 400 to 599 fail the request with the client's status error.
  bool error_for_status = true;
  // A body larger than this, declared or as it arrives, fails the request.
  std::optional<uint64_t> max_body_bytes;
};

Result<HttpClient> make_http_client(std::chrono::milliseconds total_timeout);

struct HttpTransfer;  // the running transfer; owned by its response

// A response whose headers have arrived; the body is pulled with the functions below.
struct HttpResponse {
  long status = 0;
  std::string final_url;  // after redirects
  // Only when the response states its exact length (Content-Length, no chunked framing).
  std::optional<uint64_t> declared_length;
  std::shared_ptr<HttpTransfer> transfer;
};

// Sends the request and waits for the final response's headers (redirects followed, at most
// HTTP_MAX_REDIRECTS). The address is parsed first (lib/url.h) and fetched in its parsed form;
// one that does not parse fails with the parser's error, and only http and https are fetched.
Result<HttpResponse> http_get(const HttpClient& client, std::string_view url);

// The next piece of the body as it arrived, or nothing at the end of the body. The bytes stay
// valid until the next call on the same response (the buffers are reused, so a long download
// does not allocate per chunk).
Result<std::optional<std::string_view>> next_body_chunk(HttpResponse& response);

// The rest of the body; invalid UTF-8 sequences become U+FFFD.
Result<std::string> read_body_text(HttpResponse& response);

}  // namespace plumora
