// Runs extension/background.js in a VM with a stand-in chrome API and WebSocket.
// Enable node:test's mock timers before loading, so the script's timers are the mocked ones.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const SOURCE = readFileSync(new URL('../../extension/background.js', import.meta.url), 'utf8');

const plain = (value) => JSON.parse(JSON.stringify(value));

function event() {
  const listeners = [];
  return {
    addListener: (fn) => listeners.push(fn),
    fire: (...args) => listeners.forEach((fn) => fn(...args)),
  };
}

// Only what the test drives: the app accepting, closing, or starting to close a connection.
class StandInSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;

  constructor(url, all) {
    this.url = url;
    this.readyState = StandInSocket.CONNECTING;
    this.sent = [];
    all.push(this);
  }

  send(text) {
    if (this.readyState !== StandInSocket.OPEN) throw new Error('send on a socket that is not open');
    this.sent.push(text);
  }

  accept() {
    this.readyState = StandInSocket.OPEN;
    this.onopen?.({});
  }

  startClosing() {
    this.readyState = StandInSocket.CLOSING;
  }

  drop() {
    this.readyState = StandInSocket.CLOSED;
    this.onerror?.({});
    this.onclose?.({ code: 1006 });
  }

  frames() {
    return this.sent.map((text) => JSON.parse(text));
  }
}

export function loadBackground({ meetTabs = [], helloFails = [] } = {}) {
  const sockets = [];
  const badge = [];
  const alarms = [];
  const hellos = [];
  const queries = [];
  const tabs = { current: meetTabs };
  const onMessage = event();
  const onRemoved = event();
  const onAlarm = event();
  const onStartup = event();
  const onInstalled = event();

  const chrome = {
    action: {
      setBadgeText: ({ text }) => {
        badge.push({ text });
        return Promise.resolve();
      },
      setBadgeBackgroundColor: ({ color }) => {
        badge[badge.length - 1].color = color;
        return Promise.resolve();
      },
    },
    alarms: { create: (name, info) => alarms.push(plain({ name, ...info })), onAlarm },
    runtime: { onMessage, onStartup, onInstalled },
    tabs: {
      query: (filter) => {
        queries.push(plain(filter));
        return Promise.resolve(tabs.current.map((id) => ({ id, url: `https://meet.google.com/abc-defg-${id}` })));
      },
      sendMessage: (id, message) => {
        hellos.push({ id, message: plain(message) });
        return helloFails.includes(id) ? Promise.reject(new Error('Receiving end does not exist.')) : Promise.resolve();
      },
      onRemoved,
    },
  };

  const WebSocket = class extends StandInSocket {
    constructor(url) {
      super(url, sockets);
    }
  };

  const context = vm.createContext({
    chrome,
    WebSocket,
    setTimeout,
    clearTimeout,
    setInterval,
    clearInterval,
    Date,
    console,
  });
  vm.runInContext(SOURCE, context, { filename: 'background.js' });

  return {
    sockets,
    badge,
    alarms,
    hellos,
    queries,
    setMeetTabs: (ids) => {
      tabs.current = ids;
    },
    // A runtime message from a content script; tab null means no sender tab.
    fromTab: (tab, message) => onMessage.fire(message, tab === null ? {} : { tab: { id: tab } }),
    closeTab: (id) => onRemoved.fire(id, {}),
    alarm: () => onAlarm.fire({ name: 'reconnect' }),
    startup: () => onStartup.fire(),
    installed: () => onInstalled.fire({ reason: 'install' }),
    last: () => sockets[sockets.length - 1],
  };
}

// Lets promise callbacks (the tab query after an open) run.
export const settle = () => new Promise((resolve) => setImmediate(resolve));
