// The page's controls: faders or knobs for modifiers, menus for selectors, the tempo with its typed entry. A control shows
// only what the host reported (its echo), never a value of its own making: while the user drags, the finger holds
// the thumb and the text is the host's; once let go, the thumb goes where the host's last echo says.

import { pickUpByTouch } from "./touch.js";

const SEND_INTERVAL_MS = 30; // the host merges changes in 20 ms windows; sending faster only queues
const ECHO_WAIT_MS = 1500; // without an echo by then the host refused or clamped: show what it has
const FADER_STEPS = 65535; // the wire's raw resolution

let nextId = 0;
export function uid(prefix) {
  return `${prefix}-${++nextId}`;
}

export function el(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const kid of kids) if (kid) e.append(kid);
  return e;
}

// Sends at most once per interval while values keep coming, and always the last one.
class Throttle {
  constructor(send) {
    this.send = send;
    this.last = -Infinity;
    this.timer = null;
    this.pending = undefined;
  }
  get waiting() {
    return this.pending !== undefined;
  }
  push(value) {
    this.pending = value;
    this.schedule();
  }
  schedule() {
    if (this.timer || this.pending === undefined) return;
    const wait = this.last + SEND_INTERVAL_MS - performance.now();
    if (wait > 0) {
      // A timer may fire a little early: it only asks again.
      this.timer = setTimeout(() => {
        this.timer = null;
        this.schedule();
      }, wait);
      return;
    }
    const v = this.pending;
    this.pending = undefined;
    this.send(v);
    this.last = performance.now(); // from when it went, however long sending took
  }
}

// Keyboard steps on a focused control, in fractions of the range.
function keyDelta(event) {
  const fine = event.shiftKey ? 0.1 : 1;
  switch (event.key) {
    case "ArrowUp":
    case "ArrowRight":
      return 0.01 * fine;
    case "ArrowDown":
    case "ArrowLeft":
      return -0.01 * fine;
    case "PageUp":
      return 0.1;
    case "PageDown":
      return -0.1;
    default:
      return null;
  }
}

// What a modifier's widgets share: the value shown is the host's echo; a drag holds the thumb where the finger
// is while the text stays the host's; key and wheel steps add up from the last step asked for until the echo
// reaches it. `draw(fraction)` moves the thumb, `write(text)` shows the display text.
function modifierDriver(ctx, ctl, opts, row, draw, write) {
  const scale = opts.scale || { min: 0, max: 1, field: "value" };
  const sendTo = opts.address || ctl.path;
  let dragging = false;
  let echoTimer = null;
  let requested = null;
  const current = () => ctx.store.get(ctl.path);
  const fraction = (entry) => {
    if (scale.field !== "value" && typeof entry[scale.field] === "number")
      return (entry[scale.field] - scale.min) / (scale.max - scale.min);
    return typeof entry.value === "number" ? entry.value : 0;
  };
  const show = (entry) => {
    if (!dragging) draw(fraction(entry));
    write(entry.text !== undefined && entry.text !== null ? String(entry.text) : "");
  };
  const settle = () => {
    requested = null;
    row.classList.remove("pending");
    clearTimeout(echoTimer);
    echoTimer = null;
  };
  const sendFraction = (f) => {
    f = Math.min(1, Math.max(0, f));
    const v = scale.field === "value" ? f : scale.min + f * (scale.max - scale.min);
    if (!ctx.send(sendTo, [v])) {
      if (!dragging) show(current()); // nothing went: the thumb goes back to what the host has
      return;
    }
    row.classList.add("pending");
    clearTimeout(echoTimer);
    echoTimer = setTimeout(() => {
      settle();
      show(current());
    }, ECHO_WAIT_MS);
  };
  const throttle = new Throttle(sendFraction);
  const driver = {
    fraction: () => fraction(current()),
    // A drag: the widget draws the finger's position itself.
    hold() {
      dragging = true;
    },
    drag(f) {
      dragging = true;
      throttle.push(Math.min(1, Math.max(0, f)));
    },
    release() {
      if (!dragging) return;
      // The last position still goes, in its turn: the limit holds to the end of a drag. Until it has gone
      // the thumb stays where the finger left it; the host's echo moves it from then on.
      dragging = false;
      if (!throttle.waiting) show(current());
    },
    get dragging() {
      return dragging;
    },
    // A step (keys, wheel) or a jump to an end: the thumb moves when the host answers, not before.
    step(delta) {
      driver.to((requested !== null ? requested : fraction(current())) + delta);
    },
    to(target) {
      requested = Math.min(1, Math.max(0, target));
      throttle.push(requested);
    },
    // True when the key was one of the control's.
    key(event) {
      const delta = keyDelta(event);
      if (delta !== null) driver.step(delta);
      else if (event.key === "Home") driver.to(0);
      else if (event.key === "End") driver.to(1);
      else return false;
      event.preventDefault();
      return true;
    },
  };
  show(current());
  driver.dispose = ctx.store.bind(ctl.path, (entry, field) => {
    if (field === "text") return show(entry); // the value of the same echo comes with it
    if (requested === null || Math.abs(fraction(entry) - requested) * FADER_STEPS <= 1) settle();
    show(entry);
  });
  return driver;
}

