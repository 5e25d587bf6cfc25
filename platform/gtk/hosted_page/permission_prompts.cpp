/*
 * Decides and asks what a view's page may use. Each request is reduced to a list of kinds, and
 * decide_permission weighs it against the run's shared answers. It then either answers at once or
 * opens a modal question, which also takes later requests asking the same thing in the same view.
 * A question ends once, through finish: by its buttons, by its dialog going, or by the view's page
 * going. An answer or a dismissal is recorded and then settles any matching question still open in
 * other windows, while permission-state queries use the same decision without ever opening a
 * dialog.
 */
#include "platform/gtk/hosted_page/permission_prompts.h"

#include <algorithm>
#include <string_view>

namespace plumora::gtk {

namespace {

constexpr const char* ALLOW_TEXT = "允许";
constexpr const char* DENY_TEXT = "拒绝";

// Falls through to the empty name only for a value outside the four kinds.
const char* kind_text(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Camera:
      return "摄像头";
    case PermissionKind::Microphone:
      return "麦克风";
    case PermissionKind::Location:
      return "位置信息";
    case PermissionKind::Clipboard:
      return "剪贴板";
  }
  return "";
}

// The kinds a request asks for; empty for the requests whose answer stays the engine's.
std::vector<PermissionKind> kinds_of(WebKitPermissionRequest* request) {
  // A request for both camera and microphone yields [Camera, Microphone] in that order, which
  // open_prompt relies on when comparing kinds with a question already open; a request for neither
  // yields nothing and stays the engine's.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Screen sharing is not among what pages may ask for.
    if (webkit_user_media_permission_is_for_display_device(media)) return {};
    std::vector<PermissionKind> kinds;
    if (webkit_user_media_permission_is_for_video_device(media)) {
      kinds.push_back(PermissionKind::Camera);
    }
    if (webkit_user_media_permission_is_for_audio_device(media)) {
      kinds.push_back(PermissionKind::Microphone);
    }
    return kinds;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {PermissionKind::Location};
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return {PermissionKind::Clipboard};
  return {};
}

// A null name reads as empty and matches none, so the query is left to the engine.
std::optional<PermissionKind> kind_of_query(const char* name) {
  std::string_view text = name ? name : "";
  if (text == "camera") return PermissionKind::Camera;
  if (text == "microphone") return PermissionKind::Microphone;
  if (text == "geolocation") return PermissionKind::Location;
  if (text == "clipboard-read") return PermissionKind::Clipboard;
  return std::nullopt;
}

// One per view, made by add_permission_prompts; the four signal handlers share it, and it is
// deleted when the permission-request connection goes.
struct ViewPrompts {
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  std::shared_ptr<PermissionAnswers> answers;
  TopPage top_page;
  ServicePageRule service_pages;
};

}  // namespace

// One open question of one view's page: its dialog and every request waiting for its answer.
struct PermissionPrompt {
  WebKitWebView* view = nullptr;  // the view whose page asked; compared, never used
  std::string origin;
  std::vector<PermissionKind> kinds;
  std::vector<WebKitPermissionRequest*> requests;  // owned
  GtkWidget* dialog = nullptr;

  PermissionPrompt() = default;
  PermissionPrompt(const PermissionPrompt&) = delete;
  PermissionPrompt& operator=(const PermissionPrompt&) = delete;
  // Whatever still waits when the question goes unanswered (the answers went first) is refused.
  ~PermissionPrompt() { answer_requests(false); }

  // Each request gets exactly one answer and loses the reference open_prompt took; emptying the
  // list first means a second call, the destructor's among them, finds nothing left to answer.
  void answer_requests(bool allow) {
    for (WebKitPermissionRequest* request : std::exchange(requests, {})) {
      if (allow) {
        webkit_permission_request_allow(request);
      } else {
        webkit_permission_request_deny(request);
      }
      g_object_unref(request);
    }
  }
};

