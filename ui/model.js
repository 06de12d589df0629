// The page's model of the application: address values, state, and the event handlers that keep it.
"use strict";

(function (Z) {
  const query = new URLSearchParams(window.location.search);

  // Encoded again so it goes back into a query string exactly as it came.
  Z.TOKEN = encodeURIComponent(query.get("t") ?? "");
  Z.IN_APP = query.has("app");
  Z.API_OPTIONS = { headers: { "x-zelvo": Z.TOKEN, "content-type": "application/json" } };

  // The page is served on the loopback address only, so the browser showing it runs on the
  // application's own computer: its platform is the application's.
  const platform = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
  Z.ON_MAC = /^mac/i.test(platform);
  // How the page names the computer in its sentences.
  Z.THIS_COMPUTER = Z.ON_MAC ? "this Mac" : "this computer";

  Z.LANGS = [
    ["en-US", "English (US)"], ["en-GB", "English (UK)"], ["pt-BR", "Português (Brasil)"],
    ["pt-PT", "Português (Portugal)"], ["es-ES", "Español (España)"], ["es-MX", "Español (México)"],
    ["fr-FR", "Français"], ["de-DE", "Deutsch"], ["it-IT", "Italiano"], ["ja-JP", "日本語"],
    ["ko-KR", "한국어"], ["zh-CN", "中文"],
  ];
  Z.langName = (code) => (Z.LANGS.find(([c]) => c === code) || [code, Z.text(code)])[1];

  Z.state = {
    online: false,
    ext: false,
    inCall: false,
    captions: false,
    callEnded: false,
    claude: null,
    claudeDetail: "",
    attention: null,
    extension: null,
    pinned: null,
    inflight: new Map(),
    audio: null,
    callApp: null,
    update: null,
    version: "",
  };

  Z.flags = {
    replaying: false,
    flash: null, // {text, until}
    updateSeen: false,
    updateRefused: null, // the ready version whose installation the application refused
  };

  Z.audioMode = () => !!Z.state.audio && Z.state.audio.mode === "audio";
  Z.helperState = () => (Z.state.audio ? Z.state.audio.state : null);

  // What only a running application can vouch for goes back to its initial
  // value when the socket closes, so a page outliving a restart shows nothing stale.
  Z.resetLiveState = () => {
    const s = Z.state;
    s.online = false;
    s.ext = false;
    s.inCall = false;
    s.captions = false;
    s.callApp = null;
    s.attention = null;
    s.claude = null;
    s.claudeDetail = "";
    s.pinned = null;
  };

  Z.flash = (text) => {
    if (Z.flags.replaying) return;
    Z.flags.flash = { text, until: Date.now() + 3000 };
  };

  // Seams for the areas (side panel, settings, onboarding): an area adds a listener with
  // Z.on(name, fn) and the code here calls every listener of that name, in the order added.
  // Names: meet, callEnded, newCall, attention, connected, disconnected, replayed, update,
  // answerAdded, transcriptNote, openPanel, openSettings, closeSettings, settingsClosed.
  // Z.hook returns the last listener's result, for seams that ask a question.
  const listeners = new Map();
  Z.on = (name, fn) => {
    if (typeof fn !== "function") return;
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(fn);
  };
  Z.hook = (name, ...args) => {
    let result;
    for (const fn of listeners.get(name) || []) {
      try {
        result = fn(...args);
      } catch (err) {
        // One faulty area costs only itself.
        console.error("hook", name, err);
      }
    }
    return result;
  };

  // One handler per event type; the areas add the types they own.
  Z.handlers = {};

  Z.dispatch = (ev) => {
    if (!ev || typeof ev !== "object" || typeof ev.type !== "string") return;
    const handler = Object.hasOwn(Z.handlers, ev.type) ? Z.handlers[ev.type] : null;
    if (!handler) return;
    try {
      handler(ev);
    } catch (err) {
      // One faulty event costs only itself.
      console.error("event", ev.type, err);
    }
  };

  const h = Z.handlers;
  const s = Z.state;

  h.app = (ev) => {
    s.version = Z.text(ev.version);
    Z.setText(Z.byId("ver"), "v" + s.version);
    document.title = "Zelvo v" + s.version;
  };

  h.update = (ev) => {
    if (ev.updated && !Z.flags.updateSeen) Z.toast(["Zelvo updated to ", Z.bdi(ev.updated)]);
    Z.flags.updateSeen = true;
    s.update = ev;
    Z.hook("update");
  };

  h.ext = (ev) => {
    s.ext = ev.connected === true;
    if (!s.ext) {
      s.inCall = false;
      s.captions = false;
    }
  };

  h.meet = (ev) => {
    const inCall = ev.inCall === true;
    Z.hook("meet", inCall, s.inCall);
    s.inCall = inCall;
    s.captions = ev.captions === true;
    s.callApp = typeof ev.app === "string" && ev.app ? ev.app : null;
    if (inCall) s.callEnded = false;
  };

  h.audio = (ev) => {
    s.audio = ev;
  };

  h.state = (ev) => {
    s.claude = Z.text(ev.state);
    s.claudeDetail = Z.text(ev.detail);
    if (s.claude !== "ready") s.inflight.clear();
  };

  h.sent = (ev) => {
    s.inflight.set(ev.id, { kind: Z.text(ev.kind), at: Number.isFinite(ev.at) ? ev.at : Date.now() });
  };

  h.skip = (ev) => {
    s.inflight.delete(ev.id);
    Z.flash("Nothing to add");
  };

  h.timeout = (ev) => {
    s.inflight.delete(ev.id);
    Z.flash("No answer (timed out)");
  };

  // The application refused to install the ready version: it is not offered again in this page
  // load, and a copy that is not the installed one is told so without its folder's path.
  const UPDATE_REFUSED = "Zelvo couldn't update: ";
  const NOT_INSTALLED = /which is not inside an installed application folder/;
  h.error = (ev) => {
    const message = Z.text(ev.message);
    if (!message.startsWith(UPDATE_REFUSED)) {
      Z.toast(Z.bdi(message), 9000);
      return;
    }
    Z.flags.updateRefused = s.update && s.update.ready ? Z.text(s.update.ready) : null;
    const why = message.slice(UPDATE_REFUSED.length);
    Z.toast(NOT_INSTALLED.test(why)
      ? "Zelvo couldn't update: this copy isn't the installed one. Install Zelvo, then update from the installed copy."
      : [UPDATE_REFUSED, Z.bdi(why), /[.!?…]$/.test(why) ? "" : "."], 9000);
  };

  h.extension = (ev) => {
    s.extension = {
      dir: Z.text(ev.dir),
      browsers: Z.list(ev.browsers).filter((b) => b && typeof b === "object"),
      preferred: typeof ev.preferred === "string" ? ev.preferred : null,
    };
  };

  h.attention = (ev) => {
    const on = ev.on === true;
    const wasOn = s.attention !== null;
    s.attention = on ? (Z.text(ev.reason) || "input") : null;
    Z.hook("attention", on, wasOn);
  };

  h.replay = (ev) => {
    const events = Z.list(ev.events);
    Z.flags.replaying = true;
    try {
      Z.prepareReplay(events);
      for (const item of events) Z.dispatch(item);
    } finally {
      Z.flags.replaying = false;
    }
    Z.hook("replayed");
  };
})(window.Zelvo);
