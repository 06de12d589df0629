// The page's one terminal: Claude Code's pseudo-terminal over /pty, in a box that is moved
// (never copied) between the onboarding slot and the side panel's Claude view.
"use strict";

(function (Z) {
  const RETRY_MS = 1000;
  const box = Z.byId("term-wrap");
  const mount = Z.byId("term");
  // The page's own key in and out of the terminal: Claude Code keeps Tab, Shift+Tab and Escape.
  const LEAVE_KEY = "F6";
  const isLeaveKey = (e) => e.key === LEAVE_KEY && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey;
  const encoder = new TextEncoder();

  let term = null;
  let fitAddon = null;
  let ws = null;
  // Until the first fit the emulator's size is a guess; sending it would shrink Claude's terminal for nothing.
  let fitted = false;
  let fitPending = false;

  const socketOpen = () => ws !== null && ws.readyState === WebSocket.OPEN;

  // Whether a field of the page has the keyboard for typing: then keys are not Claude's.
  const UNTYPED_INPUTS = ["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"];
  function typingElsewhere() {
    const el = document.activeElement;
    if (!el || el === document.body || box.contains(el) || el.getClientRects().length === 0) return false;
    if (el.isContentEditable || el.tagName === "TEXTAREA" || el.tagName === "SELECT") return true;
    return el.tagName === "INPUT" && !UNTYPED_INPUTS.includes(el.type);
  }

  function sendBytes(bytes) {
    if (socketOpen()) ws.send(bytes);
  }

  function sendSize() {
    if (term && fitted && socketOpen()) ws.send(JSON.stringify({ type: "resize", cols: term.cols, rows: term.rows }));
  }

  function fit() {
    if (!term || !box.isConnected || box.offsetWidth === 0 || box.offsetHeight === 0) return;
    try {
      fitAddon.fit();
    } catch {
      return;
    }
    fitted = true;
    sendSize();
  }

  // Size changes come in bursts while a panel is dragged: one fit per frame.
  function requestFit() {
    if (fitPending) return;
    fitPending = true;
    requestAnimationFrame(() => {
      fitPending = false;
      fit();
    });
  }

  // What a screen reader gets (the emulator's own screen-reader mode drops text that arrives
  // without a key press, dictation say): once the output settles, the lines that are new on
  // the screen go into a log that is read out and can be read again.
  const READ_QUIET_MS = 400;
  const READ_KEEP = 30;
  const readLog = Z.byId("term-read");
  let shownLines = [];
  let readTimer = null;
  let typed = false;

  function screenLines() {
    const buffer = term.buffer.active;
    const lines = [];
    for (let y = buffer.viewportY; y < buffer.viewportY + term.rows; y++) {
      const line = buffer.getLine(y);
      lines.push(line ? line.translateToString(true).trim() : "");
    }
    return lines;
  }

  function readNewLines() {
    readTimer = null;
    const lines = screenLines();
    const before = new Map();
    for (const line of shownLines) before.set(line, (before.get(line) || 0) + 1);
    // The user's own typing is echoed on the cursor's line: that is not news.
    const cursorRow = typed ? term.buffer.active.cursorY : -1;
    typed = false;
    const fresh = lines.filter((line, row) => {
      const seen = before.get(line) || 0;
      if (seen > 0) before.set(line, seen - 1);
      return line !== "" && seen === 0 && row !== cursorRow;
    });
    shownLines = lines;
    if (fresh.length === 0) return;
    readLog.append(Z.h("p", null, fresh.join("\n")));
    while (readLog.childElementCount > READ_KEEP) readLog.firstElementChild.remove();
  }

  function requestRead() {
    clearTimeout(readTimer);
    readTimer = setTimeout(readNewLines, READ_QUIET_MS);
  }

  function connect() {
    let sock;
    try {
      sock = new WebSocket("ws://" + window.location.host + "/pty?t=" + Z.TOKEN);
    } catch {
      setTimeout(connect, RETRY_MS);
      return;
    }
    sock.binaryType = "arraybuffer";
    ws = sock;
    // A new session starts with the whole scrollback, so what was shown before goes.
    sock.onopen = () => {
      term.reset();
      shownLines = [];
      sendSize();
    };
    // A session that opened before Claude's terminal existed dropped that size: the first
    // output says a terminal is attached, so it gets the size again.
    let attached = false;
    sock.onmessage = (m) => {
      if (!(m.data instanceof ArrayBuffer)) return;
      term.write(new Uint8Array(m.data));
      if (!attached) {
        attached = true;
        sendSize();
      }
    };
    // Also how a restarted Claude's new terminal shows up: the server ends the old session.
    sock.onclose = () => {
      if (ws === sock) ws = null;
      setTimeout(connect, RETRY_MS);
    };
  }

  function create() {
    term = new window.Terminal({
      fontFamily: "Menlo, ui-monospace, monospace",
      fontSize: 12.5,
      cursorBlink: true,
      scrollback: 5000,
      macOptionIsMeta: true,
      theme: { background: "#0c0a09" },
      // Links printed by Claude open like answer links: http and https only, through the application.
      linkHandler: { activate: (event, uri) => Z.openLink(uri), allowNonHttpProtocols: false },
    });
    fitAddon = new window.FitAddon.FitAddon();
    term.loadAddon(fitAddon);
    term.open(mount);
    // The page's key never reaches Claude; the page's own listener acts on it.
    term.attachCustomKeyEventHandler((e) => !isLeaveKey(e));
    if (term.textarea) term.textarea.setAttribute("aria-describedby", "term-hint");
    term.onData((data) => {
      typed = true;
      sendBytes(encoder.encode(data));
    });
    term.onWriteParsed(requestRead);
    term.onBinary((data) => sendBytes(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
    new ResizeObserver(requestFit).observe(box);
    requestFit();
    connect();
  }

  function load(tag, attrs) {
    return new Promise((resolve, reject) => {
      const el = document.createElement(tag);
      for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, value);
      el.addEventListener("load", resolve);
      el.addEventListener("error", reject);
      document.head.append(el);
    });
  }

  // Without the emulator's scripts the page works on, only without a terminal.
  Promise.all([
    load("link", { rel: "stylesheet", href: "/vendor/xterm.css" }),
    load("script", { src: "/vendor/xterm.js" }),
    load("script", { src: "/vendor/addon-fit.js" }),
  ]).then(() => {
    if (typeof window.Terminal === "function" && window.FitAddon) create();
  }, () => {});

  const hasFocus = () => box.contains(document.activeElement);
  const shown = () => !!term && !box.hidden && box.offsetWidth > 0 && box.offsetHeight > 0;

  // Out of the terminal: to the wrap-up's action while it shows, else to the Claude tab beside
  // it, else to the control just before it.
  function leave() {
    const before = Z.tabbables().filter((el) => !box.contains(el) &&
      (el.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING));
    const wrapUpAction = document.querySelector("#zelvo-says .says-actions button");
    if (!Z.focusFirst(wrapUpAction, Z.byId("view-claude").contains(box) ? Z.byId("tab-claude") : null, before.at(-1))) {
      term.blur();
    }
  }

  // Seen before the terminal's own listeners, so the key is the page's wherever the focus is.
  document.addEventListener("keydown", (e) => {
    if (!isLeaveKey(e) || !shown()) return;
    if (typeof Z.settingsOpen === "function" && Z.settingsOpen()) return;
    e.preventDefault();
    e.stopPropagation();
    if (hasFocus()) leave();
    else term.focus();
  }, true);

  Z.terminal = {
    // Moves the box into el and redraws it there; null hides it. Placing it where it already shows
    // changes nothing, so an area may call this on every redraw.
    place(el) {
      if (!el) {
        Z.setHidden(box, true);
        return;
      }
      if (box.parentNode === el && !box.hidden) return;
      if (box.parentNode !== el) el.append(box);
      Z.setHidden(box, false);
      requestAnimationFrame(() => {
        fit();
        if (term) term.refresh(0, term.rows - 1);
      });
    },
    placeInPanel() {
      Z.terminal.place(Z.byId("view-claude"));
    },
    fit,
    // Only into a terminal the user sees, and never out of Settings or a field being typed in.
    focus() {
      if (!term || box.hidden || box.offsetWidth === 0 || box.offsetHeight === 0) return;
      if (typeof Z.settingsOpen === "function" && Z.settingsOpen()) return;
      if (typingElsewhere()) return;
      term.focus();
    },
  };
})(window.Zelvo);
