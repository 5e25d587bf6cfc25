// What the two halves of the page bridge share: the transport and authority check
// (page_bridge.cpp) and the page commands it dispatches to (page_commands.cpp).
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/gtk/web_windows.h"

namespace plumora::gtk {

using nlohmann::json;

constexpr const char* MALFORMED_CALL = "malformed command call";
constexpr const char* NO_ANSWER = "the command ended without an answer";

// The text a call gets for a command this desktop does not carry.
std::string not_supported(const std::string& key);

// One call's answer: given once, from the event-loop thread.
struct PageCall {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  bool answered = false;

  PageCall(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  PageCall(const PageCall&) = delete;
  PageCall& operator=(const PageCall&) = delete;
  ~PageCall() {
    if (!answered) fail(NO_ANSWER);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }

  void succeed(const json& value) {
    if (answered) return;
    answered = true;
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    JSCValue* result = jsc_value_new_from_json(js, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  }
  void fail(const std::string& text) {
    if (answered) return;
    answered = true;
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
  void give(const Result<json>& result) {
    if (result) {
      succeed(*result);
    } else {
      fail(result.error().text);
    }
  }
};

// One call as a command sees it: the window manager, the calling window, the command's key
// and arguments, and the answer to give.
struct CallEnv {
  GtkWindowManager& manager;
  WebWindow& caller;
  const std::string& key;
  const json& args;
  std::shared_ptr<PageCall> call;
};

using Command = std::function<void(CallEnv&)>;

// Every command a page may call, by key; the authority has already let the call through.
const std::map<std::string, Command>& page_commands();

}  // namespace plumora::gtk