namespace {

// Takes the question off the screen and answers its requests, once: a question no longer
// open has had its answer.
bool finish(PermissionAnswers& answers, const std::shared_ptr<PermissionPrompt>& prompt,
            bool allow) {
  // Being in the open list is what marks a question as unanswered: erasing it first makes any
  // later call for the same prompt return false and do nothing.
  auto& open = answers.open;
  auto it = std::find(open.begin(), open.end(), prompt);
  if (it == open.end()) return false;
  open.erase(it);
  prompt->answer_requests(allow);
  // The dialog pointer is cleared before the dialog is destroyed, so nothing that runs later
  // destroys it a second time.
  if (GtkWidget* dialog = std::exchange(prompt->dialog, nullptr)) gtk_widget_destroy(dialog);
  return true;
}

void end_prompt(PermissionAnswers& answers, const std::shared_ptr<PermissionPrompt>& prompt,
                PromptEnd end) {
  // PageGone refuses the requests here but is recorded as nothing.
  if (!finish(answers, prompt, end == PromptEnd::Allowed)) return;
  record_prompt_end(answers, prompt->origin, prompt->kinds, end);
  if (end == PromptEnd::PageGone) return;
  // The same question open in another window now has its answer too.
  for (const auto& other : std::vector(answers.open)) {
    PermissionDecision decision = decide_permission(answers, true, other->origin, other->kinds);
    if (decision.verdict != PermissionVerdict::Ask) {
      finish(answers, other, decision.verdict == PermissionVerdict::Allow);
    }
  }
}

// The page that asked is gone: its questions end without an answer to keep.
void end_view_prompts(PermissionAnswers& answers, WebKitWebView* view) {
  // A copy again, as end_prompt erases from the list as it goes.
  for (const auto& prompt : std::vector(answers.open)) {
    if (prompt->view == view) end_prompt(answers, prompt, PromptEnd::PageGone);
  }
}

// The dialog's hold on its question: the answers only weakly, so an open dialog does not keep them
// alive, and the prompt strongly, so its requests stay until the dialog's handler goes.
struct PromptRef {
  std::weak_ptr<PermissionAnswers> answers;
  std::shared_ptr<PermissionPrompt> prompt;
};

// Called only when decide_permission gave Ask; kinds are the ones it asks about.
void open_prompt(ViewPrompts& view, const ParsedUrl& page, std::vector<PermissionKind> kinds,
                 WebKitPermissionRequest* request) {
  const std::string origin = origin_of(page);
  auto& open = view.answers->open;
  // Only the same view, origin and kinds in the same order join a question; the same question in
  // another window gets a dialog of its own.
  for (const auto& prompt : open) {
    if (prompt->view == view.view && prompt->origin == origin && prompt->kinds == kinds) {
      prompt->requests.push_back(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)));
      return;  // the same question is already on screen
    }
  }
  auto prompt = std::make_shared<PermissionPrompt>();
  prompt->view = view.view;
  prompt->origin = origin;
  prompt->kinds = std::move(kinds);
  prompt->requests.push_back(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)));

  GtkWidget* dialog = gtk_message_dialog_new(
      view.window, static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      permission_question(site_name(page), prompt->kinds).c_str());
  const char* title = view.window ? gtk_window_get_title(view.window) : nullptr;
  if (title) gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_dialog_add_button(GTK_DIALOG(dialog), DENY_TEXT, GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ALLOW_TEXT, GTK_RESPONSE_ACCEPT);
  // Enter refuses.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  prompt->dialog = dialog;
  open.push_back(prompt);

  auto* ref = new PromptRef{view.answers, prompt};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* ref = static_cast<PromptRef*>(data);
        // With the answers gone the prompt cannot be finished through them; destroying the dialog
        // leads to the destroy notify, whose delete may drop the last hold, and the prompt's
        // destructor then refuses the requests.
        auto answers = ref->answers.lock();
        if (!answers) {
          gtk_widget_destroy(GTK_WIDGET(self));
          return;
        }
        // Escape or the close box: dismissed, not answered.
        PromptEnd end = response == GTK_RESPONSE_ACCEPT   ? PromptEnd::Allowed
                        : response == GTK_RESPONSE_REJECT ? PromptEnd::Refused
                                                          : PromptEnd::Dismissed;
        end_prompt(*answers, ref->prompt, end);
      }),
      ref,
      [](gpointer data, GClosure*) {
        // Gone without an answer (its window closed): the requests are refused.
        auto* ref = static_cast<PromptRef*>(data);
        // Also reached after the response handler has ended the question; finish then finds the
        // prompt closed, and this end records nothing.
        ref->prompt->dialog = nullptr;
        if (auto answers = ref->answers.lock()) {
          end_prompt(*answers, ref->prompt, PromptEnd::PageGone);
        }
        delete ref;
      },
      static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

ViewPrompts* prompts_of(gpointer data) {
  return static_cast<ViewPrompts*>(data);
}

// The view's top-level page, and whether the service's rule takes it.
std::pair<std::optional<ParsedUrl>, bool> top_page_of(ViewPrompts& view) {
  // No getter, or no page committed yet, means no origin, and every decision from it is Deny.
  std::optional<ParsedUrl> page = view.top_page ? view.top_page() : std::nullopt;
  if (!page) return {std::nullopt, false};
  const bool service = view.service_pages && view.service_pages(*page);
  return {std::move(page), service};
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  ViewPrompts& view = *prompts_of(data);
  std::vector<PermissionKind> kinds = kinds_of(request);
  // FALSE leaves the request to the engine's own handling; TRUE says it was answered or is held by
  // a question.
  if (kinds.empty()) return FALSE;
  // The engine does not say which frame asks; a frame of another site may ask only where the
  // top page delegated the feature to it, so the top page answers for it.
  auto [page, service] = top_page_of(view);
  const std::string origin = page ? origin_of(*page) : "";
  PermissionDecision decision = decide_permission(*view.answers, service, origin, kinds);
  switch (decision.verdict) {
    case PermissionVerdict::Allow:
      webkit_permission_request_allow(request);
      break;
    case PermissionVerdict::Deny:
      webkit_permission_request_deny(request);
      break;
    case PermissionVerdict::Ask:
      // Ask needs a non-empty origin, which only a page gives, so page is set here.
      open_prompt(view, *page, std::move(decision.ask), request);
      break;
  }
  return TRUE;
}

