// The page API that the desktop puts into the top frame of every page of its web views: the
// desktop's global object with its invoke call, then one script per component that does
// nothing unless that global exists. The desktop's bridge script, which runs first, provides
// window.__PLUMORA_IPC__; every call it carries is checked against the command grants.
#include "page_api/page_api_scripts.h"

namespace plumora {

namespace {

// Runs once per page: it stops if the global is already defined or the bridge is missing. invoke
// sends the command name as a string and {} for absent arguments. Both a thrown error and a
// rejection become a rejected promise carrying only the error's message text. The global is
// neither writable nor configurable, but its object is left open so the component scripts below
// can attach to it.
constexpr const char* CORE_API = R"JS((function () {
  "use strict";
  if (window.__PLUMORA__) return;
  var send = window.__PLUMORA_IPC__;
  if (typeof send !== "function") return;
  function reason(error) {
    return error && typeof error.message === "string" ? error.message : String(error);
  }
  // Resolves with the command's answer; rejects with its error text.
  function invoke(cmd, args) {
    try {
      return send(String(cmd), args === undefined ? {} : args).then(undefined, function (error) {
        throw reason(error);
      });
    } catch (error) {
      return Promise.reject(reason(error));
    }
  }
  Object.defineProperty(window, "__PLUMORA__", {
    value: { invoke: invoke },
    enumerable: false, configurable: false, writable: false
  });
})();)JS";

// Each component script returns unless the core global exists and its own member is still absent.
// It freezes the member it adds, so a page cannot replace the methods inside it.
constexpr const char* AUTOSTART_API = R"JS((function () {
  "use strict";
  var api = window.__PLUMORA__;
  if (!api || api.autostart) return;
  api.autostart = Object.freeze({
    enable: function () { return api.invoke("plugin:autostart|enable"); },
    disable: function () { return api.invoke("plugin:autostart|disable"); },
    isEnabled: function () { return api.invoke("plugin:autostart|is_enabled"); }
  });
})();)JS";

// The page's scheme argument travels as the protocol field.
constexpr const char* DEEP_LINK_API = R"JS((function () {
  "use strict";
  var api = window.__PLUMORA__;
  if (!api || api.deepLink) return;
  api.deepLink = Object.freeze({
    getCurrent: function () { return api.invoke("plugin:deep-link|get_current"); },
    isRegistered: function (scheme) {
      return api.invoke("plugin:deep-link|is_registered", { protocol: scheme });
    }
  });
})();)JS";

// A string second argument is taken as the title. okLabel and cancelLabel are renamed to the
// button-label fields, and absent options leave every field undefined.
constexpr const char* DIALOG_API = R"JS((function () {
  "use strict";
  var api = window.__PLUMORA__;
  if (!api || api.dialog) return;
  function message(text, options) {
    var opts = typeof options === "string" ? { title: options } : (options || {});
    return api.invoke("plugin:dialog|message", {
      message: String(text), title: opts.title, kind: opts.kind,
      okButtonLabel: opts.okLabel, cancelButtonLabel: opts.cancelLabel
    });
  }
  api.dialog = Object.freeze({ message: message });
})();)JS";

