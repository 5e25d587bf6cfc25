/*
 * Fetches an address through libcurl's multi interface so the caller can pull the body piece by
 * piece. http_get checks the address, builds an HttpTransfer holding the curl handles and runs
 * pump until the final response's headers are in, then hands the transfer to the response.
 * next_body_chunk and read_body_text run the same pump until body bytes are waiting. The callbacks
 * on_body and on_header write into the transfer during each curl_multi_perform and pump reads
 * those fields back, so the transfer must stay at one address while curl holds a pointer to it.
 */
#include "lib/http.h"

#include <curl/curl.h>

#include <mutex>
#include <new>

#include "lib/files.h"
#include "lib/url.h"

namespace plumora {

namespace {

// Large reads keep a fast loopback download from turning into thousands of tiny chunks.
constexpr long RECEIVE_BUFFER_BYTES = 64 * 1024;

// Global curl setup runs once per process, across threads; a failed setup is remembered and not
// retried, so every later request fails with the initialisation error.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// 304 is left out because curl does not follow it, so its header block counts as the final one.
bool is_redirect_status(long code) {
  return code >= 300 && code < 400 && code != 304;
}

// Only an address that the URL parser accepts reaches curl, and in the parser's form: curl would
// guess a scheme for "host/path" and refuse a blank that the URL rules encode.
Result<std::string> request_address(std::string_view url) {
  auto parsed = parse_url_text(url);
  if (!parsed) return std::move(parsed).take_error();
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return make_error("HTTP request to " + parsed->text +
                      " refused: only http and https addresses are fetched");
  }
  return std::move(parsed->text);
}

}  // namespace

// One request's state, reached by the curl callbacks through the raw pointer given as WRITEDATA
// and HEADERDATA and by pump. The destructor detaches the easy handle before cleaning up either
// handle, and copes with a null handle when setup stopped partway.
struct HttpTransfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string url;
  std::string pending;  // body bytes received and not yet handed out
  std::string handed;   // the bytes of the last chunk handed out
  bool headers_done = false;
  bool location_in_block = false;
  bool finished = false;
  std::optional<uint64_t> max_body_bytes;
  uint64_t received = 0;  // body bytes, counted as they arrive
  bool over_limit = false;
  bool out_of_memory = false;
  CURLcode result = CURLE_OK;
  char error_text[CURL_ERROR_SIZE] = {};

  ~HttpTransfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

std::string too_large_text(uint64_t limit) {
  return "the response body is larger than " + std::to_string(limit) + " bytes";
}

// Returning less than it was given ends the transfer with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  t->headers_done = true;
  // Bytes are counted before the limit check, so the chunk that crosses it is refused whole: with
  // a limit of 100, chunks of 60 then 50 bring received to 110, over_limit is set, and returning 0
  // makes curl end with a write error that transfer_error_text reports as too large.
  t->received += size * count;
  if (t->max_body_bytes && t->received > *t->max_body_bytes) {
    t->over_limit = true;
    return 0;
  }
  // An allocation failure becomes a write error inside this C callback instead of an exception
  // leaving it.
  try {
    t->pending.append(data, size * count);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  return size * count;
}

// Each header block ends with an empty line; the block of a response that curl will not follow
// (no redirect, no interim 1xx) is the final one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  std::string_view line(data, size * count);
  if (line.size() >= 9) {
    std::string name(line.substr(0, 9));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "location:") t->location_in_block = true;
  }
  // A blank line closes a block. A 100 Continue block is interim and a 301 with Location is
  // followed by curl, so neither sets headers_done; a 200, or a 302 without Location, does. The
  // flag is reset so the next block starts clean.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    bool interim = code >= 100 && code < 200;
    bool followed = is_redirect_status(code) && t->location_in_block;
    if (!interim && !followed) t->headers_done = true;
    t->location_in_block = false;
  }
  return size * count;
}

// The body-limit and out-of-memory flags come first because curl only sees a write error then;
// curl's own message comes next, then the generic text of the result code.
std::string transfer_error_text(const HttpTransfer& t) {
  std::string detail = t.over_limit      ? too_large_text(*t.max_body_bytes)
                       : t.out_of_memory ? std::string("out of memory")
                       : t.error_text[0] ? std::string(t.error_text)
                                         : curl_easy_strerror(t.result);
  return "HTTP request to " + t.url + " failed: " + detail;
}

