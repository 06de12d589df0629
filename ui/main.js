// Start-up: the areas have wired their controls as they loaded; start the redraws and the connection.
"use strict";

(function (Z) {
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    Z.hook("closeSettings");
    Z.closeLanguageMenu();
  });

  setInterval(Z.render, 100);
  Z.connect();
  Z.render();
})(window.Zelvo);
