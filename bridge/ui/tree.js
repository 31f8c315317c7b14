// What the page makes of the bridge's OSCQuery namespace: hosts, their engine, tracks and plug-ins, found by the
// QV_ROLE attribute of each node, and the readable names taken back from the address segments.

// Reverses the bridge's segment escaping: "_" is a space, "%XX" a byte of UTF-8, "%" alone an empty name.
export function segmentName(segment) {
  if (segment === "%") return "";
  const bytes = [];
  for (let i = 0; i < segment.length; i++) {
    const c = segment[i];
    if (c === "_") bytes.push(0x20);
    else if (c === "%" && /^[0-9A-Fa-f]{2}$/.test(segment.slice(i + 1, i + 3))) {
      bytes.push(parseInt(segment.slice(i + 1, i + 3), 16));
      i += 2;
    } else bytes.push(...new TextEncoder().encode(c));
  }
  return new TextDecoder("utf-8").decode(new Uint8Array(bytes));
}

export function lastSegment(path) {
  return path.slice(path.lastIndexOf("/") + 1);
}

export function nodeName(node) {
  return segmentName(lastSegment(node.FULL_PATH));
}

export function children(node) {
  return node && node.CONTENTS ? Object.values(node.CONTENTS) : [];
}

function childrenWithRole(node, role) {
  return children(node).filter((c) => c.QV_ROLE === role);
}

function firstValue(node) {
  return Array.isArray(node.VALUE) && node.VALUE.length ? node.VALUE[0] : undefined;
}

function sub(node, role) {
  return children(node).find((c) => c.QV_ROLE === role);
}

// A control as the page uses it: its address, kind, current value and text, and its items.
export function control(node) {
  if (!node) return null;
  const text = sub(node, "text");
  return {
    path: node.FULL_PATH,
    name: nodeName(node),
    role: node.QV_ROLE,
    kind: node.QV_KIND || (node.TYPE === "i" ? "selector" : node.TYPE === "s" ? "text" : "modifier"),
    type: node.TYPE,
    value: firstValue(node),
    text: node.QV_DISPLAY !== undefined ? node.QV_DISPLAY : text ? firstValue(text) : undefined,
    items: Array.isArray(node.QV_ITEMS) ? node.QV_ITEMS : null,
    writable: node.ACCESS === undefined || (node.ACCESS & 2) !== 0,
    description: node.DESCRIPTION || "",
    bpm: sub(node, "bpm") ? firstValue(sub(node, "bpm")) : undefined,
    // A selector's value is its item's text; its number is the raw value.
    raw: node.QV_INDEX !== undefined ? node.QV_INDEX : sub(node, "raw") ? firstValue(sub(node, "raw")) : undefined,
    unit: node.UNIT,
  };
}

// A plug-in's parameters: the controls of its inputs (each input as read on its own, or within the plug-in).
export function parametersOf(inputs) {
  const parameters = [];
  for (const input of inputs) for (const p of children(input)) if (p.QV_KIND || p.TYPE) parameters.push(p);
  return parameters;
}

// How many children a node has, whether they were read or left out of a depth-limited read (QV_CUT).
function childCount(node) {
  return node.CONTENTS ? Object.keys(node.CONTENTS).length : node.QV_CUT || 0;
}

function plugIn(node) {
  const inputs = childrenWithRole(node, "input");
  return {
    path: node.FULL_PATH,
    name: nodeName(node),
    title: node.DESCRIPTION || nodeName(node),
    program: control(sub(node, "program")),
    unload: control(sub(node, "unload")),
    inputPaths: inputs.map((i) => i.FULL_PATH), // read when the panel opens
    parameterCount: inputs.reduce((n, i) => n + childCount(i), 0),
  };
}

export function track(node) {
  return {
    path: node.FULL_PATH,
    name: nodeName(node),
    bank: control(sub(node, "bank")),
    performance: control(sub(node, "performance")),
    load: control(sub(node, "load")),
    position: control(sub(node, "position")),
    plugIns: childrenWithRole(node, "plugin").map(plugIn),
  };
}

function host(node) {
  let tempo = null;
  for (const input of childrenWithRole(node, "input")) {
    const t = sub(input, "tempo");
    if (t) tempo = control(t);
  }
  return {
    path: node.FULL_PATH === "/" ? "" : node.FULL_PATH,
    name: node.FULL_PATH === "/" ? "" : nodeName(node),
    stale: node.QV_STALE === true, // the host does not answer now
    tempo,
    tracks: childrenWithRole(node, "track").map(track),
  };
}

// The whole surface: every host (one at the top, or several by engine name) and the bridge's learning nodes.
export function surface(root) {
  const hosts = root.QV_ROLE === "host" || !childrenWithRole(root, "host").length ? [root] : childrenWithRole(root, "host");
  const bridge = children(root).find((c) => lastSegment(c.FULL_PATH) === "bridge");
  return {
    hosts: hosts.map(host),
    learning: control(bridge && sub(bridge, "learning")),
    learn: control(bridge && sub(bridge, "learn")),
  };
}

// The node of an address in a namespace tree, or null.
export function find(root, path) {
  if (path === "/" || path === "") return root;
  let node = root;
  for (const segment of path.split("/").slice(1)) {
    node = node && node.CONTENTS ? node.CONTENTS[segment] : null;
    if (!node) return null;
  }
  return node;
}
