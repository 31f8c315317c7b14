// Starts the surface: reads the bridge's namespace a few levels deep, draws it, streams the values of what is
// drawn, follows tree changes, and rebuilds from a fresh read after a lost link.

import { BridgeClient } from "./client.js";
import { setUpConnectPanel } from "./connect.js";
import { MidiLearn } from "./midi_learn.js";
import { ValueStore } from "./store.js";
import { SurfaceView } from "./view.js";
import { CURRENT_NODE, SceneBar } from "./scenes.js";
import { children, control, find, lastSegment, parametersOf, surface, track as readTrack } from "./tree.js";

const TREE_SETTLE_MS = 30; // a performance switch arrives as a burst of removals and additions
const REFRESH_SETTLE_MS = 100; // rows and cards that come in while scrolling are read again together
// Levels read: a host's tracks, their controls and plug-ins with their inputs (left out: the parameters); a
// track alone; an input's controls (their value sub-addresses are not needed: the values come with them).
const HOST_DEPTH = 3;
const TRACK_DEPTH = 2;
const INPUT_DEPTH = 1;
const SUB_ROLES = new Set(["raw", "bpm", "step", "text"]);

// Beyond loopback the bridge asked for its token before it served this page, and the browser holds a session
// cookie in its place since: the page's reads and its WebSocket carry no token.
const client = new BridgeClient(location.origin);
const store = new ValueStore();
let clock = 0; // orders the namespace reads and the value frames, so that a late read never hides a newer value
let root = null;
let readStamp = 0;

const status = document.getElementById("status");

// Every control found in a node read at `stamp` takes its values from it (unless streamed since).
function seedAll(node, stamp) {
  if (!node) return;
  if (node.TYPE && !SUB_ROLES.has(node.QV_ROLE)) store.seed(control(node), stamp);
  for (const c of children(node)) seedAll(c, stamp);
}

// Reads again, a little later and once for a burst, the values of what came onto the screen.
const refreshing = new Map(); // path -> levels to read
let refreshTimer = null;
function refresh(path, kind) {
  refreshing.set(path, kind === "track" ? TRACK_DEPTH : INPUT_DEPTH);
  if (!refreshTimer) refreshTimer = setTimeout(flushRefresh, REFRESH_SETTLE_MS);
}
async function flushRefresh() {
  refreshTimer = null;
  const reads = [...refreshing];
  refreshing.clear();
  await Promise.all(
    reads.map(async ([path, depth]) => {
      const stamp = ++clock;
      try {
        seedAll(await client.namespace(path, depth), stamp);
      } catch (e) {
        // gone meanwhile: the tree change that took it reads the track again
      }
    })
  );
}

const ctx = {
  store,
  send: (address, args) => client.send(address, args),
  seed: (c, stamp) => store.seed(c, stamp === undefined ? readStamp : stamp),
  // Streams a path until the returned function is called.
  listen(path) {
    client.listen(path);
    let done = false;
    return () => {
      if (!done) client.ignore(path);
      done = true;
    };
  },
  // A plug-in's parameters, each input read one level deep. Its inputs are streamed while they are read, so
  // that a change meanwhile is not lost; release() ends that once the rows listen for themselves.
  async readParameters(p) {
    const stamp = ++clock;
    for (const path of p.inputPaths) client.listen(path);
    const release = () => p.inputPaths.forEach((path) => client.ignore(path));
    try {
      const inputs = await Promise.all(p.inputPaths.map((path) => client.namespace(path, INPUT_DEPTH)));
      return { nodes: parametersOf(inputs), stamp, release };
    } catch (e) {
      release();
      throw e;
    }
  },
  refresh,
};
const view = new SurfaceView(document.getElementById("surface"), ctx);
const midiLearn = new MidiLearn(client, document.getElementById("midi-learn"), document.getElementById("surface"));
const scenes = new SceneBar(document.getElementById("scenes"), client);
client.listen(CURRENT_NODE); // the scene recalled last, marked in the bar

// What tests and benchmarks read: when the first render ended, and when each frame reached a control.
const probe = (window.qvSurface = {
  client,
  store,
  view,
  firstRender: null,
  renders: 0,
  framesApplied: 0,
  lastApplied: null,
  errors: [],
});

// Whether the page is locked (read-only), kept across reloads on this device.
let locked = localStorage.getItem("qv.locked") === "true";
// Whether a host the page shows has stopped answering (the bridge took its tree away; its engine is gone).
let hostAbsent = false;

function setState(state) {
  document.body.dataset.link = state;
  showStatus();
}

function showStatus() {
  const state = document.body.dataset.link;
  const text = { connecting: "Connecting…", connected: "Connected", disconnected: "Disconnected — reconnecting…" }[state];
  const absent = state === "connected" && hostAbsent;
  document.body.dataset.host = absent ? "absent" : "present";
  status.textContent = absent ? "Host not answering" : text || state;
  // Nothing can be changed without the link, nor while locked: the controls show the host's last word.
  for (const id of ["surface", "engine", "scenes"]) document.getElementById(id).inert = state !== "connected" || locked;
}

function setLocked(on) {
  locked = on;
  localStorage.setItem("qv.locked", String(on));
  document.body.dataset.locked = String(on);
  const button = document.getElementById("lock");
  button.setAttribute("aria-pressed", String(on));
  button.textContent = on ? "Locked" : "Lock";
  showStatus();
}

