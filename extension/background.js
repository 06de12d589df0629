// Keeps one WebSocket to the local Zelvo app and relays what the Meet tabs report over it.

// Fixed on purpose: the extension has no settings, so it always looks for the app here.
// The socket lives in the worker because Chromium blocks a Meet page's own requests to
// loopback (local network access), while the extension's worker is not held to that check.
const SERVER_URL = 'ws://127.0.0.1:7777/ext';
const MEET_PAGES = 'https://meet.google.com/*';
const QUEUE_LIMIT = 500;
const PING_MS = 20000;
const PING_TEXT = '{"type":"ping"}';
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 10000;

let ws = null;
let queue = [];
let retryMs = RETRY_FIRST_MS;
let keepalive = 0;
const statusByTab = new Map();
let lastStatus = '';

function setBadge(on) {
  chrome.action.setBadgeText({ text: on ? 'ON' : 'OFF' });
  chrome.action.setBadgeBackgroundColor({ color: on ? '#16a34a' : '#9ca3af' });
}

function connect() {
  if (ws && (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING)) return;
  const sock = new WebSocket(SERVER_URL);
  ws = sock;
  // A socket that was replaced while it was closing must not touch the new one's state,
  // so every handler first checks that its socket is still the current one.
  sock.onopen = () => {
    if (sock !== ws) return;
    retryMs = RETRY_FIRST_MS;
    setBadge(true);
    clearInterval(keepalive);
    keepalive = setInterval(() => {
      if (sock === ws && sock.readyState === WebSocket.OPEN) sock.send(PING_TEXT);
    }, PING_MS);
    for (const message of queue) sock.send(JSON.stringify(message));
    queue = [];
    chrome.tabs.query({ url: MEET_PAGES }).then((tabs) => {
      const open = new Set(tabs.map((tab) => tab.id));
      for (const id of statusByTab.keys()) if (!open.has(id)) statusByTab.delete(id);
      sendStatus(true);
      for (const tab of tabs) sayHello(tab.id);
    });
  };
  sock.onclose = () => {
    if (sock !== ws) return;
    setBadge(false);
    clearInterval(keepalive);
    keepalive = 0;
    ws = null;
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
  };
  sock.onerror = () => {}; // a close always follows
}

// A tab without our content script (not loaded yet, or from before an update) can't answer.
function sayHello(tabId) {
  try {
    chrome.tabs.sendMessage(tabId, { type: 'hello' }).catch(() => {});
  } catch {
    // same as above
  }
}

function send(message) {
  if (ws && ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.stringify(message));
    return;
  }
  queue.push(message);
  if (queue.length > QUEUE_LIMIT) queue.shift();
  connect();
}

function sendStatus(force = false) {
  let inCall = false;
  let captions = false;
  for (const tab of statusByTab.values()) {
    if (tab.inCall) inCall = true;
    if (tab.inCall && tab.captions) captions = true;
  }
  const text = `${inCall}|${captions}`;
  if (text === lastStatus && !force) return;
  lastStatus = text;
  send({ type: 'status', inCall, captions, ts: Date.now() });
}

chrome.runtime.onMessage.addListener((message, sender) => {
  if (message?.type !== 'status') {
    send(message);
    return;
  }
  const tabId = sender?.tab?.id;
  if (typeof tabId !== 'number') return;
  statusByTab.set(tabId, { inCall: message.inCall === true, captions: message.captions === true });
  sendStatus();
});

chrome.tabs.onRemoved.addListener((tabId) => {
  if (statusByTab.delete(tabId)) sendStatus();
});

chrome.alarms.create('reconnect', { periodInMinutes: 0.5 });
chrome.alarms.onAlarm.addListener(() => connect());
chrome.runtime.onStartup.addListener(() => connect());
chrome.runtime.onInstalled.addListener(() => connect());

setBadge(false);
connect();