function accessibleName(ctl, opts) {
  const label = opts.label || ctl.name;
  return opts.context ? `${label}, ${opts.context}` : label;
}

// A modifier as a fader. ctx: { store, send(address, args) -> bool }. opts: { label, context, address to send to,
// scale: { min, max, field } when the control is set in another unit (the tempo in BPM) }.
export function fader(ctx, ctl, opts = {}) {
  const id = uid("fader");
  const input = el("input", {
    type: "range",
    id,
    min: 0,
    max: FADER_STEPS,
    step: 1,
    class: "fader",
    "data-path": ctl.path,
    "aria-label": accessibleName(ctl, opts),
    disabled: !ctl.writable,
  });
  const text = el("output", { class: "display", for: id, "aria-hidden": "true" });
  const row = el(
    "div",
    { class: "control modifier", "data-path": ctl.path, "data-role": ctl.role },
    el("label", { for: id, class: "name", text: opts.label || ctl.name }),
    input,
    text
  );
  const driver = modifierDriver(
    ctx,
    ctl,
    opts,
    row,
    (f) => (input.value = String(Math.round(f * FADER_STEPS))),
    (shown) => {
      text.textContent = shown;
      input.setAttribute("aria-valuetext", shown);
    }
  );
  input.addEventListener("pointerdown", () => driver.hold());
  pickUpByTouch(row, input, driver, (f) => (input.value = String(Math.round(f * FADER_STEPS))));
  input.addEventListener("input", () => driver.drag(Number(input.value) / FADER_STEPS));
  input.addEventListener("change", driver.release);
  input.addEventListener("pointerup", driver.release);
  input.addEventListener("blur", driver.release);
  input.addEventListener("keydown", (event) => driver.key(event));
  return { element: row, focusable: input, dispose: driver.dispose };
}

const KNOB_DRAG_PX = 200; // a vertical drag this long sweeps the whole range (Shift: a tenth as fast)
const KNOB_WHEEL_STEP = 0.01;

// A modifier as a knob: a slider for screen readers, turned by a vertical drag (mouse, pen or finger), the wheel
// and the keys of a fader; its name and the host's display text below it.
export function knob(ctx, ctl, opts = {}) {
  const dial = el("div", {
    class: "knob",
    role: "slider",
    tabindex: ctl.writable ? "0" : "-1",
    "data-path": ctl.path,
    "aria-label": accessibleName(ctl, opts),
    "aria-valuemin": "0",
    "aria-valuemax": "100",
    "aria-disabled": ctl.writable ? null : "true",
  });
  const text = el("output", { class: "display", "aria-hidden": "true" });
  const row = el(
    "div",
    { class: "control modifier knob-cell", "data-path": ctl.path, "data-role": ctl.role },
    dial,
    el("span", { class: "name", text: opts.label || ctl.name, "aria-hidden": "true" }),
    text
  );
  const draw = (f) => {
    dial.style.setProperty("--f", String(f));
    dial.setAttribute("aria-valuenow", String(Math.round(f * 100)));
  };
  const driver = modifierDriver(ctx, ctl, opts, row, draw, (shown) => {
    text.textContent = shown;
    dial.setAttribute("aria-valuetext", shown);
  });
  if (ctl.writable) {
    let drag = null;
    dial.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      dial.focus();
      dial.setPointerCapture(e.pointerId);
      drag = { id: e.pointerId, y: e.clientY, from: driver.fraction() };
      driver.hold();
      e.preventDefault();
    });
    dial.addEventListener("pointermove", (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      const span = KNOB_DRAG_PX * (e.shiftKey ? 10 : 1);
      const f = Math.min(1, Math.max(0, drag.from + (drag.y - e.clientY) / span));
      draw(f); // the finger holds the knob; the text stays the host's
      driver.drag(f);
    });
    const end = (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      drag = null;
      driver.release();
    };
    dial.addEventListener("pointerup", end);
    dial.addEventListener("pointercancel", end);
    dial.addEventListener("lostpointercapture", end);
    dial.addEventListener(
      "wheel",
      (e) => {
        if (!e.deltaY) return;
        e.preventDefault(); // the wheel over a knob turns it rather than scrolling the page
        driver.step((e.deltaY < 0 ? 1 : -1) * KNOB_WHEEL_STEP * (e.shiftKey ? 0.1 : 1));
      },
      { passive: false }
    );
    dial.addEventListener("keydown", (e) => driver.key(e));
  }
  return { element: row, focusable: dial, dispose: driver.dispose };
}

// A selector's current item number: its raw value (its own value is the item's text).
export function selectedItem(entry) {
  return typeof entry.raw === "number" ? entry.raw : typeof entry.value === "number" ? entry.value : -1;
}

