// What the views that show the service allow of media: streams built by the page (Media
// Source Extensions), the media capabilities query, camera and microphone capture, and
// WebRTC. The codecs themselves are GStreamer plugins that the system installs
// (scripts/install-deps).
#pragma once

#include <webkit2/webkit2.h>

namespace plumora::gtk {

void allow_course_media(WebKitSettings* settings);

}  // namespace plumora::gtk
