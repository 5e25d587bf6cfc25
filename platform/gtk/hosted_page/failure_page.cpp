/*
 * Replaces a failed top-level load with a generated page and retries it by itself. A
 * FailureRecovery per window holds the retry state, a retry timer, a bound timer that stops a
 * retry that hangs, and a network-monitor handler. The window's load hooks call
 * failure_load_started, failure_load_committed and failure_load_finished, and its failure hook
 * calls show_failure_page. Each retry goes out through navigate. The timers and the signal handler
 * get a bare pointer to the FailureRecovery, so it must outlive them; its destructor removes all
 * three. failure_summary and failure_page_html build the page's text.
 */
#include "platform/gtk/hosted_page/failure_page.h"

#include <gio/gio.h>

#include <utility>

namespace plumora::gtk {

struct FailureRecovery {
  WebKitWebView* view = nullptr;
  std::function<void(const std::string&)> navigate;
  std::chrono::milliseconds retry_bound{RETRY_BOUND};
  LoadRetry retry;
  // GLib source id of the pending retry; 0 when none is armed.
  guint timer = 0;
  // Source id of the timer that stops a retry running past retry_bound; 0 when none is armed.
  guint bound_timer = 0;
  // Stays 0 until the first failure connects to the network monitor.
  gulong network_handler = 0;
  // Last known state, so that only a change from unavailable to available starts a retry.
  bool network_available = true;
  // Set by show_failure_page so that the finished event that follows the failed load is not taken
  // as a successful load.
  bool this_load_failed = false;
  // The retry was stopped at its bound; its cancellation is on its way.
  bool stopped_at_bound = false;

  // Each pending source and the handler holds a bare pointer to this object, so all are removed
  // before it goes.
  ~FailureRecovery() {
    if (timer) g_source_remove(timer);
    if (bound_timer) g_source_remove(bound_timer);
    if (network_handler)
      g_signal_handler_disconnect(g_network_monitor_get_default(), network_handler);
  }
};

namespace {

constexpr const char* UNKNOWN_REASON = "unknown error";

// The explicit length means the view need not end in a NUL; the result is safe inside element text
// and quoted attributes.
std::string escaped(std::string_view text) {
  gchar* out = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string result = out;
  g_free(out);
  return result;
}

// Zeroing the id after removal keeps a later call from removing a stale or reused source.
void disarm(FailureRecovery& r) {
  if (r.timer) g_source_remove(r.timer);
  r.timer = 0;
}

void disarm_bound(FailureRecovery& r) {
  if (r.bound_timer) g_source_remove(r.bound_timer);
  r.bound_timer = 0;
}

// Nothing happens when the retry state has no address due. The pending timer is disarmed first, so
// a retry started by the network coming back does not leave a second one armed.
void retry_now(FailureRecovery& r) {
  auto address = r.retry.due();
  if (!address) return;
  disarm(r);
  r.navigate(*address);
}

gboolean on_retry_timer(gpointer data) {
  auto& r = *static_cast<FailureRecovery*>(data);
  // The source ends by returning G_SOURCE_REMOVE, so its id is cleared first and disarm will not
  // remove it again.
  r.timer = 0;
  retry_now(r);
  return G_SOURCE_REMOVE;
}

// Stopping the load makes the engine report it cancelled; the window's failure handling takes
// that as this retry's failure (stopped_at_retry_bound).
gboolean on_bound_timer(gpointer data) {
  auto& r = *static_cast<FailureRecovery*>(data);
  r.bound_timer = 0;
  // The flag is set before the stop, so it is already set whenever the engine reports the
  // cancellation.
  if (r.retry.bound_ran_out() && r.view) {
    r.stopped_at_bound = true;
    webkit_web_view_stop_loading(r.view);
  }
  return G_SOURCE_REMOVE;
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  auto& r = *static_cast<FailureRecovery*>(data);
  // For example, with network_available false and available true this retries at once; a second
  // "available" report does nothing.
  const bool came_back = available && !r.network_available;
  r.network_available = available;
  if (came_back) retry_now(r);
}

}  // namespace

// No timer and no handler exist until the first load starts or fails.
std::shared_ptr<FailureRecovery> make_failure_recovery(
    WebKitWebView* view, std::function<void(const std::string& uri)> navigate) {
  auto r = std::make_shared<FailureRecovery>();
  r->view = view;
  r->navigate = std::move(navigate);
  return r;
}

// Read only when failure_load_started arms the bound timer.
void set_retry_bound(FailureRecovery& r, std::chrono::milliseconds bound) {
  r.retry_bound = bound;
}

bool show_failure_page(FailureRecovery& r, const std::string& uri, const GError* error) {
  r.this_load_failed = true;
  // The load has already ended, so its bound no longer applies.
  disarm_bound(r);
  // The network monitor is first asked for at the first failure, not while the window is built:
  // finding its implementation costs the start a round trip on the system bus.
  if (!r.network_handler) {
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    r.network_available = g_network_monitor_get_network_available(monitor);
    r.network_handler =
        g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network_changed), &r);
  }
  GError* timed_out = nullptr;
  // exchange clears the flag, so a later failure is not also taken for a timeout. The engine's
  // cancellation error is swapped for a timeout error whose seconds are rounded up: a 1500 ms
  // bound reads as 2 seconds.
  if (std::exchange(r.stopped_at_bound, false)) {
    // The engine only says "cancelled": the reason is the bound's.
    timed_out = g_error_new(
        G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "No answer within %lld seconds",
        static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(r.retry_bound).count()));
    error = timed_out;
  }
  // The retry state gives the wait. The old timer is disarmed before the new one is armed, so only
  // one retry is ever pending.
  const std::chrono::seconds wait = r.retry.failed(uri);
  disarm(r);
  r.timer = g_timeout_add_seconds(static_cast<guint>(wait.count()), on_retry_timer, &r);
  const std::string page = failure_page_html(
      failure_summary(error), error && error->message ? error->message : UNKNOWN_REASON, uri, wait);
  // Freed only after the page string holds its own copy of the message.
  if (timed_out) g_error_free(timed_out);
  // Under the address that failed, as the engine's own page would be: the window still names
  // it, and a reload of this page loads it again.
  webkit_web_view_load_alternate_html(r.view, page.c_str(), uri.c_str(), nullptr);
  return true;
}

