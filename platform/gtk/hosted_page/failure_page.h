// The page a window that shows the service puts in place of the engine's own line when a
// top-level load fails: what failed, a reload button, and retries by itself, after growing
// waits (load_retry.h) and as soon as the desktop reports that the network is back. A retry of
// its own that hangs is stopped at its bound and counts as another failure.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/load_retry.h"

namespace plumora::gtk {

struct FailureRecovery;

// One per window (event-loop thread); navigate loads an address in the window as the program's
// own navigation, so that the window's navigation hook meets every retry.
std::shared_ptr<FailureRecovery> make_failure_recovery(
    WebKitWebView* view, std::function<void(const std::string& uri)> navigate);
// How long one of the page's own retries may go without an answer: RETRY_BOUND unless set
// (tests shorten it). Takes effect at the next retry.
void set_retry_bound(FailureRecovery& recovery, std::chrono::milliseconds bound);

// A top-level load of uri failed where the engine would show its own page: this page instead,
// and the next retry armed. True: the engine is to show nothing of its own.
bool show_failure_page(FailureRecovery& recovery, const std::string& uri, const GError* error);
// The window's load events as its hooks hear them (the failure page's own load is not one).
void failure_load_started(FailureRecovery& recovery);
void failure_load_committed(FailureRecovery& recovery);
void failure_load_finished(FailureRecovery& recovery);
// A load given up (cancelled) that is the retry this page stopped at its bound: a failure, to be
// shown as one (show_failure_page), not a load that gave way to another.
bool stopped_at_retry_bound(const FailureRecovery& recovery);

// The sentence the student reads for a failure, chosen from what the engine reports (GIO's,
// the resolver's and TLS errors, as libsoup passes them on): cannot connect, server not found,
// timed out, no secure connection, no network; a general one for anything else.
std::string_view failure_summary(const GError* error);

// The page: the sentence, the engine's reason below it in small type, a button that is a link
// to the address that failed, and the wait until the next retry.
std::string failure_page_html(std::string_view summary, std::string_view reason,
                              std::string_view address, std::chrono::seconds retry_in);

}  // namespace plumora::gtk