// The top, then each host on its own when there are several (each a few levels deep).
async function readAll() {
  const stamp = ++clock;
  const t0 = performance.now();
  client.listen("/"); // while the tree is read, so that a change meanwhile is not lost
  try {
    const tree = await client.namespace("/", HOST_DEPTH);
    const hosts = children(tree).filter((c) => c.QV_ROLE === "host");
    await Promise.all(
      hosts.map(async (h) => {
        tree.CONTENTS[lastSegment(h.FULL_PATH)] = await client.namespace(h.FULL_PATH, HOST_DEPTH);
      })
    );
    readStamp = stamp;
    root = tree;
    const drawn = surface(tree);
    view.render(drawn);
    // Stale (the bridge keeps its last state), or gone (a live host always has its engine's tempo).
    hostAbsent = drawn.hosts.some((h) => h.stale || !h.tempo);
    showStatus();
    midiLearn.attach(find(tree, "/bridge/midi"));
  } finally {
    client.ignore("/"); // what is drawn listens for itself now
  }
  probe.renders++;
  if (!probe.firstRender) probe.firstRender = { fetched: t0, rendered: performance.now() };
  document.body.dataset.ready = "true";
}

async function readTrackAgain(path) {
  const stamp = ++clock;
  let node;
  client.listen(path);
  try {
    try {
      node = await client.namespace(path, TRACK_DEPTH);
    } catch (e) {
      return await readAll(); // the track itself went away or the link dropped: read everything
    }
    readStamp = stamp;
    const parent = find(root, path.slice(0, path.lastIndexOf("/")) || "/");
    if (parent && parent.CONTENTS) parent.CONTENTS[path.slice(path.lastIndexOf("/") + 1)] = node;
    if (!view.replaceTrack(readTrack(node))) await readAll();
  } finally {
    client.ignore(path);
  }
}

// The track a changed path belongs to, from the tree the page holds; null when it is none (read all).
function trackOf(path) {
  if (!root || typeof path !== "string") return null;
  const segments = path.split("/").slice(1);
  let node = root;
  let at = "";
  for (const s of segments) {
    if (!node.CONTENTS || !node.CONTENTS[s]) return null;
    node = node.CONTENTS[s];
    at += "/" + s;
    if (node.QV_ROLE === "track") return at;
  }
  return null;
}

const pendingTracks = new Set();
let pendingAll = false;
let treeTimer = null;
function onTreeChange(command, data) {
  if (command === "ERROR") {
    probe.errors.push(String(data));
    console.warn("bridge refused:", data);
    return;
  }
  if (!["PATH_ADDED", "PATH_REMOVED", "PATH_CHANGED", "PATH_RENAMED"].includes(command)) return;
  // A path (the proposal's form), a node, or a move's two paths: the tracks they are in are read again.
  const paths =
    command === "PATH_RENAMED" ? [data && data.OLD, data && data.NEW] : [typeof data === "string" ? data : data && data.FULL_PATH];
  for (const path of paths) {
    if (scenes.onTreeChange(path)) continue;
    const t = trackOf(path) || trackOf(path && path.slice(0, path.lastIndexOf("/")));
    if (t) pendingTracks.add(t);
    else pendingAll = true;
  }
  clearTimeout(treeTimer);
  treeTimer = setTimeout(flushTreeChanges, TREE_SETTLE_MS);
}

async function flushTreeChanges() {
  const tracks = [...pendingTracks];
  const all = pendingAll;
  pendingTracks.clear();
  pendingAll = false;
  try {
    if (all) await readAll();
    else for (const t of tracks) await readTrackAgain(t);
  } catch (e) {
    // What the page shows is no longer the host's: the link is dropped, and the new one reads everything again.
    console.warn("bridge: reading the tree again failed:", e.message);
    client.drop();
  }
}

client.onState = setState;
client.onValue = (address, args) => {
  if (midiLearn.onValue(address, args)) return;
  store.apply(address, args, ++clock);
  probe.framesApplied++;
  probe.lastApplied = { address, value: args[0], at: performance.now() };
  if (address === "/bridge/learn" && typeof args[0] === "string") view.reveal(args[0]);
  if (address === "/bridge/learning" && !args[0]) view.clearHighlight();
  scenes.onValue(address, args);
};
client.onTreeChange = onTreeChange;
client.onUnauthorised = () => location.replace("/ui/login.html");
client.onConnected = async () => {
  scenes.read();
  try {
    await readAll();
  } catch (e) {
    console.warn("bridge: reading the namespace failed:", e.message);
    client.drop(); // try again from the start
  }
};

const styleButton = document.getElementById("control-style");
const showStyle = () => styleButton.setAttribute("aria-pressed", view.style === "knobs" ? "true" : "false");
styleButton.addEventListener("click", () => {
  view.setStyle(view.style === "knobs" ? "faders" : "knobs");
  showStyle();
});
showStyle();

document.getElementById("confirm").addEventListener("click", (e) => {
  const dialog = e.currentTarget;
  if (e.target === dialog) dialog.close("cancel"); // a tap beside the dialog cancels
});

setUpConnectPanel(document.getElementById("connect-button"), document.getElementById("connect"));
document.getElementById("lock").addEventListener("click", () => setLocked(!locked));
setLocked(locked);

setState("connecting");
client.connect();