// Clears what the last load left behind. A bound timer is armed only when retry.started() returns
// true, and it uses retry_bound as it is now.
void failure_load_started(FailureRecovery& r) {
  r.this_load_failed = false;
  r.stopped_at_bound = false;
  disarm_bound(r);
  if (r.retry.started()) {
    r.bound_timer = g_timeout_add(static_cast<guint>(r.retry_bound.count()), on_bound_timer, &r);
  }
}

void failure_load_committed(FailureRecovery& r) {
  // An answer has arrived, so a hanging-retry stop no longer applies.
  r.retry.committed();
  r.stopped_at_bound = false;
  disarm_bound(r);
}

void failure_load_finished(FailureRecovery& r) {
  // The finished event after a failure must not clear the retry that show_failure_page just armed.
  if (r.this_load_failed) return;
  r.retry.loaded();
  disarm(r);
  disarm_bound(r);
}

bool stopped_at_retry_bound(const FailureRecovery& r) {
  return r.stopped_at_bound;
}

// The domain is checked first: resolver errors read as not found, TLS errors as not secure, and
// any other non-GIO domain or unlisted GIO code as the general sentence. The timeout
// show_failure_page makes at the bound gives TIMED_OUT.
std::string_view failure_summary(const GError* error) {
  constexpr std::string_view CANNOT_CONNECT = "无法连接到服务器。";
  constexpr std::string_view NOT_FOUND = "找不到服务器。";
  constexpr std::string_view TIMED_OUT = "连接服务器超时。";
  constexpr std::string_view NOT_SECURE = "无法建立安全连接。";
  constexpr std::string_view NO_NETWORK = "网络未连接。";
  constexpr std::string_view GENERAL = "网络连接异常或服务暂时不可用。";
  if (!error) return GENERAL;
  if (error->domain == G_RESOLVER_ERROR) return NOT_FOUND;
  if (error->domain == G_TLS_ERROR) return NOT_SECURE;
  if (error->domain != G_IO_ERROR) return GENERAL;
  switch (error->code) {
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_CONNECTION_CLOSED:  // hung up before it answered
    case G_IO_ERROR_PARTIAL_INPUT:      // libsoup: "Connection terminated unexpectedly"
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_PROXY_FAILED:
      return CANNOT_CONNECT;
    case G_IO_ERROR_HOST_NOT_FOUND:
      return NOT_FOUND;
    case G_IO_ERROR_TIMED_OUT:
      return TIMED_OUT;
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return NO_NETWORK;
    default:
      return GENERAL;
  }
}

