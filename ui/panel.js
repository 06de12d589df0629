// The side panel: its tabs, the resizer, the live transcript with its partial lines, notes and
// answer markers, and the caption ticker at the bottom of the window.
"use strict";

(function (Z) {
  const s = Z.state;
  const h = Z.h;
  const TABS = ["transcript", "claude"];
  const MIN_WIDTH = 320;
  const DEFAULT_WIDTH = 560;
  const NEAR_END_PX = 40;
  const HIGHLIGHT_MS = 1500;

  const panel = Z.byId("panel");
  const resizer = Z.byId("resizer");
  const lines = Z.byId("lines");
  const pill = Z.byId("live-pill");
  const toggle = Z.byId("panel-toggle");
  const ticker = Z.byId("ticker");

  // Onboarding owns the page until it is done; without it the page is always past it.
  Z.onboarded = () => typeof Z.onboardingDone !== "function" || Z.onboardingDone() === true;

  // Stored choices count only when valid.

  function storedTab() {
    const value = Z.storage.get("panelTab");
    return TABS.includes(value) ? value : null;
  }

  function storedWidth() {
    const value = Z.storage.get("panelW");
    return value !== null && /^\d{1,6}$/.test(value) ? Number(value) : DEFAULT_WIDTH;
  }

  // At least MIN_WIDTH for the panel and, where the window allows, as much for the answers.
  const clampWidth = (width) => Math.round(Math.max(MIN_WIDTH, Math.min(width, window.innerWidth - MIN_WIDTH)));

  function applyWidth() {
    if (tab === null) return;
    const width = clampWidth(storedWidth());
    if (panel.style.width !== width + "px") panel.style.width = width + "px";
    Z.setAttr(resizer, "aria-valuenow", String(width));
    Z.setAttr(resizer, "aria-valuemin", String(MIN_WIDTH));
    Z.setAttr(resizer, "aria-valuemax", String(Math.max(MIN_WIDTH, Math.round(window.innerWidth - MIN_WIDTH))));
  }

  // Tabs.

  let tab = null;

  // The arrow keys move the keyboard along the tabs: the tab they open keeps it (keepFocus).
  function open(next, keepFocus = false) {
    tab = TABS.includes(next) ? next : null;
    const isOpen = tab !== null;
    document.body.classList.toggle("panel-open", isOpen);
    for (const name of TABS) {
      const button = Z.byId("tab-" + name);
      button.classList.toggle("on", name === tab);
      Z.setAttr(button, "aria-selected", String(name === tab));
      // Tab reaches the chosen tab only; the arrow keys reach the other.
      Z.setAttr(button, "tabindex", name === (tab ?? TABS[0]) ? "0" : "-1");
      Z.setHidden(Z.byId("view-" + name), name !== tab);
    }
    toggle.classList.toggle("on", isOpen);
    Z.setAttr(toggle, "aria-pressed", String(isOpen));
    Z.setAttr(toggle, "title", isOpen ? "Hide side panel" : "Show transcript and Claude");
    if (!isOpen) return;
    Z.storage.set("panelTab", tab);
    applyWidth();
    if (tab === "transcript") {
      scrollToEnd();
    } else {
      requestAnimationFrame(() => {
        Z.terminal.fit();
        if (!keepFocus) Z.terminal.focus();
      });
    }
  }

  Z.panel = {
    open,
    close: () => open(null),
    tab: () => tab,
  };

  Z.on("openPanel", (name) => open(name));
  Z.byId("tab-transcript").onclick = () => open("transcript");
  Z.byId("tab-claude").onclick = () => open("claude");
  Z.byId("p-close").onclick = () => open(null);
  document.querySelector(".panel-tabs").addEventListener("keydown", (e) => {
    const at = TABS.indexOf(tab);
    const next = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: TABS.length - 1 }[e.key];
    if (at < 0 || next === undefined || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    const name = TABS[(next + TABS.length) % TABS.length];
    open(name, true);
    Z.byId("tab-" + name).focus();
  });

  toggle.append(Z.svg("svg", { viewBox: "0 0 20 20", "aria-hidden": "true" },
    Z.svg("rect", { x: 2.5, y: 3.5, width: 15, height: 13, rx: 2.5 }),
    Z.svg("path", { d: "M12 3.5v13" })));
  Z.setAttr(toggle, "aria-label", "Side panel");
  Z.setAttr(toggle, "title", "Show transcript and Claude");
  Z.setHidden(toggle, false);
  toggle.onclick = () => open(tab === null ? storedTab() || "transcript" : null);

  window.addEventListener("resize", applyWidth);

  // The resizer follows the pointer while the panel is open.

  resizer.addEventListener("pointerdown", (e) => {
    if (tab === null || e.button !== 0) return;
    e.preventDefault();
    resizer.setPointerCapture(e.pointerId);
    resizer.classList.add("dragging");
  });
  resizer.addEventListener("pointermove", (e) => {
    if (!resizer.hasPointerCapture(e.pointerId)) return;
    Z.storage.set("panelW", String(clampWidth(window.innerWidth - e.clientX)));
    applyWidth();
  });
  const release = (e) => {
    if (!resizer.classList.contains("dragging")) return;
    resizer.classList.remove("dragging");
    if (resizer.hasPointerCapture(e.pointerId)) resizer.releasePointerCapture(e.pointerId);
    Z.terminal.fit();
  };
  resizer.addEventListener("pointerup", release);
  resizer.addEventListener("pointercancel", release);

  // And the keys: the resizer sits on the panel's left edge, so left widens the panel.
  const KEY_STEP = 20;
  const KEY_STEP_LARGE = 100;
  resizer.addEventListener("keydown", (e) => {
    if (tab === null) return;
    const now = clampWidth(storedWidth());
    const step = e.shiftKey ? KEY_STEP_LARGE : KEY_STEP;
    const next = { ArrowLeft: now + step, ArrowRight: now - step, Home: MIN_WIDTH, End: window.innerWidth }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    Z.storage.set("panelW", String(clampWidth(next)));
    applyWidth();
    Z.terminal.fit();
  });

  // Transcript. Partial lines (at most one per speaker) always stay below everything else;
  // the map keeps them in document order, so its first value is the first partial line.

  const partials = new Map();

  const atEnd = () => lines.scrollHeight - lines.scrollTop - lines.clientHeight < NEAR_END_PX;
  const updatePill = () => Z.setHidden(pill, atEnd());

  function scrollToEnd() {
    lines.scrollTop = lines.scrollHeight;
    updatePill();
  }

  function resetTranscript() {
    partials.clear();
    lines.replaceChildren(h("div", { id: "no-lines", class: "no-lines" }, "Nothing said yet."));
    updatePill();
  }

  // A replay scrolls once, at its end, not once per item.
  function add(el, before) {
    const follow = !Z.flags.replaying && atEnd();
    const placeholder = Z.byId("no-lines");
    if (placeholder) placeholder.remove();
    lines.insertBefore(el, before);
    if (Z.flags.replaying) return;
    if (follow) scrollToEnd();
    else updatePill();
  }

  const firstPartial = () => partials.values().next().value ?? null;
  const addAbovePartials = (el) => add(el, firstPartial());

  function lineEl(ev, partial) {
    const speaker = Z.text(ev.speaker);
    const at = Number.isFinite(ev.at) ? ev.at : Date.now();
    return h("div", { class: partial ? "line partial" : "line" },
      h("span", { class: "line-time" }, partial ? "now" : Z.clockText(at)),
      h("span", { class: "line-body" },
        h("b", { class: speaker === "Me" ? "who me" : "who" }, Z.bdi(speaker)),
        ev.revised === true ? h("span", { class: "tag" }, "corrected") : null,
        " ", Z.bdi(ev.text)));
  }

  const divider = (text) => h("div", { class: "divider" }, h("span", null, text));

  Z.handlers.caption = (ev) => {
    const speaker = Z.text(ev.speaker);
    const old = partials.get(speaker);
    if (ev.partial === true) {
      const el = lineEl(ev, true);
      if (old) {
        const follow = atEnd();
        old.replaceWith(el);
        partials.set(speaker, el);
        if (follow) scrollToEnd();
      } else {
        add(el, null);
        partials.set(speaker, el);
      }
      return;
    }
    if (old) {
      old.remove();
      partials.delete(speaker);
    }
    addAbovePartials(lineEl(ev, false));
    if (!Z.flags.replaying) setTicker(speaker, Z.text(ev.text));
  };

  Z.on("transcriptNote", (text) => addAbovePartials(divider(Z.text(text))));

  Z.on("answerAdded", (card, q, at) => {
    let timer = null;
    // Its name holds the time of its card, so two answers of one title give two markers that differ.
    addAbovePartials(h("button", {
      class: "marker", type: "button", title: "Show this answer",
      "aria-label": "Answered: " + Z.isolated(q) + ", " + Z.clockText(at),
      onclick: () => {
        if (!card || !card.isConnected) {
          Z.toast("That answer is no longer on screen.");
          return;
        }
        card.scrollIntoView({ block: "center", behavior: "smooth" });
        card.classList.add("highlight");
        clearTimeout(timer);
        timer = setTimeout(() => card.classList.remove("highlight"), HIGHLIGHT_MS);
      },
    }, "↳ Answered: ", Z.bdi(q)));
  });

  Z.on("callEnded", (ev, label) => {
    for (const el of partials.values()) el.remove();
    partials.clear();
    const last = lines.lastElementChild;
    if (last && last.id !== "no-lines" && !last.classList.contains("divider")) add(divider(label), null);
    if (Z.flags.replaying) return;
    setTicker(null);
    if (!s.inCall) Z.showWrapUp(ev);
  });

  Z.on("newCall", () => {
    resetTranscript();
    setTicker(null);
  });

  Z.on("connected", resetTranscript);
  Z.on("replayed", scrollToEnd);

  lines.addEventListener("scroll", updatePill, { passive: true });
  pill.onclick = () => lines.scrollTo({ top: lines.scrollHeight, behavior: "smooth" });

  // Rules that act on a change remember what they saw across reconnections, so the latest
  // events that follow a reconnect do not count as a new call or a new question.

  let callSeen = false;
  Z.on("meet", (inCall) => {
    const starts = inCall && !callSeen;
    callSeen = inCall;
    if (starts && Z.onboarded() && (tab === null || Z.wrapUpShowing())) open("transcript");
    if (inCall) Z.hideWrapUp();
  });

  // Opening the Claude tab hands the terminal the keyboard: a rule that would open it while
  // Settings is open waits until Settings closes, and opens it then if still wanted.
  let claudeWaits = null;
  function openClaudeByRule(stillWanted) {
    if (typeof Z.settingsOpen === "function" && Z.settingsOpen()) claudeWaits = stillWanted;
    else open("claude");
  }
  Z.on("settingsClosed", () => {
    const wanted = claudeWaits;
    claudeWaits = null;
    if (wanted && wanted()) open("claude");
  });

  let attentionSeen = false;
  Z.on("attention", (on) => {
    Z.setHidden(Z.byId("tab-badge"), !on);
    Z.setHidden(Z.byId("tab-badge-text"), !on);
    const starts = on && !attentionSeen;
    attentionSeen = on;
    if (starts && Z.onboarded()) openClaudeByRule(() => s.attention !== null);
  });
  Z.on("disconnected", () => {
    Z.setHidden(Z.byId("tab-badge"), true);
    Z.setHidden(Z.byId("tab-badge-text"), true);
  });

  // Ticker: the last final caption, speaker in bold.

  function setTicker(speaker, text) {
    if (speaker === null) {
      if (ticker.firstChild) ticker.replaceChildren();
      return;
    }
    ticker.replaceChildren(h("span", { class: "ticker-line" }, h("b", null, Z.bdi(speaker)), ": ", Z.bdi(text)));
  }

  // Every area's script has run by now, so whether onboarding exists is known.
  document.addEventListener("DOMContentLoaded", () => {
    if (Z.onboarded()) Z.terminal.placeInPanel();
  });
})(window.Zelvo);
