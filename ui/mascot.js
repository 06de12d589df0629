// The mascot in the bottom-left corner, its speech bubble, the wrap-up after a call with its
// hand-drawn arrow to Claude, and the pin button.
"use strict";

(function (Z) {
  const s = Z.state;
  const h = Z.h;
  const svg = Z.svg;
  const mascot = Z.byId("mascot");
  const bubble = Z.byId("zelvo-says");
  const reducedMotion = () => window.matchMedia("(prefers-reduced-motion: reduce)").matches;

  // Drawing: a round body, two antennae, two eyes side by side and one above them.

  const EYES = [{ cx: 25, cy: 50, r: 7 }, { cx: 47, cy: 50, r: 7 }, { cx: 36, cy: 35, r: 6.5 }];
  const PUPIL_REST = { x: 0.6, y: 0.9 };
  const PUPIL_REACH = 2.3;
  const PUPIL_NEAR_PX = 120;

  const eyes = EYES.map(({ cx, cy, r }) => {
    const pupil = svg("circle", { class: "pupil", cx, cy, r: r * 0.45, transform: `translate(${PUPIL_REST.x} ${PUPIL_REST.y})` });
    const white = svg("circle", { class: "eye-white", cx, cy, r });
    return { group: svg("g", { class: "eye" }, white, pupil), white, pupil };
  });

  mascot.prepend(svg("svg", { class: "mascot-art", viewBox: "0 0 72 80", "aria-hidden": "true" },
    svg("path", { class: "antenna", d: "M29 23 Q25 14 19 8" }),
    svg("path", { class: "antenna", d: "M43 23 Q47 14 53 8" }),
    svg("circle", { class: "tip-cyan", cx: 19, cy: 8, r: 4.5 }),
    svg("circle", { class: "tip-pink", cx: 53, cy: 8, r: 4.5 }),
    svg("circle", { class: "body", cx: 36, cy: 50, r: 28 }),
    eyes.map((e) => e.group),
    svg("path", { class: "smile", d: "M28 63 Q36 70 44 63" })));

  // The pupils follow the pointer, at most once per frame.

  let pointer = null;
  let aimPending = false;

  function aimPupils() {
    aimPending = false;
    for (const { white, pupil } of eyes) {
      let dx = PUPIL_REST.x;
      let dy = PUPIL_REST.y;
      if (pointer) {
        const r = white.getBoundingClientRect();
        const vx = pointer.x - (r.left + r.width / 2);
        const vy = pointer.y - (r.top + r.height / 2);
        const distance = Math.hypot(vx, vy);
        const k = distance > 0 ? (PUPIL_REACH * Math.min(1, distance / PUPIL_NEAR_PX)) / distance : 0;
        dx = vx * k;
        dy = vy * k;
      }
      Z.setAttr(pupil, "transform", `translate(${Number(dx.toFixed(2))} ${Number(dy.toFixed(2))})`);
    }
  }

  function lookAt(next) {
    pointer = next;
    if (aimPending) return;
    aimPending = true;
    requestAnimationFrame(aimPupils);
  }

  document.addEventListener("pointermove", (e) => lookAt({ x: e.clientX, y: e.clientY }), { passive: true });
  document.addEventListener("mouseout", (e) => {
    if (!e.relatedTarget) lookAt(null);
  });

  // Blinking runs as animations, never as changes to the document.

  function blinkingEyes() {
    const r = Math.random();
    const count = r < 0.4 ? 1 : r < 0.4 + 0.6 * 0.6 ? 2 : 3;
    const left = [...eyes];
    const chosen = [];
    while (chosen.length < count) chosen.push(...left.splice(Math.floor(Math.random() * left.length), 1));
    return chosen;
  }

  function blink() {
    if (!reducedMotion()) {
      for (const { group } of blinkingEyes()) {
        group.animate([{ transform: "scaleY(1)" }, { transform: "scaleY(0.08)" }, { transform: "scaleY(1)" }],
          { duration: 160, easing: "ease-in-out" });
      }
    }
    setTimeout(blink, 2500 + Math.random() * 4000);
  }
  setTimeout(blink, 2500 + Math.random() * 4000);

  // Speech bubble.

  let quietTimer = null;
  let wrapUp = false;

  function replay(el, className) {
    el.classList.remove(className);
    void el.offsetWidth; // restarts the animation
    el.classList.add(className);
  }

  // A bubble that changes or goes with the keyboard in it hands the keyboard to the side panel
  // or the header, not to the page's top.
  function handOnFocus() {
    if (Z.focusDropped(bubble)) Z.focusFirst(Z.byId("tab-claude"), Z.byId("panel-toggle"), Z.byId("gear"));
  }

  Z.zelvoSays = (title, text, actions, ms) => {
    clearTimeout(quietTimer);
    quietTimer = null;
    wrapUp = false;
    const parts = [
      h("button", { class: "says-close", type: "button", title: "Close", "aria-label": "Close Zelvo's message", onclick: () => Z.zelvoQuiet() }, "×"),
      h("b", { class: "says-title" }, Z.text(title)),
      text ? h("p", { class: "says-text" }, Z.text(text)) : null,
      actions && actions.length ? h("div", { class: "says-actions" }, actions) : null,
    ];
    bubble.replaceChildren(...parts.filter(Boolean));
    fitBubble();
    Z.setHidden(bubble, false);
    handOnFocus();
    replay(bubble, "pop");
    replay(mascot, "hop");
    if (ms) quietTimer = setTimeout(Z.zelvoQuiet, ms);
  };

  Z.zelvoQuiet = () => {
    clearTimeout(quietTimer);
    quietTimer = null;
    wrapUp = false;
    Z.setHidden(bubble, true);
    mascot.classList.remove("hop");
    handOnFocus();
  };

  // Wrap-up after a call.

  function duration(ms) {
    if (!Number.isFinite(ms) || ms <= 0) return null;
    const minutes = Math.max(1, Math.round(ms / 60000));
    return minutes >= 60 ? Math.floor(minutes / 60) + " h " + (minutes % 60) + " min" : minutes + " min";
  }

  function freshStart() {
    wrapUp = false;
    Z.send({ type: "new-session", warm: true });
    Z.zelvoSays("All clean! ✨", "Ready for your next call. See you there 👋", null, 3500);
  }

  // A call end while Settings is open shows its wrap-up when Settings closes: the bubble points
  // at the Claude tab, which opens with it.
  let wrapUpWaits = null;

  Z.showWrapUp = (ev) => {
    if (typeof Z.settingsOpen === "function" && Z.settingsOpen()) {
      wrapUpWaits = ev;
      return;
    }
    wrapUpWaits = null;
    const length = duration(ev.durationMs);
    Z.zelvoSays("Hey, your call ended! 🎉" + (length ? " (" + length + ")" : ""),
      ev.afterCall === true
        ? "Anything else you want to ask Claude from this call? Now's the time!"
        : "Want to ask Claude anything else about it? A summary, a follow-up email… Now's the time!",
      [h("button", { class: "btn primary", type: "button", onclick: freshStart }, "All done, fresh start")]);
    wrapUp = true;
    bubble.append(arrow.el);
    arrow.width = null;
    Z.panel.open("claude");
    aimArrow();
    requestAnimationFrame(() => Z.terminal.focus());
  };

  Z.wrapUpShowing = () => wrapUp;
  Z.hideWrapUp = () => {
    wrapUpWaits = null;
    if (wrapUp) Z.zelvoQuiet();
  };
  Z.on("newCall", Z.hideWrapUp);
  Z.on("settingsClosed", () => {
    if (wrapUpWaits && !s.inCall) Z.showWrapUp(wrapUpWaits);
  });

  // The arrow: a wavy line from the bubble to the side panel, drawn in a box 56 units high.

  const ARROW_HEIGHT = 56;
  const arrow = (() => {
    const line = svg("path", { class: "arrow-line", pathLength: 1 });
    const head = svg("path", { class: "arrow-head" });
    const zips = svg("path", { class: "arrow-zip" });
    const el = svg("svg", { class: "arrow", height: ARROW_HEIGHT, role: "img", "aria-label": "Claude is on the right" }, line, head, zips);
    return { el, line, head, zips, width: null };
  })();

  const f = (n) => Number(n.toFixed(1));

  function arrowPath(w) {
    const n = Math.max(2, Math.round(w / 100));
    const wave = (w - 6) / n;
    const amp = Math.min(28, 10 + 0.2 * wave);
    const start = { x: 4, y: 40 };
    const end = 24;
    const at = (i) => ({ x: start.x + i * wave, y: start.y - ((start.y - end) * i) / n });
    const first = at(1);
    let control = { x: first.x - wave / 4, y: first.y + amp };
    let d = `M${start.x} ${start.y} C${f(start.x + wave / 4)} ${f(start.y - 1.2 * amp)} ${f(control.x)} ${f(control.y)} ${f(first.x)} ${f(first.y)}`;
    for (let i = 2; i <= n; i++) {
      const from = at(i - 1);
      const to = at(i);
      let offset = i % 2 === 1 ? amp : (-2 * amp) / 3;
      if (i === n) offset *= 0.35;
      const x = to.x - wave / 4;
      control = { x, y: from.y + ((to.y - from.y) * (x - from.x)) / wave + offset };
      d += ` S${f(control.x)} ${f(control.y)} ${f(to.x)} ${f(to.y)}`;
    }
    const tip = at(n);
    const angle = Math.atan2(tip.y - control.y, tip.x - control.x);
    const back = (a) => `${f(tip.x - 16 * Math.cos(a))} ${f(tip.y - 16 * Math.sin(a))}`;
    return {
      line: d,
      head: `M${back(angle - 0.6)} L${f(tip.x)} ${f(tip.y)} L${back(angle + 0.6)}`,
      zips: `M${f(tip.x - 9)} ${f(tip.y - 11)} l3 -7 M${f(tip.x - 2)} ${f(tip.y - 10)} l4 -5`,
    };
  }

  // The bubble keeps clear of an open side panel (which floats over the page in narrow windows).
  const BUBBLE_LEFT = 96;
  const BUBBLE_WIDTH = 340;
  const BUBBLE_GAP = 16;
  const BUBBLE_MIN_WIDTH = 200;
  function fitBubble() {
    const room = Z.panel.tab() === null ? BUBBLE_WIDTH
      : Math.floor(Z.byId("panel").getBoundingClientRect().left - BUBBLE_LEFT - BUBBLE_GAP);
    const width = Math.max(BUBBLE_MIN_WIDTH, Math.min(BUBBLE_WIDTH, room));
    const value = width === BUBBLE_WIDTH ? "" : width + "px";
    if (bubble.style.maxWidth !== value) bubble.style.maxWidth = value;
  }

  function aimArrow() {
    fitBubble();
    if (!arrow.el.isConnected) return;
    const panel = Z.byId("panel");
    const shown = !bubble.hidden && Z.panel.tab() !== null;
    // The bubble's layout box, not its drawn one: it is still scaled while it pops up.
    const bubbleRight = bubble.offsetLeft + bubble.offsetWidth;
    const w = shown ? Math.round(panel.getBoundingClientRect().left - bubbleRight - 20) : 0;
    // An SVG element has no hidden property: the attribute is what the style sheet sees.
    Z.setAttr(arrow.el, "hidden", w < 64 ? "" : null);
    if (w < 64 || w === arrow.width) return;
    arrow.width = w;
    const path = arrowPath(w);
    Z.setAttr(arrow.el, "width", String(w));
    Z.setAttr(arrow.el, "viewBox", `0 0 ${w} ${ARROW_HEIGHT}`);
    Z.setAttr(arrow.line, "d", path.line);
    Z.setAttr(arrow.head, "d", path.head);
    Z.setAttr(arrow.zips, "d", path.zips);
  }

  window.addEventListener("resize", aimArrow);
  new ResizeObserver(aimArrow).observe(Z.byId("panel"));

  // Pin (only inside the application's window).

  const pin = Z.byId("pin");
  pin.append(svg("svg", { viewBox: "0 0 20 20", "aria-hidden": "true" },
    svg("path", { d: "M7.5 2.5h5l-1 5 3 3v1.5h-9V10.5l3-3z", "stroke-linejoin": "round" }),
    svg("path", { d: "M10 12v5.5", "stroke-linecap": "round" })));
  Z.setAttr(pin, "aria-label", "Pin window");
  pin.onclick = () => Z.send({ type: "pin" });

  Z.drawPin = () => {
    if (!Z.IN_APP) {
      Z.setHidden(pin, true);
      return;
    }
    if (s.pinned === null) return;
    Z.setHidden(pin, false);
    pin.classList.toggle("on", s.pinned);
    Z.setAttr(pin, "aria-pressed", String(s.pinned));
    Z.setAttr(pin, "title", s.pinned ? "Pinned: stays on top of other windows. Click to unpin" : "Keep on top of other windows");
  };

  // The state is forgotten when the socket closes, so the first event of a connection never toasts.
  Z.handlers.pin = (ev) => {
    const pinned = ev.on === true;
    const changed = s.pinned !== null && s.pinned !== pinned;
    s.pinned = pinned;
    Z.drawPin();
    if (changed) Z.toast(pinned ? "Pinned: the window stays on top of other windows." : "Unpinned: the window no longer stays on top.");
  };
})(window.Zelvo);
