// Starts the surface: reads the bridge's namespace, draws it, streams every value, follows tree changes, and
// rebuilds from a fresh read after a lost link.

import { BridgeClient } from "./client.js";
import { ValueStore } from "./store.js";
import { SurfaceView } from "./view.js";
import { find, surface, track as readTrack } from "./tree.js";

const TREE_SETTLE_MS = 30; // a performance switch arrives as a burst of removals and additions

const params = new URLSearchParams(location.search);
const client = new BridgeClient(location.origin, params.get("token"));
if (params.has("token")) history.replaceState(null, "", location.pathname); // not left in the address bar
const store = new ValueStore();
let clock = 0; // orders the namespace reads and the value frames, so that a late read never hides a newer value
let root = null;
let readStamp = 0;

const status = document.getElementById("status");
const ctx = {
  store,
  send: (address, args) => client.send(address, args),
  seed: (control) => store.seed(control, readStamp),
};
const view = new SurfaceView(document.getElementById("surface"), ctx);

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

function setState(state) {
  document.body.dataset.link = state;
  const text = { connecting: "Connecting…", connected: "Connected", disconnected: "Disconnected — reconnecting…" }[state];
  status.textContent = text || state;
  // Nothing can be changed without the link: the controls show the host's last word, greyed out.
  for (const id of ["surface", "engine"]) document.getElementById(id).inert = state !== "connected";
}

async function readAll() {
  const stamp = ++clock;
  const t0 = performance.now();
  const tree = await client.namespace("/");
  readStamp = stamp;
  root = tree;
  const s = surface(tree);
  view.render(s);
  probe.renders++;
  if (!probe.firstRender) probe.firstRender = { fetched: t0, rendered: performance.now() };
  document.body.dataset.ready = "true";
}

async function readTrackAgain(path) {
  const stamp = ++clock;
  let node;
  try {
    node = await client.namespace(path);
  } catch (e) {
    return readAll(); // the track itself went away or the link dropped: read everything
  }
  readStamp = stamp;
  const parent = find(root, path.slice(0, path.lastIndexOf("/")) || "/");
  if (parent && parent.CONTENTS) parent.CONTENTS[path.slice(path.lastIndexOf("/") + 1)] = node;
  if (!view.replaceTrack(readTrack(node))) await readAll();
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
  if (!["PATH_ADDED", "PATH_REMOVED", "PATH_CHANGED"].includes(command)) return;
  const path = typeof data === "string" ? data : data && data.FULL_PATH;
  const t = trackOf(path) || trackOf(path && path.slice(0, path.lastIndexOf("/")));
  if (t) pendingTracks.add(t);
  else pendingAll = true;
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
    console.warn("bridge: reading the tree again failed:", e.message);
  }
}

client.onState = setState;
client.onValue = (address, args) => {
  store.apply(address, args, ++clock);
  probe.framesApplied++;
  probe.lastApplied = { address, value: args[0], at: performance.now() };
  if (address === "/bridge/learn" && typeof args[0] === "string") view.reveal(args[0]);
  if (address === "/bridge/learning" && !args[0]) view.clearHighlight();
};
client.onTreeChange = onTreeChange;
client.onConnected = async () => {
  client.listen("/");
  try {
    await readAll();
  } catch (e) {
    console.warn("bridge: reading the namespace failed:", e.message);
    client.drop(); // try again from the start
  }
};

document.getElementById("confirm").addEventListener("click", (e) => {
  const dialog = e.currentTarget;
  if (e.target === dialog) dialog.close("cancel"); // a tap beside the dialog cancels
});

setState("connecting");
client.connect();
