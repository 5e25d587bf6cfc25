// What a window that shows the service answers when a page asks for the camera, the
// microphone, the location or the clipboard: the service's own top-level pages get a dialog
// that names the site and what it asks for ("允许" / "拒绝"), whose answer holds for that
// origin for the rest of the run; every other page is refused without a question. Other
// requests (notifications among them) keep the engine's answer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/url.h"
#include "platform/window.h"

namespace plumora::gtk {

enum class PermissionKind { Camera, Microphone, Location, Clipboard };

enum class PermissionVerdict { Allow, Deny, Ask };

struct PermissionDecision {
  PermissionVerdict verdict = PermissionVerdict::Deny;
  std::vector<PermissionKind> ask;  // the kinds to ask about, for Ask
};

struct PermissionPrompt;

// The user's answers for the run, and the questions still open; shared by every window.
struct PermissionAnswers {
  std::map<std::pair<std::string, PermissionKind>, bool> given;  // (origin, kind) -> allowed
  std::vector<std::shared_ptr<PermissionPrompt>> open;
};

// "scheme://host[:port]" of a page.
std::string origin_of(const ParsedUrl& page);

// A request of a service page (service true) or of any other page, from this origin.
PermissionDecision decide_permission(const PermissionAnswers& answers, bool service,
                                     const std::string& origin,
                                     const std::vector<PermissionKind>& kinds);

// The dialog's question, naming the site and what it asks for.
std::string permission_question(const std::string& origin,
                                const std::vector<PermissionKind>& kinds);

// The address of the view's top-level page now; nothing before one committed.
using TopPage = std::function<std::optional<ParsedUrl>()>;

// Answers the view's permission requests and permission-state queries. Event-loop thread.
void add_permission_prompts(WebKitWebView* view, GtkWindow* window,
                            std::shared_ptr<PermissionAnswers> answers, TopPage top_page,
                            ServicePageRule service_pages);

}  // namespace plumora::gtk