// A selector as a menu of its items (item numbers are the values). opts: { label, context, items, skip: item
// numbers not offered as choices, onChoose(item) -> bool to send some other way or not at all }.
export function menu(ctx, ctl, opts = {}) {
  const id = uid("menu");
  const items = opts.items || ctl.items || [];
  const select = el("select", {
    id,
    class: "menu",
    "data-path": ctl.path,
    "aria-label": opts.context ? `${opts.label || ctl.name}, ${opts.context}` : opts.label || ctl.name,
    disabled: !ctl.writable,
  });
  items.forEach((t, i) => {
    select.append(el("option", { value: i, text: t === "" ? `(${i})` : t, disabled: (opts.skip || []).includes(i) }));
  });
  const row = el(
    "div",
    { class: "control selector", "data-path": ctl.path, "data-role": ctl.role },
    opts.hideLabel ? null : el("label", { for: id, class: "name", text: opts.label || ctl.name }),
    select
  );
  const show = (entry) => {
    const item = selectedItem(entry);
    if (item >= 0 && item < select.options.length) select.value = String(item);
    else if (item >= select.options.length && entry.text !== undefined) {
      // An item the page did not know yet (the list grew): show it until the node is read again.
      select.append(el("option", { value: item, text: String(entry.text) }));
      select.value = String(item);
    }
    row.classList.remove("pending");
  };
  select.addEventListener("change", () => {
    const item = Number(select.value);
    if (opts.onChoose) {
      if (opts.onChoose(item) === false) show(ctx.store.get(ctl.path));
      return;
    }
    if (ctx.send(ctl.path, [{ type: "i", value: item }])) row.classList.add("pending");
    // What the host makes of it comes back as the echo; until then the menu keeps showing the host's item.
    show(ctx.store.get(ctl.path));
  });
  show(ctx.store.get(ctl.path));
  const unbind = ctx.store.bind(ctl.path, show);
  return { element: row, focusable: select, select, dispose: unbind };
}

// The tempo: a fader in BPM and a typed entry, both sent to the BPM sub-address.
export function tempo(ctx, ctl) {
  // The wire's scale (raw 65535 is 281 BPM); the tempo's range is the host's, 1 to 280.
  const scale = { min: 1, max: 281, field: "bpm" };
  const f = fader(ctx, ctl, { label: "Tempo", address: ctl.path + "/bpm", scale });
  const id = uid("bpm");
  const entry = el("input", {
    type: "number",
    id,
    class: "bpm-entry",
    min: 1,
    max: 280,
    step: 0.1,
    inputmode: "decimal",
    "aria-label": "Tempo in BPM",
  });
  const show = (e) => {
    if (document.activeElement !== entry && typeof e.bpm === "number") entry.value = e.bpm.toFixed(1);
  };
  const commit = () => {
    const bpm = Number(entry.value);
    if (!Number.isFinite(bpm) || bpm < 1 || bpm > 280) {
      entry.setCustomValidity("1 to 280 BPM");
      entry.reportValidity();
      entry.select();
      return;
    }
    entry.setCustomValidity("");
    ctx.send(ctl.path + "/bpm", [bpm]);
    entry.select();
  };
  // Enter commits at once, and the browser's change event that follows it must not send the same tempo again:
  // on a slow link the second set could arrive after other changes and undo them. An edit since clears that.
  let sentByEnter = null;
  entry.addEventListener("input", () => (sentByEnter = null));
  entry.addEventListener("change", () => {
    const repeat = sentByEnter !== null && sentByEnter === entry.value;
    sentByEnter = null;
    if (!repeat) commit();
  });
  entry.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    commit();
    sentByEnter = entry.value;
  });
  entry.addEventListener("focus", () => entry.select()); // a tap, then the new tempo replaces the old
  entry.addEventListener("blur", () => show(ctx.store.get(ctl.path)));
  show(ctx.store.get(ctl.path));
  const unbind = ctx.store.bind(ctl.path, show);
  f.element.append(el("label", { for: id, class: "unit", text: "BPM" }), entry);
  f.element.classList.add("tempo");
  return {
    element: f.element,
    focusable: f.focusable,
    dispose: () => {
      f.dispose();
      unbind();
    },
  };
}

// On/off as a toggle button (the bridge's learning switch).
export function toggle(ctx, ctl, label) {
  const button = el("button", {
    type: "button",
    class: "toggle",
    "data-path": ctl.path,
    "aria-pressed": "false",
    text: label,
  });
  const show = (entry) => {
    const on = !!entry.value;
    button.setAttribute("aria-pressed", on ? "true" : "false");
    button.classList.toggle("on", on);
  };
  button.addEventListener("click", () => {
    const on = button.getAttribute("aria-pressed") !== "true";
    ctx.send(ctl.path, [{ type: "i", value: on ? 1 : 0 }]);
  });
  show(ctx.store.get(ctl.path));
  const unbind = ctx.store.bind(ctl.path, show);
  return { element: button, focusable: button, dispose: unbind };
}
