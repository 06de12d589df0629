// Start-up: the areas have wired their controls as they loaded; start the redraws and the connection.
"use strict";

(function (Z) {
  // Seen before any field or the terminal: while Settings is open, Escape is its own.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    if (Z.settingsOpen && Z.settingsOpen()) {
      e.preventDefault();
      e.stopPropagation();
    }
    Z.hook("closeSettings");
    Z.closeLanguageMenu();
  }, true);

  // Nothing follows the page in the application's window: Tab past its last control would stop
  // on the page itself, with nothing focused, before coming round. It comes round at once.
  if (Z.IN_APP) {
    document.addEventListener("keydown", (e) => {
      if (e.key !== "Tab" || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
      const stops = Z.tabbables();
      const at = stops.indexOf(document.activeElement);
      if (at < 0) return;
      const next = e.shiftKey ? (at === 0 ? stops.at(-1) : null) : (at === stops.length - 1 ? stops[0] : null);
      if (!next) return;
      e.preventDefault();
      next.focus();
    });
  }

  setInterval(Z.render, 100);
  Z.connect();
  Z.render();
})(window.Zelvo);
