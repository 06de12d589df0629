// The render loop: every 100 ms each area redraws what depends on the state, in a fixed order.
"use strict";

(function (Z) {
  // Areas register their step under one of these names; steps not (yet) present are skipped.
  const ORDER = ["onboarding", "chips", "language", "banner", "settings", "activity", "progress", "ask", "empty"];
  Z.renderers = {};

  Z.render = () => {
    for (const name of ORDER) {
      const step = Z.renderers[name];
      if (!step) continue;
      try {
        step();
      } catch (err) {
        console.error("render", name, err);
      }
    }
  };
})(window.Zelvo);
