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

  // Events redraw at the next frame too, so what they change shows without waiting for the timer.
  let pending = false;
  Z.requestRender = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      Z.render();
    });
  };
})(window.Zelvo);