// Keeps a cached permission state that starts as "default". An answer from request_permission
// becomes the state only if it is "granted" or "denied", and any other answer resets the state to
// "default". A failed request leaves the state as it was, and an optional callback receives the
// resulting state. Replaces window.Notification with a constructor that sends the notification at
// once and drops any failure; its event properties and listener methods do nothing here. The
// closing check is asynchronous, so Notification.permission reads "default" until it resolves.
constexpr const char* NOTIFICATION_API = R"JS((function () {
  "use strict";
  var api = window.__PLUMORA__;
  if (!api || api.notification) return;
  var state = "default";
  function setState(value) {
    state = value === "granted" || value === "denied" ? value : "default";
    return state;
  }
  function sendNotification(options) {
    var opts = typeof options === "string" ? { title: options } : Object.assign({}, options);
    return api.invoke("plugin:notification|notify", { options: opts });
  }
  function isPermissionGranted() {
    return api.invoke("plugin:notification|is_permission_granted").then(function (granted) {
      return granted === true;
    });
  }
  function requestPermission(callback) {
    var asked = api.invoke("plugin:notification|request_permission").then(setState, function () {
      return state;
    });
    if (typeof callback === "function") asked.then(callback);
    return asked;
  }
  // The page's web notifications become desktop notifications.
  function DesktopNotification(title, options) {
    if (!(this instanceof DesktopNotification)) {
      throw new TypeError("Failed to construct 'Notification': Please use the 'new' operator.");
    }
    var opts = Object.assign({}, options || {}, { title: String(title) });
    this.title = opts.title;
    this.body = typeof opts.body === "string" ? opts.body : "";
    this.tag = typeof opts.tag === "string" ? opts.tag : "";
    this.icon = typeof opts.icon === "string" ? opts.icon : "";
    this.data = opts.data === undefined ? null : opts.data;
    this.onclick = null;
    this.onshow = null;
    this.onclose = null;
    this.onerror = null;
    sendNotification(opts).catch(function () {});
  }
  DesktopNotification.prototype.close = function () {};
  DesktopNotification.prototype.addEventListener = function () {};
  DesktopNotification.prototype.removeEventListener = function () {};
  DesktopNotification.prototype.dispatchEvent = function () { return true; };
  Object.defineProperty(DesktopNotification, "permission", {
    enumerable: true,
    get: function () { return state; }
  });
  DesktopNotification.requestPermission = requestPermission;
  Object.defineProperty(window, "Notification", {
    value: DesktopNotification, writable: true, configurable: true, enumerable: false
  });
  api.notification = Object.freeze({
    sendNotification: sendNotification,
    requestPermission: requestPermission,
    isPermissionGranted: isPermissionGranted
  });
  isPermissionGranted().then(function (granted) {
    if (granted) setState("granted");
  }, function () {});
})();)JS";

// The program argument is passed unchanged as the with field; only the url or path is converted to
// a string.
constexpr const char* OPENER_API = R"JS((function () {
  "use strict";
  var api = window.__PLUMORA__;
  if (!api || api.opener) return;
  api.opener = Object.freeze({
    openUrl: function (url, program) {
      return api.invoke("plugin:opener|open_url", { url: String(url), with: program });
    },
    openPath: function (path, program) {
      return api.invoke("plugin:opener|open_path", { path: String(path), with: program });
    }
  });
})();)JS";

// Missing options become an empty object.
constexpr const char* UPDATER_API = R"JS((function () {
  "use strict";
  var api = window.__PLUMORA__;
  if (!api || api.updater) return;
  api.updater = Object.freeze({
    check: function (options) { return api.invoke("plugin:updater|check", options || {}); }
  });
})();)JS";

// Labels and flags are passed through unchanged.
constexpr const char* WINDOW_STATE_API = R"JS((function () {
  "use strict";
  var api = window.__PLUMORA__;
  if (!api || api.windowState) return;
  api.windowState = Object.freeze({
    saveWindowState: function (flags) {
      return api.invoke("plugin:window-state|save_window_state", { flags: flags });
    },
    restoreState: function (label, flags) {
      return api.invoke("plugin:window-state|restore_state", { label: label, flags: flags });
    },
    filename: function () { return api.invoke("plugin:window-state|filename"); }
  });
})();)JS";

}  // namespace

// CORE_API must stay first, because every component script returns at once unless the global it
// defines already exists. Each call builds fresh strings from the literals.
std::vector<std::string> page_api_scripts() {
  return {CORE_API,         AUTOSTART_API, DEEP_LINK_API, DIALOG_API,
          NOTIFICATION_API, OPENER_API,    UPDATER_API,   WINDOW_STATE_API};
}

}  // namespace plumora
