// The command bridge: every call a page makes arrives here, is checked against the command
// authority with the calling window and the page's address, and gets exactly one answer.
#include "platform/gtk/page_bridge.h"

namespace plumora::gtk {

namespace {

// The page committed in the view made the call: while a newer load is pending, the view's own
// address is already that load's, whose page has not run a line yet.
CallOrigin origin_of_page(GtkWindowManager& manager, WebWindow& caller) {
  CallOrigin origin{.local = false, .page_url = caller.navigation.committed().value_or("")};
  if (auto url = parse_url_text(origin.page_url); url) {
    const auto& server = manager.environment().origin;
    origin.local = server && is_local_origin(*server, *url);
    origin.page_url = url->full_text();
  }
  return origin;
}

}  // namespace

std::string not_supported(const std::string& key) {
  return "Command " + key + " is not supported here";
}

void handle_page_call(GtkWindowManager& manager, WebWindow& caller, JSCValue* message,
                      WebKitScriptMessageReply* reply) {
  auto call = std::make_shared<PageCall>(reply, jsc_value_get_context(message));
  gchar* text = jsc_value_to_json(message, 0);
  json parsed = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    call->fail(MALFORMED_CALL);
    return;
  }
  std::string key = parsed["cmd"].get<std::string>();

  static const CommandAuthority no_grants;
  const auto& context = manager.environment().context;
  const CommandAuthority& authority =
      context && context->command_authority ? *context->command_authority : no_grants;
  // Only the top frame's page API knows the token; a call without it is treated as coming
  // from nowhere that any grant names.
  bool from_top_frame = parsed.contains("token") && parsed["token"].is_string() &&
                        parsed["token"].get<std::string>() == caller.bridge_token;
  CallOrigin origin = origin_of_page(manager, caller);
  // Between two pages no page is committed: no grant names such a call either.
  bool from_a_page = caller.navigation.committed().has_value();
  std::string window_label = from_top_frame && from_a_page ? caller.label : std::string();
  if (auto refused = check_command(authority, key, window_label, window_label, origin);
      !refused.ok()) {
    call->fail(refused.error().text);
    return;
  }

  json args = parsed.contains("args") ? parsed["args"] : json::object();
  auto it = page_commands().find(key);
  if (it == page_commands().end()) {
    call->fail(not_supported(key));
    return;
  }
  CallEnv env{manager, caller, key, args, call};
  it->second(env);
}

std::string bridge_bootstrap_script(const std::string& token) {
  return R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.)JS" +
         std::string(BRIDGE_HANDLER_NAME) + R"JS(;
  if (!channel || window.__PLUMORA_IPC__) return;
  var post = channel.postMessage.bind(channel);
  var token = ")JS" +
         token + R"JS(";
  Object.defineProperty(window, "__PLUMORA_IPC__", {
    value: function (cmd, args) { return post({ token: token, cmd: cmd, args: args }); },
    enumerable: false, configurable: false, writable: false
  });
})();)JS";
}

}  // namespace plumora::gtk
