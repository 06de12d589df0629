// The main area: the empty-state panel and the stream of answer cards.
"use strict";

(function (Z) {
  const s = Z.state;
  const h = Z.h;
  const svg = Z.svg;
  const MAX_ENTRIES = 30;

  const stream = () => Z.byId("stream");

  // Empty-state panel.

  let emptyShown = true;
  Z.showEmpty = () => { emptyShown = true; Z.setHidden(Z.byId("empty"), false); };
  Z.hideEmpty = () => { emptyShown = false; Z.setHidden(Z.byId("empty"), true); };

  function emptyMode() {
    const audio = Z.audioMode();
    const a = s.audio;
    if (!s.online) return "no-ext";
    if (audio && (a.state === "failed" || a.mic === "denied" || a.capture === "denied")) return "deaf";
    if (!audio && !s.ext) return "no-ext";
    if (!s.inCall) return s.callEnded ? "call-ended" : "no-call";
    if (!s.captions) return "captions-off";
    return "listening";
  }

  const icon = (...children) => svg("svg", { viewBox: "0 0 48 48", "aria-hidden": "true" }, ...children);

  function cameraIcon() {
    return icon(
      svg("rect", { x: 6, y: 14, width: 24, height: 20, rx: 5 }),
      svg("path", { d: "M30 21.5l10-5.5v16l-10-5.5z", "stroke-linejoin": "round" }));
  }

  function captionsIcon() {
    return icon(
      svg("rect", { x: 6, y: 11, width: 36, height: 26, rx: 5 }),
      svg("path", { d: "M20 21.5a4 4 0 1 0 0 5M32 21.5a4 4 0 1 0 0 5", "stroke-linecap": "round" }));
  }

  function plugIcon() {
    return icon(
      svg("path", { d: "M18 8v9M30 8v9", "stroke-linecap": "round" }),
      svg("path", { d: "M13 17h22v6a11 11 0 0 1-22 0z", "stroke-linejoin": "round" }),
      svg("path", { d: "M24 34v7", "stroke-linecap": "round" }));
  }

  function wave() {
    return h("div", { class: "wave", "aria-hidden": "true" }, [1, 2, 3, 4, 5].map(() => h("span")));
  }

  function emptyContent(mode, audio) {
    const meet = audio ? "" : "Meet ";
    switch (mode) {
      case "no-call":
        return [
          h("div", { class: "empty-icon ring" }, cameraIcon()),
          h("h2", null, "Ready for your next call"),
          h("p", null, audio
            ? "Start or join a call in any app: Zoom, Google Meet, Microsoft Teams, Slack… Zelvo listens along, and when your customer asks something, a short answer with the right doc links appears here in seconds."
            : "Start or join a Google Meet call. Zelvo listens along, and when your customer asks something, a short answer with the right doc links appears here in seconds."),
        ];
      case "call-ended":
        return [
          h("div", { class: "empty-icon ring" }, cameraIcon()),
          h("h2", null, "Call ended"),
          h("p", null, "What was said is still in the transcript. Join another " + meet + "call and Zelvo picks it up by itself."),
        ];
      case "deaf":
        return [
          h("div", { class: "empty-icon lv-bad" }, cameraIcon()),
          h("h2", null, "Zelvo can't hear your calls"),
          h("p", null, "The banner above shows how to fix it."),
        ];
      case "captions-off":
        return [
          h("div", { class: "empty-icon lv-warn" }, captionsIcon()),
          h("h2", null, "Turn on captions in Meet"),
          h("p", null, "Zelvo follows the conversation through Meet's live captions. Press ", h("b", { class: "key" }, "c"),
            " in the Meet tab to turn them on."),
        ];
      case "listening":
        return [
          h("div", { class: "empty-icon" }, wave()),
          h("h2", null, "We're live!"),
          h("p", null, "When your customer asks something, answers will be shown here."),
        ];
      default:
        return [
          h("div", { class: "empty-icon lv-bad" }, plugIcon()),
          h("h2", null, "Waiting for the browser extension"),
          h("p", null, "Zelvo can't hear the call yet: the extension isn't connected. The banner above shows how to fix it."),
        ];
    }
  }

  Z.renderers.empty = () => {
    const panel = Z.byId("empty");
    Z.setHidden(panel, !emptyShown);
    const mode = emptyMode();
    const audio = Z.audioMode();
    Z.setAttr(panel, "data-mode", mode);
    Z.renderInto(panel, mode + "|" + audio, () => emptyContent(mode, audio));
  };

  // Links.

  Z.openLink = (url) => {
    if (!Z.isWebUrl(url)) return;
    if (Z.IN_APP) Z.send({ type: "open", url });
    else window.open(url, "_blank", "noopener,noreferrer");
  };

  function linkPill(link) {
    const url = Z.text(link && link.url);
    const title = Z.text(link && link.title) || url;
    const internal = !!link && link.internal === true;
    const hostText = (internal ? "internal · " : "") + Z.hostOf(url);
    const host = h("span", { class: "pill-host" }, hostText);
    let timer = null;
    const pill = h("span", { class: internal ? "pill internal" : "pill" },
      h("button", {
        class: "pill-main", type: "button",
        title: "Copy " + url + (internal ? " (internal: don't share)" : ""),
        onclick: () => {
          Z.copyText(url);
          pill.classList.add("copied");
          host.textContent = "✓ Copied";
          clearTimeout(timer);
          timer = setTimeout(() => { pill.classList.remove("copied"); host.textContent = hostText; }, 1500);
        },
      }, h("b", { class: "pill-title" }, title), host));
    if (Z.isWebUrl(url)) {
      pill.append(h("a", {
        class: "pill-open", href: url, target: "_blank", rel: "noopener noreferrer", referrerpolicy: "no-referrer",
        title: "Open in your browser", "aria-label": "Open " + title,
        onclick: (e) => {
          if (!Z.IN_APP) return;
          e.preventDefault();
          Z.openLink(url);
        },
      }, "↗"));
    }
    return pill;
  }

  // Answer cards.

  const num = (v) => (Number.isFinite(v) ? v : 0);

  function trimStream() {
    const list = stream();
    while (list.children.length > MAX_ENTRIES) list.lastElementChild.remove();
  }

  Z.clearStream = () => {
    stream().replaceChildren();
    Z.showEmpty();
  };

  // A replay can hold thousands of answers; only the newest MAX_ENTRIES can stay in the
  // stream (every older one is pushed out by those), so the older ones are not built at all.
  let unbuilt = 0;
  Z.prepareReplay = (events) => {
    let answers = 0;
    for (const ev of events) if (ev && ev.type === "answer") answers++;
    unbuilt = Math.max(0, answers - MAX_ENTRIES);
  };

  Z.handlers.answer = (ev) => {
    const entry = s.inflight.get(ev.id) || null;
    s.inflight.delete(ev.id);
    Z.hideEmpty();
    const at = entry ? entry.at : Date.now();
    if (Z.flags.replaying && unbuilt > 0) {
      unbuilt--;
      Z.hook("answerAdded", null, Z.text(ev.q) || "Answer", at);
      return;
    }

    const waitMs = num(ev.waitMs);
    const claudeMs = num(ev.ms);
    const total = Z.seconds(waitMs + claudeMs);
    const q = Z.text(ev.q);
    const top = q || (entry && entry.kind === "ask" ? "Asked" : "");
    const links = Z.list(ev.links);

    // Named by its question and the second it was asked, so two cards of one title differ.
    const card = h("article", { class: Z.flags.replaying ? "card" : "card card-in", "aria-label": Z.isolated(top || "Answer") + ", " + Z.clockText(at) },
      h("div", { class: "card-top" },
        h("div", { class: "card-q" }, top),
        h("div", { class: "card-meta", title: Z.seconds(waitMs) + " before Claude + " + Z.seconds(claudeMs) + " Claude" },
          total + " · " + Z.hoursMinutes(at))),
      h("ul", { class: "card-bullets" }, Z.list(ev.bullets).map((b) => h("li", null, Z.text(b)))),
      links.length ? h("div", { class: "card-links" }, links.map(linkPill)) : null);

    stream().prepend(card);
    trimStream();
    if (!Z.flags.replaying) {
      document.querySelector("main").scrollTo({ top: 0, behavior: "smooth" });
      Z.flash("Answered · " + total);
    }
    Z.hook("answerAdded", card, q || "Answer", at);
  };

  // Call boundaries: answers of different calls are divided by a label.

  Z.handlers.callEnded = (ev) => {
    s.callEnded = !s.inCall;
    const at = Number.isFinite(ev.at) ? ev.at : Date.now();
    const label = "Call ended · " + Z.hoursMinutes(at);
    const first = stream().firstElementChild;
    if (first && first.classList.contains("card")) stream().prepend(h("div", { class: "call-end" }, h("span", null, label)));
    Z.hook("callEnded", ev, label);
  };

  Z.handlers.newCall = () => {
    Z.hook("newCall");
    Z.clearStream();
    s.inflight.clear();
    s.callEnded = false;
  };
})(window.Zelvo);