// Runs the transfer until `enough` holds or it ends. A failed transfer is an error.
template <class Pred>
Status pump(HttpTransfer& t, Pred enough) {
  // Each pass lets curl move data, which runs the callbacks, then collects the completion message
  // for this easy handle, and only then waits for socket activity. The one-second cap bounds each
  // wait; the request's deadline is curl's CURLOPT_TIMEOUT_MS.
  while (!enough() && !t.finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(t.multi, &running);
    if (mc != CURLM_OK)
      return failure("HTTP client failure: " + std::string(curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
        t.finished = true;
        t.result = msg->data.result;
      }
    }
    if (enough() || t.finished) break;
    mc = curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK)
      return failure("HTTP client failure: " + std::string(curl_multi_strerror(mc)));
  }
  // A transfer that ended badly fails even when enough() already holds; one that has not ended
  // returns success and its outcome shows in a later pump.
  if (t.finished && t.result != CURLE_OK) return failure(transfer_error_text(t));
  return success();
}

}  // namespace

Result<HttpClient> make_http_client(std::chrono::milliseconds total_timeout) {
  if (!curl_ready()) return make_error("HTTP client could not be initialised");
  HttpClient client;
  client.total_timeout = total_timeout;
  return client;
}

Result<HttpResponse> http_get(const HttpClient& client, std::string_view url) {
  PLUMORA_TRY(address, request_address(url));
  if (!curl_ready()) return make_error("HTTP client could not be initialised");
  auto t = std::make_shared<HttpTransfer>();
  t->url = std::move(address).value();
  t->max_body_bytes = client.max_body_bytes;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  // Returning here destroys t, whose destructor frees whichever handle was made.
  if (!t->multi || !t->easy) return make_error("HTTP client could not be initialised");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are held to the same two schemes, so a Location pointing elsewhere fails the
  // transfer.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, HTTP_MAX_REDIRECTS);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(client.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    return make_error("HTTP client could not be initialised");
  }

  if (auto status = pump(*t, [&] { return t->headers_done; }); !status.ok())
    return std::move(status).take_error();

  HttpResponse response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  response.final_url = effective ? effective : t->url;
  // curl reports -1 when the length is unknown, which leaves declared_length empty; a declared
  // length over the limit fails before any body is read.
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) response.declared_length = static_cast<uint64_t>(length);
  if (client.max_body_bytes && response.declared_length &&
      *response.declared_length > *client.max_body_bytes) {
    return make_error("HTTP request to " + t->url +
                      " failed: " + too_large_text(*client.max_body_bytes));
  }

  // 400 to 499 is reported as a client error and 500 to 599 as a server error; with
  // error_for_status off the response is returned and its body can still be read.
  if (client.error_for_status && response.status >= 400 && response.status <= 599) {
    std::string kind = response.status < 500 ? "client error" : "server error";
    return make_error("HTTP status " + kind + " (" + std::to_string(response.status) +
                      ") for url (" + response.final_url + ")");
  }
  response.transfer = std::move(t);
  return response;
}

Result<std::optional<std::string_view>> next_body_chunk(HttpResponse& response) {
  if (!response.transfer) return std::optional<std::string_view>{};
  HttpTransfer& t = *response.transfer;
  // Clearing handed ends the view returned by the previous call.
  t.handed.clear();
  if (auto status = pump(t, [&] { return !t.pending.empty(); }); !status.ok())
    return std::move(status).take_error();
  if (t.pending.empty()) return std::optional<std::string_view>{};
  // The swap moves the bytes into handed and leaves pending with the old, empty buffer, so both
  // keep their capacity for the next chunk.
  t.handed.swap(t.pending);
  return std::optional<std::string_view>(t.handed);
}

Result<std::string> read_body_text(HttpResponse& response) {
  std::string body;
  while (true) {
    auto chunk = next_body_chunk(response);
    if (!chunk) return std::move(chunk).take_error();
    if (!chunk->has_value()) break;
    body += **chunk;
  }
  // Decoding happens after all chunks are joined, so a UTF-8 character split across two chunks
  // stays whole.
  return utf8_lossy(body);
}

}  // namespace plumora
