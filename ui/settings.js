// Settings: the assistant's settings form (also shown by onboarding), and the settings page around
// it with the call languages, the window, updates and help. Every change waits for Save.
"use strict";

(function (Z) {
  const s = Z.state;
  const h = Z.h;
  const RESTART_FIELDS = ["context", "connectors", "docsSites", "model", "effort"];
  const SUPPORT = "support@zelvo.app";
  // Connectors that Claude's web service provides are listed with its domain in front.
  const WEB_SERVICE_PREFIX = "claude.ai ";

  const setDisabled = (el, disabled) => {
    if (el && el.disabled !== disabled) el.disabled = disabled;
  };
  // A control busy with what it started keeps the keyboard: disabled, it would drop the focus
  // to the page itself, where the next Tab starts from the top.
  const setBusy = (el, busy) => Z.setAttr(el, "aria-disabled", busy ? "true" : null);

  function card(id, title, kind, headExtra, ...body) {
    const tag = kind === "restart" ? "Restarts Claude" : kind === "keep" ? "Saved without restarting Claude" : null;
    return h("section", { id, class: "set-card" + (kind === "restart" ? " restarts" : "") },
      h("div", { class: "set-card-head" },
        h("h2", null, title),
        tag ? h("span", { class: "set-tag" + (kind === "keep" ? " keep" : "") }, tag) : null,
        kind === "restart" ? h("span", { class: "set-locked-note" }, "Locked until the call ends") : null,
        headExtra),
      ...body);
  }

  // ---- The form ----

  const context = h("textarea", {
    id: "f-context", class: "field", rows: 3,
    placeholder: "I'm a solutions engineer at Acme Cloud. Customers ask about our API, single sign-on and billing.",
  });
  const option = (value, label) => h("option", { value }, label);
  const model = h("select", { id: "f-model", class: "field" },
    option("sonnet", "Sonnet (recommended)"), option("haiku", "Haiku"), option("opus", "Opus"));
  const effort = h("select", { id: "f-effort", class: "field" },
    option("low", "Low (fastest)"), option("medium", "Medium"), option("high", "High"));
  const refresh = h("button", { id: "refresh-connectors", class: "link", type: "button" }, "Refresh");
  const connectorList = h("div", { id: "f-connectors", class: "connector-list" }, h("p", { class: "muted" }, "Loading connectors…"));
  const connectorNote = h("p", { class: "set-note connector-note", hidden: true });
  // How to get the claude command, shown while the listing says it is missing.
  const MISSING_CLAUDE = "the claude command was not found";
  const installNote = h("p", { class: "set-note connector-note", hidden: true },
    "To install Claude Code, run ", h("code", null, "npm install -g @anthropic-ai/claude-code"),
    " in a terminal, then run ", h("code", null, "claude"), " once there to log in.");
  const sitesField = h("input", { id: "f-sites", type: "hidden", value: "" });
  const sitesChips = h("span", { id: "sites-chips", class: "sites-chips" });
  const sitesInput = h("input", {
    id: "sites-input", class: "sites-input", type: "text", placeholder: "docs.example.com",
    autocomplete: "off", spellcheck: "false",
  });
  const sitesBox = h("div", { id: "sites-box", class: "field sites-box" }, sitesChips, sitesInput, sitesField);
  const afterOn = h("input", { id: "f-after-on", type: "checkbox" });
  const after = h("textarea", {
    id: "f-after", class: "field", rows: 3, placeholder: "The default: a short follow-up email to the customer",
    "aria-labelledby": "f-after-label",
  });
  const afterReset = h("button", { id: "after-reset", class: "link", type: "button" }, "Reset to default");

  const form = h("div", { id: "form", class: "set-form" },
    card("card-about", "About you", "restart", null,
      h("label", { class: "field-label", for: "f-context" }, "Your role and company, so Claude knows what your customers ask about"),
      context),
    card("card-answers", "Answers", "restart", null,
      h("p", { class: "set-lead" }, "Which Claude model answers, and how long it thinks. Sonnet at low effort is the fastest."),
      h("div", { class: "set-row" },
        h("label", { class: "field-label" }, "Model", model),
        h("label", { class: "field-label" }, "Effort", effort))),
    card("card-connectors", "Claude Connectors", "restart", refresh,
      h("p", { class: "set-lead" }, "Which ones can Claude use?"),
      connectorList, connectorNote, installNote,
      h("label", { class: "field-label", for: "sites-input" }, "Public sites to prefer: docs, blog (optional)"),
      sitesBox),
    card("card-after", "After the call", "keep", null,
      h("label", { class: "check" }, afterOn, h("span", { id: "f-after-label" }, "When a call ends, ask Claude:")),
      after,
      h("p", { class: "set-note" },
        "Typed into the Claude tab right after each call. Claude still has the whole call, so you can keep asking for changes there. ",
        afterReset)));
  const formPark = h("div", { id: "form-park", hidden: true }, form);

  let loadGen = 0;
  let formStale = true;      // marked for reloading
  let formSnap = null;       // form values as last loaded or saved
  let storedConnectors = []; // the saved connectors, in their stored order
  let waiting = null;        // the saved connectors while the list is still loading
  let refreshing = false;
  let shownListing = null;   // the listing the connector list shows, while it shows one
  let untrusted = 0;         // connectors the last listing could not check: Claude's folder is not trusted yet

  // Sites.

  const splitSites = (text) => Z.text(text).split(/[\s,]+/)
    .map((piece) => piece.replace(/^https?:\/\//, "").split("/")[0])
    .filter((piece) => piece !== "");
  const unique = (list) => [...new Set(list)];
  const heldSites = () => splitSites(sitesField.value);

  function setSites(list) {
    const sites = unique(list);
    sitesField.value = sites.join(", ");
    sitesChips.replaceChildren(...sites.map((site) => h("span", { class: "chip site-chip" },
      h("span", null, site),
      h("button", {
        class: "chip-x", type: "button", title: "Remove " + site, "aria-label": "Remove " + site,
        onclick: (e) => { e.stopPropagation(); setSites(heldSites().filter((x) => x !== site)); sitesInput.focus(); },
      }, "×"))));
  }

  function addTypedSites() {
    if (sitesInput.value.trim() === "") return;
    setSites([...heldSites(), ...splitSites(sitesInput.value)]);
    sitesInput.value = "";
  }

  sitesInput.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === "," || e.key === " ") {
      e.preventDefault();
      addTypedSites();
    } else if (e.key === "Backspace" && sitesInput.value === "") {
      const sites = heldSites();
      if (sites.length) {
        e.preventDefault();
        setSites(sites.slice(0, -1));
      }
    }
  });
  sitesInput.addEventListener("blur", addTypedSites);
  sitesBox.addEventListener("click", () => sitesInput.focus());

  // Connectors.

  const connectorBoxes = () => [...connectorList.querySelectorAll("input[type=checkbox]")];

  // Names still chosen keep their stored order; newly chosen ones follow in list order, so an
  // unchanged choice is sent exactly as stored and the server sees no change.
  function chosenConnectors() {
    if (waiting) return waiting.slice();
    const checked = connectorBoxes().filter((c) => c.checked).map((c) => c.value);
    return [...storedConnectors.filter((n) => checked.includes(n)), ...checked.filter((n) => !storedConnectors.includes(n))];
  }

  // Why the listing failed, in a few words: a missing claude command plainly, else the last line
  // of the listing's own error (the shell's job-control notices come first).
  function listingFailure(error) {
    const text = Z.text(error);
    if (/\bclaude: (command )?not found|command not found: claude|unknown command: claude/i.test(text)) return MISSING_CLAUDE;
    const last = text.replace(/^`claude mcp list` failed:\s*/, "").split("\n").map((l) => l.trim()).filter(Boolean).at(-1) ?? "";
    return last.length > 80 ? last.slice(0, 79) + "…" : last;
  }

  // The names listed with the chosen ones, or null and why not ("" when unknown).
  async function listConnectors(fresh, chosen) {
    try {
      const reply = await fetch("/api/connectors" + (fresh ? "?fresh=1" : ""), Z.API_OPTIONS);
      const body = await reply.json().catch(() => null);
      if (!reply.ok) return { names: null, why: listingFailure(body && body.error) };
      if (!Array.isArray(body)) return { names: null, why: "" };
      return { names: unique([...body.map(Z.text), ...chosen]), why: "" };
    } catch {
      return { names: null, why: "" };
    }
  }

  function showConnectors({ names: result, why }, chosen) {
    waiting = null;
    const names = result ?? unique(chosen);
    connectorList.replaceChildren(...names.map((name) => h("label", { class: "check", title: name },
      h("input", { type: "checkbox", value: name, checked: chosen.includes(name) }),
      h("span", null, name.startsWith(WEB_SERVICE_PREFIX) ? name.slice(WEB_SERVICE_PREFIX.length) : name))));
    shownListing = { result, why, chosen };
    showConnectorNote();
  }

  Z.handlers.connectors = (ev) => {
    untrusted = Number.isInteger(ev.untrusted) ? ev.untrusted : 0;
    if (shownListing) showConnectorNote();
  };

  function showConnectorNote() {
    const { result, why, chosen } = shownListing;
    let note = [];
    if (result === null) {
      const reason = why ? [": ", Z.bdi(why), /[.!?…]$/.test(why) ? "" : "."] : ".";
      note = ["Could not list your connectors", reason, chosen.length ? " These are the ones you chose." : " Claude will use web search only."];
    } else {
      if (result.length === 0) note = ["No connected MCP servers found. Claude will use web search only."];
      if (untrusted > 0) note = [...note, note.length ? " " : "", "Some connectors show up once Claude is trusted in its folder."];
    }
    connectorNote.replaceChildren(h("span", null, note));
    connectorNote.hidden = note.length === 0;
    installNote.hidden = why !== MISSING_CLAUDE;
  }

  refresh.onclick = async () => {
    const gen = loadGen;
    const chosen = chosenConnectors();
    refreshing = true;
    setDisabled(refresh, true);
    refresh.textContent = "Refreshing…";
    const result = await listConnectors(true, chosen);
    refreshing = false;
    refresh.textContent = "Refresh";
    setDisabled(refresh, locked);
    if (gen === loadGen) showConnectors(result, chosen);
  };

  // The form's values, as a save sends them.

  function formValues() {
    return {
      context: context.value.trim(),
      connectors: chosenConnectors(),
      docsSites: unique([...heldSites(), ...splitSites(sitesInput.value)]),
      model: model.value,
      effort: effort.value,
      afterCallEnabled: afterOn.checked,
      afterCallPrompt: after.value,
    };
  }

  const sameSet = (a, b) => {
    const x = [...a].sort();
    const y = [...b].sort();
    return x.length === y.length && x.every((v, i) => v === y[i]);
  };
  const differs = (a, b) => (Array.isArray(a) ? !Array.isArray(b) || !sameSet(a, b) : a !== b);

  function changedFields() {
    if (!formSnap) return [];
    const values = formValues();
    return Object.keys(values).filter((k) => differs(values[k], formSnap[k]));
  }

  function syncAfter() {
    setDisabled(after, !afterOn.checked);
  }
  afterOn.addEventListener("change", syncAfter);
  afterReset.onclick = () => { after.value = ""; };
  context.addEventListener("input", () => context.classList.toggle("error", false));

  const DEFAULT_FORM = { context: "", connectors: [], docsSites: [], model: "sonnet", effort: "low" };

  async function loadForm() {
    const gen = ++loadGen;
    formStale = false;
    let config = null;
    try {
      const reply = await fetch("/api/config", Z.API_OPTIONS);
      if (reply.ok) config = await reply.json();
    } catch {
      config = null;
    }
    if (gen !== loadGen) return;
    if (!config || typeof config !== "object" || Array.isArray(config)) config = DEFAULT_FORM;
    context.value = Z.text(config.context);
    context.classList.toggle("error", false);
    sitesInput.value = "";
    setSites(Z.list(config.docsSites).map(Z.text));
    model.value = Z.text(config.model) || "sonnet";
    effort.value = Z.text(config.effort) || "low";
    afterOn.checked = config.afterCallEnabled !== false;
    after.value = Z.text(config.afterCallPrompt);
    syncAfter();
    storedConnectors = Z.list(config.connectors).map(Z.text);
    waiting = storedConnectors.slice();
    formSnap = formValues();
    connectorNote.hidden = true;
    installNote.hidden = true;
    shownListing = null;
    connectorList.replaceChildren(h("p", { class: "muted" }, "Loading your connectors (this takes a few seconds)…"));
    const chosen = waiting.slice();
    const result = await listConnectors(false, chosen);
    if (gen !== loadGen) return;
    showConnectors(result, chosen);
  }

  // Saves the form; the server's reply, or null when nothing was saved.
  async function postConfig() {
    addTypedSites();
    const values = formValues();
    if (values.context === "") {
      context.classList.toggle("error", true);
      context.focus();
      Z.toast("Add a line about your role and company so Claude knows what to look for.");
      return null;
    }
    let reply;
    let body = {};
    try {
      reply = await fetch("/api/config", { ...Z.API_OPTIONS, method: "POST", body: JSON.stringify(values) });
      try {
        const parsed = await reply.json();
        if (parsed && typeof parsed === "object") body = parsed;
      } catch {
        body = {};
      }
    } catch (err) {
      Z.toast(["Could not save: ", Z.bdi(err && err.message)]);
      return null;
    }
    if (!reply.ok) {
      const why = typeof body.error === "string" && body.error ? body.error : String(reply.status);
      // The server's own sentence for a file it could not write stands alone.
      Z.toast(why.startsWith("Zelvo couldn't ") ? [Z.bdi(why)] : ["Could not save: ", Z.bdi(why)]);
      return null;
    }
    formStale = true;
    formSnap = values;
    storedConnectors = values.connectors.slice();
    return body;
  }

  // Used by onboarding: the form shown in another place, loaded when not yet loaded.
  Z.placeForm = (parent) => {
    if (form.parentNode !== parent) parent.append(form);
    if (formStale) loadForm();
  };
  Z.parkForm = () => {
    if (form.parentNode !== formPark) formPark.append(form);
  };
  Z.postConfig = postConfig;

  // ---- The settings page ----

  const supportButton = () => h("button", {
    class: "link support", type: "button",
    onclick: () => { Z.copyText(SUPPORT); Z.toast("Copied " + SUPPORT); },
  }, SUPPORT);

  const back = h("button", { id: "set-close", class: "btn icon", type: "button", title: "Back (Esc); discards unsaved changes", "aria-label": "Back" }, "←");
  const toc = h("nav", { id: "set-toc", class: "set-toc", "aria-label": "Sections" });
  const lockNote = h("div", { id: "set-lock", class: "set-lock", hidden: true },
    h("b", null, "You're in a call."), " Settings that restart Claude are locked until it ends, so Claude keeps the call's conversation.");
  const formHome = h("div", { id: "form-home" });
  const languagesBox = h("div", { id: "f-languages", class: "lang-grid" });
  const languagesCard = card("lang-settings", "Call languages", null, null,
    h("p", { class: "set-lead" }, "The languages in the menu next to Ask now. Switch between them any time, also during a call."),
    languagesBox);
  const pin = h("input", { id: "f-pin", type: "checkbox" });
  const windowCard = card("set-window", "Window", null, null,
    h("label", { class: "check" }, pin, h("span", null, "Keep Zelvo always on top of other windows")),
    h("p", { class: "set-note" }, "Same as the pin button in the header."));
  const checkUpdate = h("button", {
    id: "check-update", class: "btn", type: "button",
    onclick: () => { if (checkUpdate.getAttribute("aria-disabled") !== "true") Z.send({ type: "check-update" }); },
  }, "Check for updates");
  const updateNote = h("p", { id: "update-note", class: "set-lead" });
  const installUpdate = h("button", {
    id: "install-update", class: "btn primary", type: "button", hidden: true,
    onclick: () => { Z.send({ type: "install-update" }); Z.toast("Updating Zelvo…"); },
  }, "Restart to update");
  // Read out when it changes: the answer to "Check for updates" shows nowhere else.
  const updateStatus = h("span", { id: "update-status", class: "muted", role: "status" });
  const updateRow = h("div", { id: "update-check", class: "set-row update-row" }, installUpdate, updateStatus);
  const beta = h("input", { id: "f-beta", type: "checkbox" });
  const updatesCard = card("update-settings", "Updates", null, checkUpdate,
    updateNote, updateRow,
    h("label", { class: "check" }, beta, h("span", null, "Get new versions early (beta tester)")),
    h("p", { class: "set-note" },
      "Beta testers get each new version about a week before everyone else. If something goes wrong, email us at ",
      supportButton(),
      " and we'll fix it before it reaches everyone. Turning this off keeps your current version until the regular update catches up."));
  const helpNote = h("p", { id: "help-note", class: "set-lead" });
  const helpCard = card("set-help", "Help", null, null,
    helpNote, h("p", { class: "set-lead" }, "Questions or problems? Email ", supportButton()));
  const saveMsg = h("span", { id: "save-msg", class: "save-msg" });
  const discard = h("button", { id: "discard", class: "btn", type: "button" }, "Discard");
  const save = h("button", { id: "save", class: "btn primary", type: "button" }, "Save");
  const saveBar = h("div", { id: "save-bar", class: "save-bar", hidden: true }, saveMsg, discard, save);
  const scroller = h("div", { id: "set-scroll", class: "set-scroll" },
    h("div", { class: "set-column" }, lockNote, formHome, languagesCard, windowCard, updatesCard, helpCard));
  const page = h("div", { id: "settings", class: "settings", role: "dialog", "aria-label": "Settings", hidden: true },
    h("div", { class: "set-head" }, back, h("h1", null, "Settings"), toc),
    scroller, saveBar);

  let open = false;
  // The control that opened Settings, which gets the focus back when it closes.
  let opener = null;
  let otherSnap = null;
  let languagesShown = false;
  let locked = false;
  let saving = false;
  // Whether the user changed the pin box since Settings opened: until then it follows the window.
  let pinTouched = false;
  pin.addEventListener("change", () => { pinTouched = true; });

  Z.settingsOpen = () => open;

  // Behind Settings nothing takes the keyboard: Shift+Tab from its first control would
  // otherwise land in the terminal, hidden behind it.
  const setBehindInert = (inert) => {
    for (const el of document.body.children)
      if (el !== page && el !== formPark && el.id !== "toast" && el.tagName !== "SCRIPT") el.inert = inert;
  };

  function checkedLanguages() {
    const checked = new Set([...languagesBox.querySelectorAll("input:checked")].map((c) => c.value));
    return Z.LANGS.map(([code]) => code).filter((code) => checked.has(code));
  }

  function otherValues() {
    return {
      languages: languagesShown ? checkedLanguages() : null,
      beta: beta.checked,
      pinned: Z.IN_APP ? pin.checked : null,
    };
  }

  // What the other values change. The pin counts only once the user changed its box, and then
  // compares with the window's state now, since the command toggles it.
  function otherChanges() {
    const now = otherValues();
    return {
      languages: languagesShown && !!otherSnap && !sameSet(now.languages, otherSnap.languages),
      beta: !!otherSnap && now.beta !== otherSnap.beta,
      pin: Z.IN_APP && pinTouched && now.pinned !== (s.pinned === true),
      values: now,
    };
  }

  function buildLanguages() {
    const audio = s.audio || {};
    const chosen = Z.list(audio.languages).map(Z.text);
    const inUse = Z.text(audio.language);
    languagesBox.replaceChildren(...Z.LANGS.map(([code, name]) => h("label", { class: "check", title: code === inUse ? "In use now" : null },
      h("input", { type: "checkbox", value: code, checked: chosen.includes(code) || code === inUse, disabled: code === inUse }),
      h("span", null, name))));
  }

  function applyLock(on) {
    locked = on;
    for (const section of form.querySelectorAll(".set-card.restarts")) {
      section.classList.toggle("locked", on);
      for (const el of section.querySelectorAll("input, select, textarea, button")) {
        setDisabled(el, on || (el === refresh && refreshing));
      }
    }
    syncAfter();
  }

  // Drawn at every redraw while open, so update and audio events show at once.
  function drawUpdates() {
    const u = s.update;
    const enabled = !!u && u.enabled === true;
    const off = u && !enabled ? " Updates are off in development builds." : "";
    Z.renderInto(updateNote, JSON.stringify([s.version, off]), () => s.version ? ["You have Zelvo v", Z.bdi(s.version), ".", off] : null);
    Z.setText(helpNote, !s.audio ? "" : Z.audioMode()
      ? "Zelvo listens to your calls on " + Z.THIS_COMPUTER + ", in any meeting app."
      : "Zelvo follows Google Meet calls through the browser extension.");
    const status = u ? Z.text(u.status) : "";
    setBusy(checkUpdate, !enabled || status === "checking" || status === "downloading" || status === "installing");
    const ready = u && u.ready ? Z.text(u.ready) : "";
    Z.setHidden(installUpdate, !ready || Z.flags.updateRefused === ready);
    if (Z.focusDropped(updatesCard)) Z.focusFirst(checkUpdate, back);
    const shownReady = enabled ? ready : "";
    const text = !enabled || ready ? "" : { checking: "Checking…", downloading: "Downloading the new version…", installing: "Installing the new version…", latest: "You have the latest version.", failed: "Couldn't check. Are you online?" }[status] || "";
    // A version that did not start is held back for a day; until then the card says so.
    const failed = enabled && !ready && !text && u.failed ? u.failed : null;
    const failedText = !failed ? null : failed.restored !== false
      ? ["Zelvo ", Z.bdi(Z.text(failed.version)), " didn't start properly, so Zelvo ", Z.bdi(s.version || ""), " runs on. It won't be offered again until tomorrow."]
      : ["Zelvo ", Z.bdi(Z.text(failed.version)), " didn't start properly, and the previous version couldn't be put back."];
    Z.renderInto(updateStatus, JSON.stringify([shownReady, text, failed, s.version]),
      () => shownReady ? ["Zelvo ", Z.bdi(shownReady), " is ready."] : failedText ?? text);
    Z.setHidden(updateRow, !ready && text === "" && !failed);
  }

  function buildToc() {
    const cards = [...page.querySelectorAll(".set-card")].filter((c) => !c.hidden);
    toc.replaceChildren(...cards.map((c) => h("button", {
      class: "toc-item", type: "button",
      onclick: () => c.scrollIntoView({ behavior: "smooth", block: "start" }),
    }, c.querySelector("h2").textContent)));
  }

  function openSettings(cardId) {
    if (!open) {
      open = true;
      languagesShown = Z.audioMode();
      if (languagesShown) buildLanguages();
      languagesCard.hidden = !languagesShown;
      windowCard.hidden = !Z.IN_APP;
      drawUpdates();
      beta.checked = !!s.update && s.update.beta === true;
      pin.checked = s.pinned === true;
      pinTouched = false;
      otherSnap = otherValues();
      opener = page.contains(document.activeElement) ? null : document.activeElement;
      formHome.append(form);
      loadForm();
      buildToc();
      setBehindInert(true);
      page.hidden = false;
      scroller.scrollTop = 0;
      back.focus();
      renderSettings();
    }
    const target = cardId ? Z.byId(cardId) : null;
    if (target && page.contains(target) && !target.hidden) target.scrollIntoView({ block: "start" });
  }

  function closeSettings() {
    if (!open) return;
    open = false;
    formSnap = null;
    otherSnap = null;
    formStale = true;
    loadGen++; // a load still running is overtaken
    applyLock(false);
    page.hidden = true;
    setBehindInert(false);
    Z.parkForm();
    Z.requestRender();
    // Back where the user was; an opener that is gone (a closed menu's item) leaves the gear.
    const from = opener;
    opener = null;
    Z.focusFirst(from, from && from.closest("#lang-wrap") ? Z.byId("lang") : null, gear, Z.tabbables()[0]);
    Z.hook("settingsClosed");
  }

  function renderSettings() {
    if (!open) return;
    const inCall = s.inCall;
    page.classList.toggle("in-call", inCall);
    Z.setHidden(lockNote, !inCall);
    // Every redraw, so connectors and chips built since are locked too.
    applyLock(inCall);
    drawUpdates();
    // A change from elsewhere (the window's menu) shows in an untouched box.
    if (!pinTouched && pin.checked !== (s.pinned === true)) pin.checked = s.pinned === true;

    const changed = changedFields();
    const other = otherChanges();
    const restart = changed.some((f) => RESTART_FIELDS.includes(f));
    const later = restart && inCall;
    const any = changed.length > 0 || other.languages || other.beta || other.pin;
    Z.setText(saveMsg, later ? "These changes restart Claude, so save them after the call." : "");
    Z.setHidden(saveBar, !any);
    Z.setHidden(save, !any);
    Z.setText(save, restart ? "Save & restart Claude" : "Save");
    setDisabled(save, later);
    setBusy(save, saving);
    setBusy(back, saving);
    // What is being written can no longer be dropped.
    Z.setHidden(discard, saving);
  }

  async function saveSettingsPage() {
    if (!open || saving) return;
    const changed = changedFields();
    const other = otherChanges();
    let restarted = false;
    if (changed.length) {
      saving = true;
      renderSettings();
      const reply = await postConfig().finally(() => { saving = false; });
      if (!reply) {
        // A call that began meanwhile locks Save: the keyboard then goes to Back.
        renderSettings();
        if (!page.contains(document.activeElement)) Z.focusFirst(save, back);
        return;
      }
      restarted = reply.restarted === true;
    }
    if (other.languages) Z.send({ type: "languages", languages: other.values.languages });
    if (other.beta) Z.send({ type: "set-beta", on: other.values.beta });
    if (other.pin) Z.send({ type: "pin" });
    closeSettings();
    const betaText = !other.beta ? "" : other.values.beta ? " You're a beta tester: thanks!" : " Beta off: you'll get the regular updates.";
    Z.toast((restarted ? "Saved. Restarting Claude…" : "Saved.") + betaText);
  }

  // Back, Discard and Escape wait while a save is written: the edits are being stored.
  const discardSettings = () => {
    if (!saving) closeSettings();
  };
  back.onclick = discardSettings;
  discard.onclick = discardSettings;
  save.onclick = saveSettingsPage;

  const gear = Z.byId("gear");
  gear.title = "Settings";
  gear.setAttribute("aria-label", "Settings");
  gear.append(Z.svg("svg", { viewBox: "0 0 24 24", "aria-hidden": "true", class: "gear-icon" },
    Z.svg("circle", { cx: 12, cy: 12, r: 3 }),
    Z.svg("path", { d: "M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" })));
  gear.onclick = () => Z.hook("openSettings");
  gear.hidden = false;

  Z.on("openSettings", openSettings);
  Z.on("closeSettings", discardSettings);
  Z.renderers.settings = renderSettings;

  Z.byId("toast").before(page, formPark);
})(window.Zelvo);
