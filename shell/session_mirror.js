// Runs at the start of every document of the main window, before the page's own scripts.
// Keeps the session storage across restarts (mirrored into local storage), leaves the login
// page for the home page while a restored session is fresh, and keeps every navigation in this
// window so that the window's navigation rule sees it.
(function () {
  var MIRROR = "__qzSessionMirror";
  var TOKEN_KEY = "token";
  var LAST_ACTIVE = "__qzLastActive";
  var FRESH_MS = 9.5 * 3600 * 1000;
  var HOME = location.origin + "/new-web/welcome/page";

  if (!window.chrome) {
    window.chrome = { runtime: {} };
  }

  // Capture phase: runs before the page's own handlers.
  document.addEventListener(
    "click",
    function (event) {
      var target = event.target;
      if (!target || typeof target.closest !== "function") return;
      var link = target.closest("a[href]");
      if (link && link.target === "_blank") link.target = "_self";
    },
    true
  );

  window.open = function (u) {
    if (u) location.href = u;
    return null;
  };

  var lastSnapshotSize = -1;
  var tick = 0;

  function hasToken() {
    return !!localStorage.getItem(TOKEN_KEY);
  }

  function readMirror() {
    return JSON.parse(localStorage.getItem(MIRROR) || "null");
  }

  function snap() {
    try {
      if (hasToken() && sessionStorage.getItem("isLogin") === "1") {
        localStorage.setItem(LAST_ACTIVE, String(Date.now()));
      }
      var total = 0;
      var i, key, value;
      for (i = 0; i < sessionStorage.length; i++) {
        key = sessionStorage.key(i);
        value = sessionStorage.getItem(key);
        total += key.length + (value ? value.length : 0);
      }
      // The whole store can be megabytes: rewrite it only when its size changed, or every
      // 10th call so that a same-size change is not lost.
      if (total === lastSnapshotSize && tick % 10 !== 0) {
        tick++;
        return;
      }
      tick++;
      var all = {};
      for (i = 0; i < sessionStorage.length; i++) {
        key = sessionStorage.key(i);
        all[key] = sessionStorage.getItem(key);
      }
      lastSnapshotSize = total;
      localStorage.setItem(MIRROR, JSON.stringify(all));
    } catch (e) {}
  }

  function restore() {
    try {
      if (!hasToken()) return;
      var mirror = readMirror();
      if (!mirror) return;
      for (var k in mirror) {
        if (sessionStorage.getItem(k) === null && mirror[k] !== null) {
          sessionStorage.setItem(k, mirror[k]);
        }
      }
    } catch (e) {}
  }

  function entryRedirect() {
    try {
      if (location.pathname.indexOf("userlogin") === -1) return;
      if (!hasToken()) return;
      var mirror = readMirror();
      if (!mirror || mirror.isLogin !== "1") return;
      var last = Number(localStorage.getItem(LAST_ACTIVE) || 0);
      if (!last) return;
      if (Date.now() - last > FRESH_MS) return;
      location.replace(HOME);
    } catch (e) {}
  }

  restore();
  entryRedirect();

  setInterval(snap, 3000);
  window.addEventListener("pagehide", snap);
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "hidden") snap();
  });
})();
