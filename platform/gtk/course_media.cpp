#include "platform/gtk/course_media.h"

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

namespace {
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
  allow_course_media(webkit_web_view_get_settings(view));
}
}  // namespace

void allow_course_media_after_first_page(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace plumora::gtk
