#include "platform/gtk/hosted_page/course_media.h"

namespace plumora::gtk {

void allow_course_media(WebKitSettings* settings) {
  webkit_settings_set_enable_media(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_enable_media_capabilities(settings, TRUE);
  // Capture still asks the user first (permission_prompts.h).
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // Live classes: an engine built without WebRTC ignores this and pages see no
  // RTCPeerConnection (README, what this build does not do).
  webkit_settings_set_enable_webrtc(settings, TRUE);
}

}  // namespace plumora::gtk
