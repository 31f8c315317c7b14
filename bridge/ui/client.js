// The page's link to the bridge: the OSCQuery namespace over HTTP, values and tree changes over the WebSocket on
// the same port. It reconnects by itself with a growing pause, and says so through onState.

import { decodePacket, encodeMessage } from "./osc.js";

const RETRY_FIRST_MS = 250;
const RETRY_MAX_MS = 2000;
// A link that went quiet may be dead without the browser knowing (Wi-Fi lost, the tablet asleep): after this long
// without a frame the page asks the bridge over HTTP, and drops the WebSocket when no answer comes in time. The
// fresh one reads everything again, so what changed meanwhile is caught up.
const QUIET_MS = 10000;
const PROBE_MS = 5000;

export class BridgeClient {
  constructor(base) {
    this.base = base; // e.g. "http://127.0.0.1:8080"
    // This page's own id on each WebSocket it opens: the bridge closes the one a reconnect replaces, so that a
    // set still held in the lost connection (sent as the link went) is not applied late over newer values.
    const id = crypto.getRandomValues(new Uint8Array(16));
    this.pageId = Array.from(id, (b) => b.toString(16).padStart(2, "0")).join("");
    this.ws = null;
    this.listening = new Map(); // path -> how many parts of the page want it streamed
    this.retryMs = RETRY_FIRST_MS;
    this.closed = false;
    this.onState = () => {};
    this.onValue = () => {};
    this.onTreeChange = () => {};
    this.onConnected = () => {};
    this.onUnauthorised = () => {}; // the bridge no longer knows this browser (it restarted): the token again
  }

  // Every read asks for the bridge's own form (QV_SUBS): each control's value sub-addresses (its display
  // text, a selector's item number, the tempo in BPM) as its children.
  async fetchJson(path, attribute) {
    const url = this.base + encodePath(path) + "?" + (attribute ? attribute + "&" : "") + "QV_SUBS";
    const response = await fetch(url, { cache: "no-store" });
    if (response.status === 401) this.onUnauthorised();
    if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
    return response.json();
  }

  // The node at path; with depth, only that many levels below it (the bridge's DEPTH extension).
  namespace(path = "/", depth) {
    return this.fetchJson(path, depth === undefined ? "" : `DEPTH=${depth}`);
  }

  hostInfo() {
    return this.fetchJson("/", "HOST_INFO");
  }

  connect() {
    this.closed = false;
    this.onState("connecting");
    // Asks for the sub-addresses' value frames too. Tree changes come as paths: the page reads what changed
    // again, so it does not ask for PATH_ADDED with the node.
    const url = this.base.replace(/^http/, "ws") + "/?QV_SUBS&QV_PAGE=" + this.pageId;
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      this.scheduleRetry();
      return;
    }
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    ws.onopen = () => {
      this.heard = performance.now();
      this.watch(ws);
      this.retryMs = RETRY_FIRST_MS;
      for (const path of this.listening.keys()) this.sendCommand("LISTEN", path);
      this.onState("connected");
      this.onConnected();
    };
    ws.onmessage = (event) => {
      this.heard = performance.now();
      this.receive(event.data);
    };
    ws.onclose = () => {
      if (this.ws === ws) this.ws = null;
      if (!this.closed) {
        this.onState("disconnected");
        this.scheduleRetry();
      }
    };
    ws.onerror = () => {}; // onclose follows and does the work
  }

  // While `ws` is the link: a quiet one is probed, and dropped when the probe gets no answer.
  watch(ws) {
    clearInterval(this.watchdog);
    this.watchdog = setInterval(async () => {
      if (this.ws !== ws || ws.readyState !== WebSocket.OPEN) return clearInterval(this.watchdog);
      if (performance.now() - this.heard < QUIET_MS || this.probing) return;
      this.probing = true;
      try {
        const r = await fetch(this.base + "/?HOST_INFO", { cache: "no-store", signal: AbortSignal.timeout(PROBE_MS) });
        if (r.status === 401) this.onUnauthorised();
        this.heard = performance.now();
      } catch (e) {
        if (this.ws === ws) this.abandon(ws);
      } finally {
        this.probing = false;
      }
    }, 1000);
  }

  // A link found dead: a closing handshake would wait on it, so it is let go at once and a new one tried.
  abandon(ws) {
    ws.onclose = ws.onmessage = ws.onerror = null;
    ws.close();
    this.ws = null;
    if (!this.closed) {
      this.onState("disconnected");
      this.scheduleRetry();
    }
  }

  scheduleRetry() {
    // A refused upgrade looks like any lost link: a read tells whether the bridge wants the token again.
    fetch(this.base + "/?HOST_INFO", { cache: "no-store" }).then(
      (r) => r.status === 401 && this.onUnauthorised(),
      () => {}
    );
    const pause = this.retryMs;
    this.retryMs = Math.min(RETRY_MAX_MS, this.retryMs * 2);
    setTimeout(() => {
      if (!this.closed) this.connect();
    }, pause);
  }

  // For tests and the page's own use: drop the link as a network loss would (it comes back by itself).
  drop() {
    if (this.ws) this.ws.close();
  }

  receive(data) {
    if (typeof data === "string") {
      let message;
      try {
        message = JSON.parse(data);
      } catch (e) {
        console.warn("bridge: a text frame that is not JSON", data.slice(0, 200));
        return;
      }
      if (message && typeof message.COMMAND === "string") this.onTreeChange(message.COMMAND, message.DATA);
      return;
    }
    let messages;
    try {
      messages = decodePacket(data);
    } catch (e) {
      console.warn("bridge: a binary frame that is not OSC:", e.message);
      return;
    }
    for (const m of messages) this.onValue(m.address, m.args);
  }

  sendCommand(command, data) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN)
      this.ws.send(JSON.stringify({ COMMAND: command, DATA: data }));
  }

  // Counted: the bridge streams a path while any part of the page listens to it.
  listen(path) {
    const n = this.listening.get(path) || 0;
    this.listening.set(path, n + 1);
    if (!n) this.sendCommand("LISTEN", path);
  }

  ignore(path) {
    const n = this.listening.get(path);
    if (!n) return;
    if (n > 1) return this.listening.set(path, n - 1);
    this.listening.delete(path);
    this.sendCommand("IGNORE", path);
  }

  // Sends one OSC message; false when the link is down (the caller keeps its control as the host last said).
  send(address, args) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(encodeMessage(address, args));
    return true;
  }

  get connected() {
    return !!this.ws && this.ws.readyState === WebSocket.OPEN;
  }
}

// OSC addresses may hold characters a URL may not; each segment is percent-encoded, the slashes kept.
export function encodePath(path) {
  return path
    .split("/")
    .map((s) => encodeURIComponent(s))
    .join("/");
}