// A main-frame load that commits replaces the page, a reload among them.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Only commits count: a load that starts or fails before committing leaves the page and its
  // questions in place.
  if (event == WEBKIT_LOAD_COMMITTED) end_view_prompts(*prompts_of(data)->answers, view);
}

void on_view_destroy(GtkWidget* view, gpointer data) {
  end_view_prompts(*prompts_of(data)->answers, WEBKIT_WEB_VIEW(view));
}

gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query,
                                   gpointer data) {
  // The same decision as for a request, but Ask is reported as the prompt state instead of opening
  // a question.
  auto kind = kind_of_query(webkit_permission_state_query_get_name(query));
  if (!kind) return FALSE;
  ViewPrompts& view = *prompts_of(data);
  auto [page, service] = top_page_of(view);
  const std::string origin = page ? origin_of(*page) : "";
  gchar* asking =
      webkit_security_origin_to_string(webkit_permission_state_query_get_security_origin(query));
  // A frame of another origin is told denied even under a service page, since service && own is
  // then false.
  const bool own = asking && origin == asking;
  g_free(asking);
  PermissionDecision decision = decide_permission(*view.answers, service && own, origin, {*kind});
  webkit_permission_state_query_finish(
      query, decision.verdict == PermissionVerdict::Allow ? WEBKIT_PERMISSION_STATE_GRANTED
             : decision.verdict == PermissionVerdict::Ask ? WEBKIT_PERMISSION_STATE_PROMPT
                                                          : WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

}  // namespace

PermissionDecision decide_permission(const PermissionAnswers& answers, bool service,
                                     const std::string& origin,
                                     const std::vector<PermissionKind>& kinds) {
  // Example: given has (O, Camera) allowed, kinds are [Camera, Microphone], and Microphone has no
  // answer and one dismissal: the result is Ask with ask [Microphone]. With three dismissals of
  // Microphone, or with Camera refused, it is Deny whatever the other kinds hold.
  if (!service || origin.empty() || kinds.empty()) return {.verdict = PermissionVerdict::Deny};
  PermissionDecision decision{.verdict = PermissionVerdict::Allow};
  for (PermissionKind kind : kinds) {
    auto it = answers.given.find({origin, kind});
    if (it == answers.given.end()) {
      auto dismissed = answers.dismissed.find({origin, kind});
      if (dismissed != answers.dismissed.end() && dismissed->second >= DISMISSALS_BEFORE_REFUSAL) {
        // Asked and dismissed often enough: refused for the rest of the run, unasked.
        return {.verdict = PermissionVerdict::Deny};
      }
      decision.verdict = PermissionVerdict::Ask;
      decision.ask.push_back(kind);
    } else if (!it->second) {
      // One refused part refuses the whole request, without a question.
      return {.verdict = PermissionVerdict::Deny};
    }
  }
  return decision;
}

std::string site_name(const ParsedUrl& page) {
  std::string site = page.scheme == "https" ? "" : page.scheme + "://";
  site += page.host;
  if (page.port) site += ":" + std::to_string(*page.port);
  return site;
}

void record_prompt_end(PermissionAnswers& answers, const std::string& origin,
                       const std::vector<PermissionKind>& kinds, PromptEnd end) {
  // Allowed and Refused overwrite any earlier answer for each kind; a dismissal adds one per kind,
  // a count only decide_permission reads; PageGone leaves both maps as they were.
  for (PermissionKind kind : kinds) {
    switch (end) {
      case PromptEnd::Allowed:
      case PromptEnd::Refused:
        answers.given[{origin, kind}] = end == PromptEnd::Allowed;
        break;
      case PromptEnd::Dismissed:
        ++answers.dismissed[{origin, kind}];
        break;
      case PromptEnd::PageGone:
        break;
    }
  }
}

std::string permission_question(const std::string& site, const std::vector<PermissionKind>& kinds) {
  std::string what;
  for (size_t i = 0; i < kinds.size(); ++i) {
    // Kinds are joined with "、" and the last with "和": three read "A、B和C", two "A和B", one just
    // "A".
    if (i > 0) what += i + 1 == kinds.size() ? "和" : "、";
    what += kind_text(kinds[i]);
  }
  return site + " 请求使用你的" + what + "。";
}

void add_permission_prompts(WebKitWebView* view, GtkWindow* window,
                            std::shared_ptr<PermissionAnswers> answers, TopPage top_page,
                            ServicePageRule service_pages) {
  // Freed by the permission-request connection's destroy notify; the other three handlers use it
  // without one of their own.
  auto* prompts = new ViewPrompts{.view = view,
                                  .window = window,
                                  .answers = std::move(answers),
                                  .top_page = std::move(top_page),
                                  .service_pages = std::move(service_pages)};
  g_signal_connect_data(
      view, "permission-request", G_CALLBACK(on_permission_request), prompts,
      [](gpointer data, GClosure*) { delete prompts_of(data); }, static_cast<GConnectFlags>(0));
  g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query_permission_state), prompts);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), prompts);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), prompts);
}

}  // namespace plumora::gtk
