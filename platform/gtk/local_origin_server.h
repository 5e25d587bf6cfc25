// The application's local origin: plain http on a loopback host name of the platform's own,
// served by a libsoup server on 127.0.0.1 from the context's assets. Nothing is read from disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "lib/url.h"
#include "page_api/local_origin.h"
#include "platform/context.h"

namespace plumora::gtk {

class LocalOriginServer {
 public:
  virtual ~LocalOriginServer() = default;
  virtual uint16_t port() const = 0;
  // "http://plumora-app.localhost:<port>", without a closing "/".
  virtual const std::string& origin() const = 0;
};

// Fails when the server cannot listen.
Result<std::shared_ptr<LocalOriginServer>> start_local_origin(
    std::shared_ptr<const AssetProvider> assets);

// "index.html" is the origin's root "http://host:port/"; other pages are joined to it.
Result<ParsedUrl> app_page_url(const LocalOriginServer& server, std::string_view page);

// Scheme, host and port equal to the local origin's, exactly.
bool is_local_origin(const LocalOriginServer& server, const ParsedUrl& url);

}  // namespace plumora::gtk
