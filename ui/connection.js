// The /ui socket: connecting with the page's token, reconnecting with back-off, sending commands.
"use strict";

(function (Z) {
  const FIRST_DELAY_MS = 500;
  const MAX_DELAY_MS = 5000;
  let delay = FIRST_DELAY_MS;

  Z.socket = null;

  Z.send = (command) => {
    const ws = Z.socket;
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(command));
  };

  function opened() {
    delay = FIRST_DELAY_MS;
    Z.state.online = true;
    // What follows (latest events, then the replay) rebuilds everything shown.
    Z.clearStream();
    Z.state.inflight.clear();
    Z.state.callEnded = false;
    Z.hook("connected");
    Z.requestRender();
  }

  function received(message) {
    let ev;
    try {
      ev = JSON.parse(message.data);
    } catch {
      return;
    }
    Z.dispatch(ev);
    Z.requestRender();
  }

  function retryLater() {
    Z.resetLiveState();
    Z.hook("disconnected");
    Z.requestRender();
    setTimeout(Z.connect, delay);
    delay = Math.min(delay * 2, MAX_DELAY_MS);
  }

  Z.connect = () => {
    let ws;
    try {
      ws = new WebSocket("ws://" + window.location.host + "/ui?t=" + Z.TOKEN);
    } catch {
      retryLater();
      return;
    }
    Z.socket = ws;
    ws.onopen = opened;
    ws.onmessage = received;
    // Also fires after a failed attempt.
    ws.onclose = () => {
      if (Z.socket !== ws) return;
      Z.socket = null;
      retryLater();
    };
  };
})(window.Zelvo);
