// The banner: the one problem to fix (or a ready update), with its actions.
"use strict";

(function (Z) {
  const s = Z.state;
  const h = Z.h;

  Z.extensionsBrowser = () => {
    const ext = s.extension;
    if (!ext || ext.browsers.length === 0) return null;
    return ext.browsers.find((b) => b.id === ext.preferred) || ext.browsers[0];
  };

  Z.openExtensions = (browser) => {
    const page = Z.text(browser.page);
    Z.copyText(page);
    Z.send({ type: "open-extensions", browser: Z.text(browser.id) });
    // Only macOS asks whether Zelvo may control the browser.
    Z.toast(["Opening ", Z.bdi(page), " in ", Z.bdi(browser.name), "…",
      Z.ON_MAC ? " The first time, macOS asks to let Zelvo control it: click OK." : ""], 6000);
  };

  Z.EXTENSIONS_LABEL = "Open Chrome extensions";

  Z.relaunch = () => {
    Z.send({ type: "relaunch" });
    Z.toast("Restarting Claude…");
  };

  // A folder in a home folder shows as /name/rest instead of /Users/name/rest.
  Z.shortPath = (path) => path.replace(/^\/Users(?=\/[^/]+\/)/, "");

  Z.folderChip = (path) => {
    const short = Z.shortPath(path);
    let timer = null;
    const chip = h("button", {
      class: "folder-chip", type: "button", title: Z.isolated(path) + "\nClick to copy",
      onclick: () => {
        Z.copyText(path);
        chip.textContent = "✓ Copied";
        clearTimeout(timer);
        timer = setTimeout(() => { chip.textContent = short; }, 1500);
      },
    }, short);
    return chip;
  };

  // A sentence of the page's own words (texts) and values from outside ({value}, or {folder}
  // for a folder chip): its plain text keys the banner, its nodes show each value isolated.
  function sentence(...parts) {
    parts = parts.flat().filter((p) => p !== null && p !== "");
    return {
      text: parts.map((p) => (typeof p === "string" ? p : Z.text(p.value ?? p.folder))).join(""),
      nodes: () => parts.map((p) => (typeof p === "string" ? p : p.folder !== undefined ? Z.folderChip(p.folder) : Z.bdi(p.value))),
    };
  }

  // The most important problem, first match wins; null when there is none.
  Z.problem = () => {
    if (!s.online) return { level: "bad", ...sentence("Zelvo isn't running. Open the app again."), actions: [] };
    if (s.attention !== null) {
      return {
        level: "warn", ...sentence("Claude needs you: ", { value: s.attention }, ". Answer it in the Claude tab."),
        actions: [{ label: "Open Claude tab", run: () => Z.hook("openPanel", "claude") }],
      };
    }
    if (s.claude === "down") {
      return {
        level: "bad", ...sentence(s.claudeDetail ? ["Claude stopped (", { value: s.claudeDetail }, ")."] : "Claude stopped."),
        actions: [{ label: "Restart Claude", run: Z.relaunch }],
      };
    }
    if (Z.audioMode()) return audioProblem();
    if (!s.ext) return extensionProblem();
    if (s.inCall && !s.captions) {
      return { level: "warn", ...sentence("Captions are off in Meet. Press c in the Meet tab to turn them on."), actions: [] };
    }
    return null;
  };

  function audioProblem() {
    const audio = s.audio;
    if (audio.state === "failed") {
      return {
        level: "bad", ...sentence("Zelvo stopped listening to calls: its audio helper keeps failing."),
        actions: [{ label: "Restart", run: () => Z.send({ type: "restart-audio" }) }],
      };
    }
    if (audio.mic === "denied") {
      return {
        level: "bad", ...sentence("Zelvo can't hear you: allow Zelvo under Microphone in System Settings, then reopen Zelvo."),
        actions: [{ label: "Open System Settings", run: () => Z.send({ type: "open-privacy", pane: "microphone" }) }],
      };
    }
    if (audio.capture === "denied") {
      return {
        level: "warn",
        ...sentence("Zelvo can't hear the call: allow Zelvo under System Audio Recording Only in System Settings, then reopen Zelvo."),
        actions: [{ label: "Open System Settings", run: () => Z.send({ type: "open-privacy", pane: "capture" }) }],
      };
    }
    return null;
  }

  function extensionProblem() {
    const dir = s.extension ? s.extension.dir : "";
    const browser = Z.extensionsBrowser();
    const lead = "Extension not connected. Reload the Meet tab. If that doesn't help, check it's on in your browser's extensions page";
    return {
      level: "bad",
      ...(dir ? sentence(lead, " (folder:", " ", { folder: dir }, ")") : sentence(lead, ".")),
      actions: browser ? [{ label: Z.EXTENSIONS_LABEL + " ↗", run: () => { const b = Z.extensionsBrowser(); if (b) Z.openExtensions(b); } }] : [],
    };
  }

  Z.updateNotice = () => {
    const update = s.update;
    if (!update || !update.ready || s.inCall || Z.flags.updateRefused === Z.text(update.ready)) return null;
    const notes = Z.text(update.notes);
    return {
      level: "info",
      ...sentence("Zelvo ", { value: update.ready }, " is ready.", notes ? [" ", { value: notes }] : null,
        " It updates itself when you quit or step away, or restart now."),
      actions: [{ label: "Restart to update", run: () => { Z.send({ type: "install-update" }); Z.toast("Updating Zelvo…"); } }],
    };
  };

  let bannerKey = null;

  Z.renderers.banner = () => {
    const banner = Z.byId("banner");
    const shown = Z.problem() || Z.updateNotice();
    Z.setHidden(banner, !shown);
    if (!shown) {
      bannerKey = null;
      keepFocus();
      return;
    }
    const key = JSON.stringify([shown.level, shown.text, shown.actions.map((a) => a.label)]);
    if (key === bannerKey) return;
    bannerKey = key;
    Z.setLevel(banner, shown.level);
    // replaceChildren turns strings into text nodes, never markup.
    Z.byId("banner-body").replaceChildren(...shown.nodes());
    Z.byId("banner-actions").replaceChildren(
      ...shown.actions.map((a) => h("button", { class: "btn", type: "button", onclick: a.run }, a.label)));
    keepFocus();
  };

  // An action that goes with its banner hands the keyboard to the gear, not to the page itself.
  function keepFocus() {
    if (Z.focusDropped(Z.byId("banner"))) Z.focusFirst(Z.byId("gear"), Z.tabbables());
  }
})(window.Zelvo);
