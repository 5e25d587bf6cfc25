// What the views that show the service allow of media: streams built by the page (Media
// Source Extensions), the media capabilities query, camera and microphone capture, and
// WebRTC. The codecs themselves are GStreamer plugins that the system installs
// (scripts/install-deps).
#pragma once

#include <webkit2/webkit2.h>

namespace plumora::gtk {

void allow_course_media(WebKitSettings* settings);

// The same, once the view's first page has finished loading: turned on before it, capture and
// WebRTC slow the first page's load in the web process, and the first page (the login page) needs
// neither. Later pages get them.
void allow_course_media_after_first_page(WebKitWebView* view);

}  // namespace plumora::gtk
