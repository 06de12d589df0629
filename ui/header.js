// The header: activity line, status chips, call-language button, "Ask now" and the progress bar.
"use strict";

(function (Z) {
  const s = Z.state;
  const LEVELS = ["ok", "warn", "bad", "info"];

  Z.setLevel = (node, level) => {
    if (!node) return;
    for (const l of LEVELS) node.classList.toggle("lv-" + l, l === level);
  };

  // The tooltip says the state in words; a screen reader reads those words as the chip, since
  // its colour says nothing to it.
  function setChip(id, level, tooltip, hidden = false) {
    const chip = Z.byId(id);
    Z.setHidden(chip, hidden);
    Z.setLevel(chip, level);
    Z.setAttr(chip, "title", tooltip);
    Z.setText(chip.querySelector(".chip-state"), tooltip);
  }

  Z.renderers.chips = () => {
    const audio = Z.audioMode();
    const extOk = s.online && s.ext;
    setChip("c-ext", extOk ? "ok" : "bad", extOk ? "Extension connected" : "Extension not connected", audio);

    let callTip;
    if (audio) callTip = s.inCall ? "In a call" + (s.callApp ? " · " + s.callApp : "") : s.callEnded ? "Call ended" : "Not in a call";
    else callTip = s.inCall ? "In a Meet call" : s.callEnded ? "Call ended" : "Not in a Meet call";
    setChip("c-call", s.inCall ? "ok" : null, callTip);

    const captionsLevel = s.captions ? "ok" : s.inCall ? "warn" : null;
    const captionsTip = s.captions ? "Captions on" : s.inCall ? "Captions are off in Meet" : "Captions (no call)";
    setChip("c-meet", captionsLevel, captionsTip, audio);

    const claudeLevel = !s.online || s.claude === "down" ? "bad" : s.claude === "ready" && s.attention === null ? "ok" : "warn";
    const claudeTip = "Claude: " + (s.claude ?? "unknown") + (s.claudeDetail ? " — " + s.claudeDetail : "");
    setChip("c-claude", claudeLevel, claudeTip);
  };

  // Call language (audio mode only).

  const sameLocale = (a, b) => Z.text(a).replace(/_/g, "-") === Z.text(b).replace(/_/g, "-");

  // Closing the menu hands the keyboard back to its button when it was inside.
  Z.closeLanguageMenu = () => {
    const menu = Z.byId("lang-menu");
    const button = Z.byId("lang");
    const hadFocus = menu.contains(document.activeElement);
    Z.setHidden(menu, true);
    Z.setAttr(button, "aria-expanded", "false");
    if (hadFocus) Z.focusFirst(button);
  };

  const menuItems = () => [...Z.byId("lang-menu").querySelectorAll(".menu-item")];

  // Opens the menu with the keyboard on the chosen language, or on the first or last item.
  function openLanguageMenu(which) {
    const menu = Z.byId("lang-menu");
    Z.setHidden(menu, false);
    Z.setAttr(Z.byId("lang"), "aria-expanded", "true");
    const items = menuItems();
    const chosen = items.find((el) => el.getAttribute("aria-checked") === "true");
    if (which === "first") Z.focusFirst(items[0]);
    else if (which === "last") Z.focusFirst(items.at(-1));
    else if (which === "chosen") Z.focusFirst(chosen, items[0]);
  }

  function chooseLanguage(code) {
    Z.closeLanguageMenu();
    if (!s.audio || code === s.audio.language) return;
    const name = Z.langName(code);
    Z.send({ type: "language", language: code });
    if (s.inCall) Z.hook("transcriptNote", "Language → " + name);
    Z.toast(["Zelvo now listens for ", Z.bdi(name), "."]);
  }

  function languageMenu(chosen, languages) {
    return [
      languages.map((code) =>
        Z.h("button", {
          class: "menu-item", type: "button", role: "menuitemradio", tabindex: "-1",
          "aria-checked": String(code === chosen), onclick: () => chooseLanguage(code),
        },
        Z.h("span", null, Z.langName(code)),
        Z.h("span", { class: "menu-check", "aria-hidden": "true" }, code === chosen ? "✓" : ""))),
      Z.h("button", {
        class: "menu-item menu-more", type: "button", role: "menuitem", tabindex: "-1",
        onclick: () => { Z.closeLanguageMenu(); Z.hook("openSettings", "lang-settings"); },
      }, "More languages…"),
    ];
  }

  Z.renderers.language = () => {
    const wrap = Z.byId("lang-wrap");
    const shown = Z.audioMode() && s.online;
    Z.setHidden(wrap, !shown);
    if (!shown) {
      Z.closeLanguageMenu();
      return;
    }
    const chosen = Z.text(s.audio.language);
    const languages = Z.list(s.audio.languages).map(Z.text);
    const button = Z.byId("lang");
    const pending = s.audio.locale && !sameLocale(s.audio.locale, chosen);
    Z.setText(button, chosen.slice(0, 2).toUpperCase() + (pending ? " …" : ""));
    Z.setAttr(button, "title", "Zelvo listens for " + Z.langName(chosen) + ". Click to switch, also during a call.");
    Z.setAttr(button, "aria-label", "Call language: " + Z.langName(chosen) + (pending ? " (switching)" : ""));
    Z.renderInto(Z.byId("lang-menu"), JSON.stringify([chosen, languages]), () => languageMenu(chosen, languages));
  };

  Z.byId("lang").onclick = () => {
    if (Z.byId("lang-menu").hidden) openLanguageMenu(null);
    else Z.closeLanguageMenu();
  };
  Z.byId("lang").addEventListener("keydown", (e) => {
    const which = { ArrowDown: "chosen", ArrowUp: "last", Enter: "chosen", " ": "chosen" }[e.key];
    if (!which) return;
    e.preventDefault();
    openLanguageMenu(which);
  });
  // Arrow keys, Home and End move within the menu; Tab leaves it closed.
  Z.byId("lang-menu").addEventListener("keydown", (e) => {
    const items = menuItems();
    const at = items.indexOf(document.activeElement);
    const next = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
    if (e.key === "Tab") {
      Z.setHidden(Z.byId("lang-menu"), true);
      Z.setAttr(Z.byId("lang"), "aria-expanded", "false");
      return;
    }
    if (next === undefined || items.length === 0) return;
    e.preventDefault();
    Z.focusFirst(items[(next + items.length) % items.length]);
  });
  document.addEventListener("click", (e) => {
    if (!Z.byId("lang-wrap").contains(e.target)) Z.closeLanguageMenu();
  });

  // "Ask now".

  function askState() {
    const shown = s.online && s.inCall && (Z.audioMode() || s.ext);
    return { shown, enabled: shown && s.claude === "ready" && s.captions };
  }

  Z.renderers.ask = () => {
    const { shown, enabled } = askState();
    const button = Z.byId("ask");
    Z.setHidden(button, !shown);
    if (button.disabled !== !enabled) button.disabled = !enabled;
  };

  Z.byId("ask").onclick = () => {
    const { shown, enabled } = askState();
    if (shown && enabled) Z.send({ type: "ask" });
  };

  // Progress bar and activity line.

  Z.oldestInflight = () => {
    let oldest = null;
    for (const entry of s.inflight.values()) if (!oldest || entry.at < oldest.at) oldest = entry;
    return oldest;
  };

  Z.renderers.progress = () => {
    Z.byId("progress").classList.toggle("on", s.online && s.inflight.size > 0);
  };

  function activity(now) {
    const audio = Z.audioMode();
    const helper = Z.helperState();
    if (!s.online) return { text: "Offline", level: "bad" };
    const oldest = Z.oldestInflight();
    if (oldest) {
      // The live region says the state once; the ticking seconds beside it are only shown.
      return { text: oldest.kind === "ask" ? "Asked" : "Thinking", secs: " · " + Z.seconds(Math.max(0, now - oldest.at)) };
    }
    if (Z.flags.flash && now < Z.flags.flash.until) return { text: Z.flags.flash.text };
    if (s.attention !== null) return { text: "Claude needs you", level: "bad" };
    if (s.claude === "down") return { text: "Claude stopped", level: "bad" };
    if (s.claude !== "ready") return { text: s.claude === "warming" ? "Warming up…" : "Starting Claude…" };
    if (audio && helper === "failed") return { text: "Not listening", level: "bad" };
    if (audio && helper === "downloading") return { text: "Downloading Apple's speech model (one time)…" };
    if (audio && helper === "starting") return { text: "Starting audio…" };
    if (!audio && !s.ext) return { text: "Extension not connected", level: "bad" };
    if (!s.inCall) return { text: s.callEnded ? "Call ended" : audio ? "Waiting for a call" : "Waiting for a Meet call" };
    if (!s.captions) return { text: "Captions off", level: "bad" };
    return { text: audio && s.callApp ? "Listening · " + s.callApp : "Listening" };
  }

  Z.renderers.activity = () => {
    const line = Z.byId("activity");
    const { text, secs = "", level = null } = activity(Date.now());
    Z.setLevel(line, level);
    Z.setText(line.querySelector(".activity-text"), text);
    Z.setText(line.querySelector(".activity-secs"), secs);
  };
})(window.Zelvo);