// The three texts are markup-escaped, so an address with quotes cannot close the href attribute.
// The seconds are digits only. The script's countdown only shows the wait; the retry comes from
// the program's own timer.
std::string failure_page_html(std::string_view summary, std::string_view reason,
                              std::string_view address, std::chrono::seconds retry_in) {
  const std::string seconds = std::to_string(retry_in.count());
  return R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<title>加载失败</title>
<style>
  * { margin: 0; padding: 0; box-sizing: border-box; }
  html, body { height: 100%; }
  body {
    display: flex;
    align-items: center;
    justify-content: center;
    background: #f2f5f9;
    font-family: -apple-system, "PingFang SC", "Microsoft YaHei", sans-serif;
    -webkit-user-select: none;
    user-select: none;
    cursor: default;
  }
  .card {
    width: 400px;
    padding: 44px 36px 36px;
    border-radius: 14px;
    background: #ffffff;
    box-shadow: 0 10px 40px rgba(16, 60, 100, 0.10);
    text-align: center;
  }
  .badge {
    width: 64px;
    height: 64px;
    margin: 0 auto 20px;
    border-radius: 50%;
    display: flex;
    align-items: center;
    justify-content: center;
    background: #e8f4fc;
    color: #0085d0;
    font-size: 34px;
    font-weight: 600;
  }
  h1 { margin-bottom: 10px; color: #1f2937; font-size: 18px; }
  p { margin-bottom: 26px; color: #6b7280; font-size: 13px; line-height: 1.7; }
  /* Lines break between words; a single word longer than the line still wraps. */
  .reason { display: block; margin-top: 6px; color: rgb(156, 163, 175); font-size: 12px;
            -webkit-user-select: text; user-select: text; overflow-wrap: break-word; }
  .btn {
    display: inline-block;
    padding: 10px 42px;
    border-radius: 8px;
    background: #0085d0;
    color: #ffffff;
    font-size: 14px;
    text-decoration: none;
  }
  .btn:hover { background: #0177ba; }
  .auto { margin-top: 18px; color: rgb(156, 163, 175); font-size: 12px; }
</style>
</head>
<body>
  <div class="card">
    <div class="badge">!</div>
    <h1>页面加载失败</h1>
    <p><span id="summary">)" +
         escaped(summary) + R"(</span><span class="reason" id="reason">)" + escaped(reason) +
         R"(</span></p>
    <a class="btn" href=")" +
         escaped(address) + R"(">重新加载</a>
    <div class="auto" id="auto">将在 <span id="count">)" +
         seconds + R"(</span> 秒后自动重试，网络恢复时也会立即重试</div>
  </div>
  <script>
    // The program retries by itself; the number only shows how long until it does.
    let left = )" +
         seconds + R"(;
    const count = document.getElementById("count");
    const timer = setInterval(function () {
      left = left - 1;
      if (left > 0) {
        count.textContent = left;
      } else {
        clearInterval(timer);
        document.getElementById("auto").textContent = "正在重试…";
      }
    }, 1000);
  </script>
</body>
</html>
)";
}

}  // namespace plumora::gtk
