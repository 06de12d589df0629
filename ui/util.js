// Shared namespace and the small DOM, text and storage helpers every page area uses.
"use strict";

window.Zelvo = {};

(function (Z) {
  const SVG_NS = "http://www.w3.org/2000/svg";

  // Element builder. Text always goes in as text nodes; attributes whose name
  // starts with "on" become event properties when they hold a function, and are
  // dropped otherwise: a text never turns into a handler.
  function appendAll(el, children) {
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      if (Array.isArray(child)) appendAll(el, child);
      else el.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
  }

  function fill(el, attrs, children) {
    for (const name in attrs) {
      const value = attrs[name];
      if (value === null || value === undefined || value === false) continue;
      if (/^on/i.test(name)) {
        if (typeof value === "function") el[name.toLowerCase()] = value;
      } else el.setAttribute(name, value === true ? "" : String(value));
    }
    appendAll(el, children);
    return el;
  }

  Z.h = (tag, attrs, ...children) => fill(document.createElement(tag), attrs, children);
  Z.svg = (tag, attrs, ...children) => fill(document.createElementNS(SVG_NS, tag), attrs, children);

  Z.byId = (id) => document.getElementById(id);

  // Writes a node's text only when it differs, so a redraw never replaces the
  // text under the pointer and swallows a click.
  Z.setText = (node, text) => {
    if (node && node.textContent !== text) node.textContent = text;
  };

  Z.setAttr = (node, name, value) => {
    if (!node) return;
    if (value === null || value === undefined) {
      if (node.hasAttribute(name)) node.removeAttribute(name);
    } else if (node.getAttribute(name) !== value) {
      node.setAttribute(name, value);
    }
  };

  Z.setHidden = (node, hidden) => {
    if (node && node.hidden !== hidden) node.hidden = hidden;
  };

  // Rebuilds a container's children only when the key of its inputs changed.
  const lastKeys = new WeakMap();
  Z.renderInto = (container, key, build) => {
    if (!container || lastKeys.get(container) === key) return false;
    lastKeys.set(container, key);
    container.replaceChildren(...[build()].flat(Infinity).filter((c) => c !== null && c !== undefined && c !== false));
    return true;
  };

  // Browser storage that counts every failure as no value.
  Z.storage = {
    get(name) {
      try { return window.localStorage.getItem(name); } catch { return null; }
    },
    set(name, value) {
      try { window.localStorage.setItem(name, value); } catch { /* storage off */ }
    },
  };

  // A toast's text is one text or a list of texts and elements (outside values go in as Z.bdi).
  // Faded, its text leaves the accessibility tree (opacity alone would leave it to be read at
  // the end of the page); the region itself stays, so the next toast is still announced.
  // Returns a function that fades this toast early, and does nothing once another replaced it.
  let toastTimer = null;
  Z.toast = (text, ms = 3500) => {
    const el = Z.byId("toast");
    if (!el) return () => {};
    const body = Z.h("span", null, text);
    const fade = () => {
      if (body.parentNode !== el || body.hasAttribute("aria-hidden")) return;
      clearTimeout(toastTimer);
      el.classList.remove("show");
      body.setAttribute("aria-hidden", "true");
    };
    el.replaceChildren(body);
    el.classList.add("show");
    clearTimeout(toastTimer);
    toastTimer = setTimeout(fade, ms);
    return fade;
  };

  // Focus for the keyboard: the first of the given elements that is there, shown, enabled and
  // not behind a dialog. Returns whether one took it.
  const usable = (el) => !!el && el.isConnected && !el.disabled && !el.closest("[inert]") &&
    el.getClientRects().length > 0;
  Z.focusFirst = (...candidates) => {
    const el = candidates.flat().find(usable);
    if (!el) return false;
    el.focus();
    return true;
  };

  // Whether the control that had the keyboard inside area went away (removed, hidden or disabled)
  // and left the focus on the page itself, where the next Tab would start from the top.
  let lastFocus = { el: null, path: [] };
  document.addEventListener("focusin", (e) => { lastFocus = { el: e.target, path: e.composedPath() }; });
  Z.focusDropped = (area) => {
    const active = document.activeElement;
    if (active && active !== document.body && usable(active)) return false;
    return lastFocus.path.includes(area) && !usable(lastFocus.el);
  };

  // The controls the Tab key reaches, in document order.
  const TABBABLE = "button, [href], input:not([type=hidden]), select, textarea, [tabindex]";
  Z.tabbables = (root = document) => [...root.querySelectorAll(TABBABLE)].filter((el) => el.tabIndex >= 0 && usable(el));

  Z.copyText = async (text) => {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      const area = Z.h("textarea", { class: "copy-area", readonly: true, "aria-hidden": "true" });
      area.value = text;
      document.body.append(area);
      area.select();
      let ok = false;
      try { ok = document.execCommand("copy"); } catch { ok = false; }
      area.remove();
      return ok;
    }
  };

  const two = (n) => String(n).padStart(2, "0");
  Z.clockText = (ms) => {
    const d = new Date(ms);
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  };
  Z.hoursMinutes = (ms) => {
    const d = new Date(ms);
    return `${two(d.getHours())}:${two(d.getMinutes())}`;
  };
  Z.seconds = (ms) => `${(ms / 1000).toFixed(1)}s`;

  Z.text = (value) => (value === null || value === undefined ? "" : String(value));

  // A value from outside shown inside the page's own sentence is isolated, so its direction
  // marks (an unterminated override, say) cannot turn the page's words around it. Its own
  // isolate marks go: a pop of its own would end the isolation early.
  const unisolated = (value) => Z.text(value).replace(/[\u2066-\u2069]/g, "");
  Z.bdi = (value) => Z.h("bdi", null, unisolated(value));
  // The same for a text that can hold no element (a tooltip): first-strong isolate to pop.
  Z.isolated = (value) => "\u2068" + unisolated(value) + "\u2069";
  Z.list = (value) => (Array.isArray(value) ? value : []);

  // Only http and https addresses ever become clickable or get opened.
  Z.isWebUrl = (url) => {
    if (typeof url !== "string" || !/^https?:\/\//.test(url)) return false;
    try {
      const parsed = new URL(url);
      return parsed.protocol === "http:" || parsed.protocol === "https:";
    } catch {
      return false;
    }
  };

  Z.hostOf = (url) => {
    try {
      return new URL(url).hostname.replace(/^www\./, "");
    } catch {
      return "";
    }
  };
})(window.Zelvo);
