// Reads the call state and live captions of a Google Meet page and hands them to the background script.
(() => {
  const FINALIZE_MS = 1200;
  const AUTO_ENABLE_CAPTIONS = true;
  const SCAN_DELAY_MS = 50;
  const DEBUG_AFTER_MS = 5000;
  const DEBUG_HTML_MAX = 6000;

  // Meet's markup is not ours and changes; the first selector of a list that matches wins.
  const SEL = {
    region: ['[role="region"][aria-label*="aption" i]', '[role="region"][aria-label*="egenda" i]', '.a4cQT'],
    block: ['.nMcdL'],
    name: ['.NWpY1d', '.KcIKyf', '.zs7s8d'],
    text: ['.ygicle', '.bh44bd', '.iTTPOb'],
    inCall: ['button[aria-label*="Leave call" i]', 'button[aria-label*="Sair da chamada" i]'],
    captionsOff: ['button[aria-label*="Turn on captions" i]', 'button[aria-label*="Ativar legendas" i]'],
  };

  const blocks = new Map(); // caption element -> block record, in the order they appeared
  let nextId = 1;
  let lastStatus = '';
  let autoEnabled = false;
  let debugSent = false;
  let emptySince = 0;
  let scheduled = false;
  let orphaned = false; // the extension was reloaded or removed under this page
  let observer = null;

  const clean = (text) => (text == null ? '' : String(text).replace(/\s+/g, ' ').trim());
  const words = (text) => text.split(' ').filter((w) => w !== '');
  const norm = (word) => word.toLowerCase().replace(/[^\p{L}\p{N}']/gu, '');

  function first(list, root) {
    for (const selector of list) {
      const el = root.querySelector(selector);
      if (el) return el;
    }
    return null;
  }

  function send(message) {
    if (orphaned) return;
    message.ts = Date.now();
    try {
      const delivery = chrome.runtime.sendMessage(message);
      // The worker may be restarting; a message lost then is not worth an error in the page.
      if (delivery && typeof delivery.catch === 'function') delivery.catch(() => {});
    } catch {
      // "Extension context invalidated": nothing can reach the app from this page any more.
      orphan();
    }
  }

  function orphan() {
    orphaned = true;
    observer?.disconnect();
    for (const b of blocks.values()) clearTimeout(b.timer);
  }

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    setTimeout(scan, SCAN_DELAY_MS);
  }

  function scan() {
    scheduled = false;
    if (orphaned) return;
    const inCall = first(SEL.inCall, document) !== null;
    if (AUTO_ENABLE_CAPTIONS && inCall && !autoEnabled) {
      const button = first(SEL.captionsOff, document);
      if (button) {
        autoEnabled = true;
        button.click();
      }
    }
    const region = first(SEL.region, document);
    setStatus(inCall, region !== null);
    if (!region) return;

    const entries = parseBlocks(region);
    maybeSendDebug(region, entries);
    for (const entry of entries) update(entry);
    for (const [el, b] of blocks) {
      if (el.isConnected) continue;
      finalize(b);
      blocks.delete(el);
    }
  }

  function update({ el, speaker, text }) {
    let b = blocks.get(el);
    if (!b) {
      // A new block means the previous speaker's turn is over.
      for (const open of blocks.values()) finalize(open);
      b = { id: nextId, el, speaker, text: '', finalText: '', timer: 0, changedAt: 0 };
      nextId += 1;
      blocks.set(el, b);
    }
    if (text === b.text) return;
    b.text = text;
    b.changedAt = Date.now();
    if (speaker) b.speaker = speaker;
    const p = pending(b);
    if (p.text) {
      send({ type: 'partial', id: b.id, speaker: b.speaker, text: p.text, revised: p.revised, replaces: p.replaces });
    }
    clearTimeout(b.timer);
    b.timer = setTimeout(() => finalize(b), FINALIZE_MS);
  }

  function setStatus(inCall, captions) {
    const text = `${inCall}|${captions}`;
    if (text === lastStatus) return;
    lastStatus = text;
    send({ type: 'status', inCall, captions });
  }

  function parseBlocks(region) {
    for (const selector of SEL.block) {
      const found = region.querySelectorAll(selector);
      if (found.length === 0) continue;
      const entries = [];
      for (const el of found) {
        const name = first(SEL.name, el);
        const text = first(SEL.text, el);
        if (name && text) {
          entries.push({ el, speaker: clean(name.textContent), text: clean(text.textContent) });
          continue;
        }
        const img = el.querySelector('img');
        const entry = img && parseFromAvatar(img, el);
        if (entry) entries.push(entry);
      }
      return entries;
    }
    const entries = [];
    const seen = new Set();
    for (const img of region.querySelectorAll('img')) {
      const entry = parseFromAvatar(img, region);
      if (!entry || seen.has(entry.el)) continue;
      seen.add(entry.el);
      entries.push(entry);
    }
    return entries;
  }

  // Without known class names: the block is the first ancestor of the speaker's avatar with
  // two children that hold text; the one holding the avatar carries the name.
  function parseFromAvatar(img, stop) {
    let v = img;
    while (v.parentElement && v !== stop) {
      const p = v.parentElement;
      const children = [...p.children];
      const texted = children.filter((c) => clean(c.textContent) !== '');
      if (texted.length >= 2) {
        const holder = children.find((c) => c.contains(img));
        return {
          el: p,
          speaker: holder ? clean(holder.textContent) : '',
          text: texted.filter((c) => c !== holder).map((c) => clean(c.textContent)).join(' '),
        };
      }
      v = p;
    }
    return null;
  }

  // The words of the block not yet sent as final; Meet may rewrite words it already showed.
  function pending(b) {
    const old = words(b.finalText);
    const now = words(b.text);
    let i = 0;
    while (i < old.length && i < now.length && norm(old[i]) === norm(now[i])) i += 1;
    const replaces = old.slice(i).join(' ');
    return { text: now.slice(i).join(' '), revised: replaces !== '', replaces };
  }

  function finalize(b) {
    clearTimeout(b.timer);
    b.timer = 0;
    const p = pending(b);
    if (p.text) {
      send({
        type: 'final',
        id: b.id,
        speaker: b.speaker,
        text: p.text,
        revised: p.revised,
        replaces: p.replaces,
        spokenAt: b.changedAt,
      });
    }
    b.finalText = b.text;
  }

  // Meet's selectors no longer fit when the caption area shows text we can't parse.
  function maybeSendDebug(region, entries) {
    if (debugSent || entries.length > 0 || clean(region.textContent) === '') {
      emptySince = 0;
      return;
    }
    const now = Date.now();
    if (emptySince === 0) emptySince = now;
    if (now - emptySince < DEBUG_AFTER_MS) return;
    debugSent = true;
    send({ type: 'debug', html: region.outerHTML.slice(0, DEBUG_HTML_MAX) });
  }

  function rescan() {
    lastStatus = '';
    scan();
  }

  chrome.runtime.onMessage.addListener((message) => {
    if (message?.type === 'hello') rescan();
  });

  window.addEventListener('pagehide', () => {
    for (const b of blocks.values()) finalize(b);
    lastStatus = '';
    send({ type: 'status', inCall: false, captions: false });
  });

  window.addEventListener('pageshow', (event) => {
    if (event.persisted) rescan();
  });

  observer = new MutationObserver(schedule);
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  scan();
})();
