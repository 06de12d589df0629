// Onboarding: a three-step checklist shown at every page load until the settings exist, Claude
// runs and the caption source works (or the user goes on without it). Derived from the state
// on every redraw, so it moves on by itself.
"use strict";

(function (Z) {
  const s = Z.state;
  const h = Z.h;

  const ob = {
    done: false,
    skipExt: false,
    skipPerms: Z.storage.get("skipPerms") === "1",
    askedPermissions: false,
  };

  Z.onboardingDone = () => ob.done;

  const permissionsOk = () => !!s.audio && s.audio.mic === "granted" && s.audio.capture === "ok";

  function stepStates() {
    const known = s.claude !== null;
    const configured = known && s.claude !== "setup";
    const claudeOk = s.claude === "ready" && s.attention === null;
    const one = configured ? "done" : "active";
    let two = "pending";
    if (one === "done") two = claudeOk ? "done" : s.attention !== null ? "attention" : s.claude === "down" ? "error" : "active";
    let three = "pending";
    if (two === "done") {
      const ok = Z.audioMode() ? permissionsOk() || ob.skipPerms : s.ext || ob.skipExt;
      three = ok ? "done" : "active";
    }
    return [one, two, three];
  }

  // ---- The checklist ----

  const spinner = (text) => h("p", { class: "ob-wait" }, h("span", { class: "spinner", "aria-hidden": "true" }), text);

  function entry(n) {
    const title = n === 3
      ? h("span", { class: "st-title" }, h("span", { id: "stt-3" }), h("span", { id: "sl-3", class: "st-note" }))
      : h("span", { class: "st-title" }, n === 1 ? "Tell Claude about you" : "Start Claude");
    return h("li", { id: "st-" + n, class: "st" },
      h("span", { class: "st-mark", "aria-hidden": "true" }, String(n)),
      h("span", { class: "st-text" }, title, h("span", { id: "ss-" + n, class: "st-status" })));
  }

  // The page's main content until it is done (the answers' main area is hidden meanwhile).
  const section = h("section", { id: "onboard", class: "onboard", role: "main", "aria-labelledby": "ob-title" },
    h("div", { class: "ob-column" },
      // Focusable from the page only: where the keyboard lands when a step leaves no control.
      h("h1", { id: "ob-title", tabindex: "-1" }, "Let's get Zelvo ready"),
      h("p", { id: "ob-lead", class: "ob-lead" }, "Three quick checks. The app opens as soon as everything works."),
      h("ol", { class: "stepper" }, entry(1), h("li", { class: "st-line", "aria-hidden": "true" }), entry(2),
        h("li", { class: "st-line", "aria-hidden": "true" }), entry(3)),
      [1, 2, 3].map((n) => h("div", { id: "sb-" + n, class: "ob-body", hidden: true }))));

  function statusText(n, state) {
    const audio = Z.audioMode();
    if (n === 1) return s.claude === null ? "Connecting…" : state === "done" ? "Saved ·" : "Your role and sources";
    if (n === 2) {
      return { pending: "Next", done: "Running", attention: "Needs you", error: "Stopped" }[state] ||
        (s.claude === "warming" ? "Warming up…" : "Starting…");
    }
    if (state === "pending") return "Next";
    if (audio) return state === "active" ? "Not allowed yet" : permissionsOk() ? "Allowed" : "Skipped";
    return state === "active" ? "Not connected yet" : s.ext ? "Connected" : "Skipped";
  }

  function drawStepper(states, current) {
    states.forEach((state, i) => {
      const n = i + 1;
      const el = Z.byId("st-" + n);
      el.classList.toggle("current", n === current);
      for (const name of ["done", "error", "attention"]) el.classList.toggle(name, state === name);
      Z.setText(el.querySelector(".st-mark"), state === "done" ? "✓" : state === "error" || state === "attention" ? "!" : String(n));
      const text = statusText(n, state);
      Z.renderInto(Z.byId("ss-" + n), text, () => n === 1 && state === "done"
        ? [text, " ", h("button", { class: "link", type: "button", onclick: () => Z.hook("openSettings") }, "Edit")]
        : text);
      Z.setHidden(Z.byId("sb-" + n), n !== current);
    });
    const audio = Z.audioMode();
    Z.setText(Z.byId("stt-3"), audio ? "Allow call audio" : "Connect the extension ");
    Z.setText(Z.byId("sl-3"), audio ? "" : "(Google Meet only)");
  }

  // Step 1: the settings form.

  let saving = false;
  // Fades the save's toast: when Claude stops at once, its error stands alone.
  let fadeStartToast = null;
  // Busy rather than disabled while the save is written, so the button keeps the keyboard; when
  // the step it belongs to goes, the redraw hands the keyboard on.
  async function saveAndStart(button) {
    if (saving) return;
    saving = true;
    button.setAttribute("aria-disabled", "true");
    try {
      if (await Z.postConfig() && stepStates()[1] !== "error") fadeStartToast = Z.toast("Saved. Starting Claude…");
    } finally {
      saving = false;
      button.removeAttribute("aria-disabled");
    }
  }

  function drawStepOne(state) {
    const body = Z.byId("sb-1");
    const mode = s.claude === null ? "connecting" : state === "done" ? "done" : "form";
    Z.renderInto(body, mode, () => {
      if (mode === "connecting") return spinner("Connecting to the app…");
      if (mode === "done") return null;
      const button = h("button", { class: "btn primary", type: "button" }, "Save & start Claude");
      button.onclick = () => saveAndStart(button);
      return h("div", { class: "ob-card" },
        h("p", { class: "ob-text" }, "Who you are and where Claude should look for answers. This stays on " + Z.THIS_COMPUTER + "."),
        h("div", { class: "ob-form" }),
        h("div", { class: "ob-actions" }, button));
    });
    const slot = body.querySelector(".ob-form");
    if (slot && !Z.settingsOpen()) Z.placeForm(slot);
  }

  // Step 2: Claude starting, with its terminal.

  let termSlot = null;
  function placeTerminal(slot) {
    if (termSlot === slot) return;
    termSlot = slot;
    if (Z.terminal) Z.terminal.place(slot);
  }

  function trustNote() {
    return h("div", { class: "ob-note lv-warn" }, h("div", null,
      h("b", null, "Claude asks: “Do you trust the files in this folder?”"), h("br"),
      "That folder is Zelvo's own workspace; nothing of yours is in it. ",
      "Click into the terminal below (or press F6), press ", h("b", null, "↓"), " to select ", h("b", null, "“Yes, I trust this folder”"),
      ", then press ", h("b", null, "Enter"), ". Claude only asks once."));
  }

  function stepTwoLead(state) {
    if (state === "attention" && s.attention === "a question in its terminal") return trustNote();
    if (state === "attention") {
      return h("div", { class: "ob-note lv-warn" },
        h("div", null, h("b", null, "Claude needs you (", Z.bdi(s.attention), ")."), " Answer in the terminal below."));
    }
    if (state === "error") {
      // The detail is a sentence of its own; "not found" is in every shell's words for a missing command.
      const detail = s.claudeDetail.trim();
      return h("div", { class: "ob-note lv-bad" },
        h("div", null,
          h("b", null, "Claude stopped. "), Z.bdi(detail), detail && !/[.!?…]$/.test(detail) ? "." : "", h("br"),
          "If the terminal below says ", h("code", null, "not found"), ", check that ", h("code", null, "claude"),
          " works in your own terminal, then try again."),
        h("button", { class: "btn", type: "button", onclick: Z.relaunch }, "Try again"));
    }
    return spinner(s.claude === "warming"
      ? "Warming up: loading its tools and running a first search (about 10 s)…"
      : "Starting Claude Code…");
  }

  function drawStepTwo(state) {
    const body = Z.byId("sb-2");
    const shown = state !== "pending" && state !== "done";
    const key = shown ? JSON.stringify([state, s.attention, state === "error" ? s.claudeDetail : "", s.claude === "warming"]) : "";
    // The lead above the terminal is rebuilt on its own, so the terminal's slot stays in place.
    if (!shown) {
      Z.renderInto(body, "", () => null);
      placeTerminal(null);
      return;
    }
    Z.renderInto(body, "card", () => h("div", { class: "ob-card" }, h("div", { class: "ob-lead-slot" }), h("div", { class: "term-slot" })));
    Z.renderInto(body.querySelector(".ob-lead-slot"), key, () => stepTwoLead(state));
    placeTerminal(body.querySelector(".term-slot"));
  }

  // Step 3: the extension, or in audio mode the call-audio permissions.

  function devModeDrawing() {
    return h("div", { class: "drawing draw-devmode", role: "img", "aria-label": "Developer mode switch at the top right of the extensions page: click it to turn it on" },
      h("div", { class: "dw-bar" }, h("span", { class: "dw-dots" }, h("i"), h("i"), h("i")), h("span", { class: "dw-address" }, "chrome://extensions")),
      h("div", { class: "dw-page" },
        h("span", { class: "dw-heading" }, "Extensions"),
        h("span", { class: "dw-devmode" }, "Developer mode", h("span", { class: "dw-switch dw-target" }, h("i")))),
      h("span", { class: "dw-pointer", "aria-hidden": "true" }, h("i", { class: "dw-ripple" })));
  }

  function loadUnpackedDrawing() {
    return h("div", { class: "drawing draw-buttons", role: "img", "aria-label": "Click the Load unpacked button, first in the row below the header" },
      h("div", { class: "dw-page dw-row" },
        h("span", { class: "dw-button dw-target" }, "Load unpacked"),
        h("span", { class: "dw-button" }, "Pack extension"),
        h("span", { class: "dw-button" }, "Update")),
      h("span", { class: "dw-pointer", "aria-hidden": "true" }, h("i", { class: "dw-ripple" })));
  }

  function pickerDrawing(folder) {
    return h("div", { class: "drawing draw-picker", role: "img", "aria-label": "File picker: go to the folder, then click Select" },
      h("div", { class: "dw-page" },
        h("span", { class: "dw-label" }, "Go to the folder:"),
        h("span", { class: "dw-folder" }, folder),
        h("span", { class: "dw-row dw-end" },
          h("span", { class: "dw-button" }, "Cancel"),
          h("span", { class: "dw-button dw-primary dw-target" }, "Select"))),
      h("span", { class: "dw-pointer", "aria-hidden": "true" }, h("i", { class: "dw-ripple" })));
  }

  function extensionCard() {
    const browser = Z.extensionsBrowser();
    const dir = s.extension ? s.extension.dir : "";
    const step = (...children) => h("li", { class: "ob-sub" }, ...children);
    return h("div", { class: "ob-card" },
      h("p", { class: "ob-text" },
        "On " + Z.THIS_COMPUTER + ", Zelvo follows Google Meet calls through Meet's captions, read by a browser extension. ",
        // Only a Mac can do without the extension.
        Z.ON_MAC ? h("span", { class: "muted" }, "(On Apple Silicon Macs with macOS 26 or later, Zelvo works with any meeting app, no extension needed.)") : null),
      h("ol", { class: "ob-subs" },
        step(h("p", null, "Open your browser's extensions page."),
          browser ? h("button", { class: "btn", type: "button", onclick: () => Z.openExtensions(browser) }, Z.EXTENSIONS_LABEL + " ↗") : null,
          h("p", { class: "ob-tip" }, browser
            ? ["Opens in ", Z.bdi(browser.name), ". Using another browser? Open its extensions page instead, e.g. chrome://extensions."]
            : "Type chrome://extensions in your browser's address bar.")),
        step(h("p", null, "Turn on ", h("b", null, "Developer mode"), " (top right)."), devModeDrawing()),
        step(h("p", null, "Click ", h("b", null, "Load unpacked"), "."), loadUnpackedDrawing()),
        step(h("p", null, "Choose this folder and click ", h("b", null, "Select"), ":", dir ? [" ", Z.folderChip(dir)] : null),
          pickerDrawing(dir ? Z.shortPath(dir) : "Zelvo")),
        step(h("p", null, "Open or reload a Google Meet tab. This step completes by itself."),
          spinner("Waiting for the extension to connect…"))),
      h("button", {
        class: "link ob-skip", type: "button",
        onclick: () => { ob.skipExt = true; Z.requestRender(); },
      }, "Continue without the extension for now"));
  }

  const PERMISSIONS = [
    {
      name: "Microphone", field: "mic", pane: "microphone", why: "Your side of the call.",
      fix: "macOS won't ask again. Turn on Zelvo under Privacy & Security → Microphone.",
      chip: (v) => (v === "granted" ? ["ok", "Allowed"] : v === "denied" ? ["bad", "Not allowed"] : ["warn", "Waiting for you"]),
    },
    {
      name: "System audio", field: "capture", pane: "capture", why: "The other side: the call app's sound.",
      fix: "No prompt, or clicked Don't Allow? Turn on Zelvo under Privacy & Security → Screen & System Audio Recording, in System Audio Recording Only. Zelvo checks again when you come back to this window.",
      chip: (v) => (v === "ok" ? ["ok", "Allowed"] : v === "denied" ? ["warn", "Not allowed yet"] : [null, "Checking…"]),
    },
  ];

  function permissionRow(p) {
    const value = Z.text(s.audio[p.field]);
    const [level, label] = p.chip(value);
    return h("li", { class: "ob-sub perm" },
      h("p", { class: "perm-head" }, h("b", null, p.name), " ", h("span", { class: "chip" + (level ? " lv-" + level : "") }, h("i", { class: "dot" }), label)),
      h("p", { class: "ob-tip" }, p.why),
      value === "denied" ? h("div", { class: "perm-fix" },
        h("p", null, p.fix),
        h("div", { class: "ob-actions" },
          h("button", { class: "btn", type: "button", onclick: () => Z.send({ type: "open-privacy", pane: p.pane }) }, "Open System Settings ↗"),
          h("button", { class: "btn", type: "button", onclick: () => Z.send({ type: "check-permissions" }) }, "Check again"))) : null);
  }

  function permissionsCard() {
    return h("div", { class: "ob-card" },
      h("p", { class: "ob-text" }, "Zelvo hears your calls on " + Z.THIS_COMPUTER + " and transcribes them here. When macOS asks, click ", h("b", null, "Allow"), " for both."),
      s.audio.state === "failed" ? h("div", { class: "ob-note lv-bad" },
        h("div", null, h("b", null, "Zelvo's audio helper keeps failing. ")),
        h("button", { class: "btn", type: "button", onclick: () => Z.send({ type: "restart-audio" }) }, "Restart")) : null,
      h("ol", { class: "ob-subs" }, PERMISSIONS.map(permissionRow)),
      spinner("This step completes by itself once both are allowed."),
      h("button", {
        class: "link ob-skip", type: "button",
        onclick: () => { ob.skipPerms = true; Z.storage.set("skipPerms", "1"); Z.requestRender(); },
      }, "Continue without call audio for now"));
  }

  function drawStepThree(state) {
    const body = Z.byId("sb-3");
    if (state === "pending" || state === "done") {
      Z.renderInto(body, state, () => null);
      return;
    }
    const audio = Z.audioMode();
    const key = audio
      ? JSON.stringify(["audio", state, s.audio.mic, s.audio.capture, s.audio.state === "failed"])
      : JSON.stringify(["ext", state, s.extension]);
    Z.renderInto(body, key, () => (audio ? permissionsCard() : extensionCard()));
  }

  // ---- Each redraw ----

  function finish() {
    ob.done = true;
    document.body.classList.remove("onboarding");
    Z.parkForm();
    termSlot = null;
    if (Z.terminal) Z.terminal.placeInPanel();
    if (Z.panel) {
      if (s.inCall) Z.panel.open("transcript");
      else Z.panel.close();
    }
    if (s.pinned !== null && Z.IN_APP && Z.drawPin) Z.drawPin();
    if (Z.focusDropped(section)) Z.focusFirst(Z.tabbables(document.querySelector("header")), Z.tabbables());
  }

  // A step that a redraw closed hands the keyboard to the step now shown, or else to the
  // checklist (its "Edit"), else to its title; never to the terminal: that only on the user's
  // own move.
  function keepFocus(current) {
    if (!Z.focusDropped(section)) return;
    const controls = (root) => Z.tabbables(root).filter((el) => !el.closest("#term-wrap"));
    Z.focusFirst(controls(Z.byId("sb-" + current)), controls(section), Z.byId("ob-title"));
  }

  Z.renderers.onboarding = () => {
    if (ob.done) return;
    const states = stepStates();
    if (states.every((state) => state === "done")) {
      finish();
      return;
    }
    document.body.classList.toggle("onboarding", true);
    if (Z.audioMode() && states[2] === "active" && !ob.askedPermissions && Z.helperState() !== "starting") {
      ob.askedPermissions = true;
      Z.send({ type: "request-permissions" });
    }
    const current = states.findIndex((state) => state !== "done") + 1;
    drawStepper(states, current);
    drawStepOne(states[0]);
    drawStepTwo(states[1]);
    if (states[1] === "error" && fadeStartToast) {
      fadeStartToast();
      fadeStartToast = null;
    }
    drawStepThree(states[2]);
    keepFocus(current);
  };

  // Coming back to the window re-checks the permissions the user may have changed meanwhile.
  let lastCheck = 0;
  function recheckPermissions() {
    if (document.hidden || !Z.audioMode() || permissionsOk()) return;
    const now = Date.now();
    if (now - lastCheck < 3000) return;
    lastCheck = now;
    Z.send({ type: "check-permissions" });
  }
  window.addEventListener("focus", recheckPermissions);
  document.addEventListener("visibilitychange", recheckPermissions);

  document.querySelector(".layout").before(section);
})(window.Zelvo);
