// What a window that shows the service answers when a page asks for the camera, the
// microphone, the location or the clipboard: the service's own top-level pages get a dialog
// that names the site and what it asks for ("允许" / "拒绝"), whose answer holds for that
// origin for the rest of the run; every other page is refused without a question. A question
// ends, refused and not remembered, when the page that asked goes (a main-frame load commits,
// a reload among them, or the view goes); one dismissed without an answer (Escape) three
// times in a run is refused without asking for the rest of the run. Other requests
// (notifications among them) keep the engine's answer.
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

// Dismissals of one site's question about one kind after which it is no longer asked.
constexpr int DISMISSALS_BEFORE_REFUSAL = 3;

// The user's answers for the run, and the questions still open; shared by every window.
struct PermissionAnswers {
  std::map<std::pair<std::string, PermissionKind>, bool> given;     // (origin, kind) -> allowed
  std::map<std::pair<std::string, PermissionKind>, int> dismissed;  // closed without an answer
  std::vector<std::shared_ptr<PermissionPrompt>> open;
};

// How a question ended: answered, closed without an answer, or gone with its page.
enum class PromptEnd { Allowed, Refused, Dismissed, PageGone };

// Keeps what the end of a question about these kinds from this origin says for later ones.
void record_prompt_end(PermissionAnswers& answers, const std::string& origin,
                       const std::vector<PermissionKind>& kinds, PromptEnd end);

// The site as the question names it: "host[:port]", after "scheme://" unless it is https.
std::string site_name(const ParsedUrl& page);

// A request of a service page (service true) or of any other page, from this origin.
PermissionDecision decide_permission(const PermissionAnswers& answers, bool service,
                                     const std::string& origin,
                                     const std::vector<PermissionKind>& kinds);

// The dialog's question, naming the site (site_name) and what it asks for.
std::string permission_question(const std::string& site, const std::vector<PermissionKind>& kinds);

// The address of the view's top-level page now; nothing before one committed.
using TopPage = std::function<std::optional<ParsedUrl>()>;

// Answers the view's permission requests and permission-state queries; every request gets one
// answer, and the view's questions end with its page. Event-loop thread.
void add_permission_prompts(WebKitWebView* view, GtkWindow* window,
                            std::shared_ptr<PermissionAnswers> answers, TopPage top_page,
                            ServicePageRule service_pages);

}  // namespace plumora::gtk
