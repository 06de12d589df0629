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

  setInterval(Z.render, 100);
  Z.connect();
  Z.render();
})(window.Zelvo);
