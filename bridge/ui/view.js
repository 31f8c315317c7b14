// The surface on the page: one section per host, its engine strip, one card per track, a panel per plug-in. A
// large host costs what is shown: cards fill in when they come near the screen and empty when they leave, a
// plug-in's parameters are read when its panel opens, and of those only the rows on the screen exist and are
// listened to. A card is rebuilt in place when its track changes; open panels and the scroll stay.

import { el, fader, knob, menu, selectedItem, tempo, toggle } from "./controls.js";
import { control } from "./tree.js";

const CARD_MARGIN = "400px 0px"; // cards fill in this far before they reach the screen
const ROW_MARGIN_PX = 240; // parameter rows drawn beyond the screen's edges, so that a scroll shows no gaps
const FADER_ROW = { height: 48 }; // one control a row: 44 px for a finger and a gap
const KNOB_CELL = { height: 132, width: 116 };
const STYLE_KEY = "qv.controlStyle";

export class SurfaceView {
  // ctx: { store, send(address, args), seed(control, stamp), listen(path) -> stop, readParameters(plugIn),
  //        refresh(path, "track" | "input") }
  constructor(root, ctx) {
    this.root = root;
    this.ctx = ctx;
    this.openPanels = new Set(); // plug-in paths whose panels are open
    this.cards = new Map(); // track path -> { card, track, rendered, disposers }
    this.panels = new Map(); // plug-in path -> { details, open() -> Promise of its list }
    this.lists = new Set(); // the parameter lists of open panels
    this.engineDisposers = [];
    this.highlightPath = null;
    this.revealing = 0;
    this.observer = new IntersectionObserver((entries) => this.onVisible(entries), { rootMargin: CARD_MARGIN });
    this.dialog = document.getElementById("confirm");
    this.style = readStyle();
    this.frame = 0;
    addEventListener("scroll", () => this.schedule(), { passive: true });
    addEventListener("resize", () => {
      for (const list of this.lists) list.relayout();
      this.schedule();
    });
  }

  // The lists follow the screen at the next frame (after a scroll, or a panel above that opened or closed).
  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(() => this.updateLists());
  }

  updateLists() {
    this.frame = 0;
    for (const list of this.lists) list.update(false);
  }

  // Faders or knobs for the parameters of every panel; the page remembers the choice.
  setStyle(style) {
    this.style = style === "knobs" ? "knobs" : "faders";
    try {
      localStorage.setItem(STYLE_KEY, this.style);
    } catch (e) {
      // private browsing: the choice lasts as long as the page
    }
    for (const list of this.lists) list.relayout();
  }

  // Builds the whole page from a surface (tree.js); keeps open panels, and the scroll where it was.
  render(surface) {
    const scroll = window.scrollY;
    this.surface = surface;
    for (const d of this.engineDisposers) d();
    this.engineDisposers = [];
    for (const entry of this.cards.values()) this.disposeCard(entry);
    this.cards.clear();
    this.observer.disconnect();

    const engine = document.getElementById("engine");
    engine.replaceChildren();
    for (const host of surface.hosts) {
      if (host.tempo) {
        const t = this.bound(this.engineDisposers, host.tempo, () => tempo(this.ctx, host.tempo));
        if (host.name) t.prepend(el("span", { class: "host-name", text: host.name }));
        engine.append(t);
      }
    }
    if (surface.learning) {
      const l = this.bound(this.engineDisposers, surface.learning, () => toggle(this.ctx, surface.learning, "Learn"));
      l.id = "learning";
      engine.append(l);
    }
    if (surface.learn) this.engineDisposers.push(this.ctx.listen(surface.learn.path));

    const main = this.root;
    main.replaceChildren();
    for (const host of surface.hosts) {
      const section = el("section", {
        class: "host",
        "data-path": host.path || "/",
        "aria-label": host.name ? `Host ${host.name}` : "Host",
      });
      if (host.name) section.append(el("h2", { class: "host-name", text: host.name }));
      if (host.stale) {
        section.classList.add("stale");
        section.append(el("p", { class: "stale-note", role: "status", text: "The host does not answer: its last known state" }));
      }
      const list = el("div", { class: "tracks", role: "list" });
      for (const track of host.tracks) list.append(this.addCard(track));
      if (!host.tracks.length)
        list.append(
          host.tempo
            ? el("p", { class: "empty", text: "No tracks" })
            : el("p", { class: "empty absent", text: "The host is not answering: waiting for it to come back" })
        );
      section.append(list);
      main.append(section);
    }
    window.scrollTo(0, scroll);
  }

  // A widget for a control the host reports: seeded, listened to while it exists.
  bound(disposers, c, make) {
    this.ctx.seed(c);
    const w = make();
    disposers.push(w.dispose, this.ctx.listen(c.path));
    return w.element;
  }

  addCard(track) {
    const card = el("section", {
      class: "track",
      role: "listitem",
      "data-path": track.path,
      "aria-label": `Track ${track.name}`,
    });
    card.style.setProperty("--plugins", String(Math.max(1, track.plugIns.length)));
    const entry = { card, track, rendered: false, disposers: [] };
    this.cards.set(track.path, entry);
    card.append(el("h3", { class: "track-name", text: track.name }));
    this.observer.observe(card);
    return card;
  }

  onVisible(entries) {
    for (const e of entries) {
      const entry = this.cards.get(e.target.dataset.path);
      if (!entry) continue;
      if (e.isIntersecting && !entry.rendered) this.fillCard(entry);
      else if (!e.isIntersecting && entry.rendered && !this.holds(entry.card)) this.emptyCard(entry);
    }
  }

  // A card that holds the focus or the learned control stays, wherever it is.
  holds(element) {
    if (element.contains(document.activeElement) && document.activeElement !== document.body) return true;
    return !!this.highlightPath && (element.matches(".learned") || !!element.querySelector(".learned"));
  }

  disposeCard(entry) {
    for (const d of entry.disposers) d();
    entry.disposers = [];
  }

  emptyCard(entry) {
    entry.card.style.height = `${entry.card.offsetHeight}px`; // keeps its place: the scroll does not jump
    this.disposeCard(entry);
    entry.card.replaceChildren(el("h3", { class: "track-name", text: entry.track.name }));
    entry.rendered = false;
  }

  // A track read again: its card is rebuilt where it stands.
  replaceTrack(track) {
    const entry = this.cards.get(track.path);
    if (!entry) return false;
    entry.track = track;
    for (const host of this.surface.hosts) {
      const i = host.tracks.findIndex((t) => t.path === track.path);
      if (i >= 0) host.tracks[i] = track;
    }
    const scroll = window.scrollY;
    this.disposeCard(entry);
    entry.card.replaceChildren(el("h3", { class: "track-name", text: track.name }));
    entry.card.style.setProperty("--plugins", String(Math.max(1, track.plugIns.length)));
    entry.rendered = false;
    this.fillCard(entry);
    window.scrollTo(0, scroll);
    return true;
  }

  fillCard(entry) {
    const { card, track } = entry;
    entry.rendered = true;
    card.style.height = "";
    const strip = el("div", { class: "track-controls" });
    if (track.bank) {
      // The wire gives a bank as a value with its name as text, not a list of banks: a fader that shows the name.
      strip.append(
        this.bound(entry.disposers, track.bank, () => fader(this.ctx, track.bank, { label: "Bank", context: track.name }))
      );
    }
    if (track.performance) {
      const items = (track.performance.items || []).map((t, i) => (i === 0 ? "(none)" : t));
      strip.append(
        this.bound(entry.disposers, track.performance, () =>
          menu(this.ctx, track.performance, { label: "Performance", context: track.name, items })
        )
      );
    }
    if (track.load) strip.append(this.loadForm(entry, track));
    card.append(strip);

    const list = el("ol", { class: "plugins", "aria-label": `Plug-ins of ${track.name}` });
    for (const p of track.plugIns) list.append(this.plugInPanel(entry, track, p));
    if (!track.plugIns.length) list.append(el("li", { class: "empty", text: "No plug-ins" }));
    card.append(list);
    // What the card shows was not listened to while it was away: read its values again.
    this.ctx.refresh(track.path, "track");
  }

  loadForm(entry, track) {
    const items = track.load.items || [];
    const id = `load-${track.path}`;
    const select = el("select", { id, class: "load-choice", "aria-label": `Plug-in to load into ${track.name}` });
    items.forEach((t, i) => {
      if (i > 0) select.append(el("option", { value: i, text: t }));
    });
    const button = el("button", {
      type: "button",
      class: "load",
      text: "Load",
      disabled: items.length < 2,
      onclick: () => {
        const item = Number(select.value);
        if (item >= 1) this.ctx.send(track.load.path, [{ type: "i", value: item }]);
      },
    });
    // The host takes no position from the wire: it loads where its own rule says.
    const where = track.position ? "at the first free position" : "at the end of the chain";
    return el(
      "div",
      { class: "control load-form", "data-path": track.load.path, "data-role": "load" },
      el("label", { for: id, class: "name", text: "Load plug-in" }),
      select,
      button,
      el("span", { class: "hint", text: where })
    );
  }

  plugInPanel(entry, track, p) {
    const li = el("li", { class: "plugin-item" });
    const details = el("details", { class: "plugin", "data-path": p.path });
    const summary = el(
      "summary",
      {},
      el("span", { class: "plugin-name", text: p.name }),
      el("span", { class: "count", text: `${p.parameterCount} parameters` })
    );
    details.append(summary);

    const head = el("div", { class: "plugin-controls" });
    const context = `${p.name}, ${track.name}`;
    if (p.program) {
      let m = null;
      head.append(
        this.bound(entry.disposers, p.program, () => (m = menu(this.ctx, p.program, { label: "Program", context })))
      );
      const step = (delta) => {
        const current = selectedItem(this.ctx.store.get(p.program.path));
        const count = (p.program.items || []).length;
        if (current < 0 || !count) return;
        const next = (current + delta + count) % count;
        this.ctx.send(p.program.path, [{ type: "i", value: next }]);
      };
      m.element.prepend(
        el("button", { type: "button", class: "prev", "aria-label": `Previous program of ${p.name}`, text: "◀", onclick: () => step(-1) })
      );
      m.element.append(
        el("button", { type: "button", class: "next", "aria-label": `Next program of ${p.name}`, text: "▶", onclick: () => step(1) })
      );
    }
    if (p.unload) {
      head.append(
        el("button", {
          type: "button",
          class: "unload",
          text: "Unload…",
          "aria-label": `Unload ${p.name} from ${track.name}`,
          onclick: () => this.confirmUnload(track, p),
        })
      );
    }
    details.append(head);
    const params = el("div", { class: "parameters", role: "group", "aria-label": `Parameters of ${context}` });
    details.append(params);

    let list = null;
    let loading = null;
    let generation = 0;
    const open = () => {
      if (loading) return loading;
      const mine = ++generation;
      params.replaceChildren(el("p", { class: "loading", text: "Reading…" }));
      loading = this.ctx
        .readParameters(p)
        .then(({ nodes, stamp, release }) => {
          if (mine !== generation) return release(), null; // closed meanwhile
          params.replaceChildren();
          list = new ParameterList(this, params, nodes, stamp, context, p);
          this.lists.add(list);
          list.update(true);
          release(); // the rows on the screen listen for themselves now
          this.schedule();
          return list;
        })
        .catch((e) => {
          if (mine !== generation) return null;
          console.warn("bridge: reading the parameters of", p.path, "failed:", e.message);
          params.replaceChildren(el("p", { class: "loading", text: "Could not read the parameters" }));
          loading = null;
          return null;
        });
      return loading;
    };
    const close = () => {
      ++generation;
      loading = null;
      if (list) {
        list.dispose();
        this.lists.delete(list);
        list = null;
      }
      params.replaceChildren();
      this.schedule();
    };
    const panel = { details, open };
    this.panels.set(p.path, panel);
    entry.disposers.push(() => {
      close();
      if (this.panels.get(p.path) === panel) this.panels.delete(p.path);
    });
    details.addEventListener("toggle", () => {
      if (details.open) {
        this.openPanels.add(p.path);
        open();
      } else {
        this.openPanels.delete(p.path);
        close();
      }
    });
    if (this.openPanels.has(p.path)) {
      details.open = true;
      open();
    }
    li.append(details);
    return li;
  }

  confirmUnload(track, p) {
    const dialog = this.dialog;
    dialog.querySelector(".question").textContent = `Unload ${p.name} from ${track.name}?`;
    dialog.returnValue = "";
    dialog.onclose = () => {
      if (dialog.returnValue === "unload") this.ctx.send(p.unload.path, []); // a trigger: the message alone unloads
    };
    dialog.showModal();
  }

  // The control the host announced while learning: its card filled, its panel opened and read, its row drawn,
  // scrolled into view and marked. A later announcement wins over one still on its way.
  async reveal(path) {
    if (!this.surface || !path) return false;
    const mine = ++this.revealing;
    this.clearHighlight();
    this.highlightPath = path;
    const within = (base) => path === base || path.startsWith(base + "/");
    let list = null;
    for (const host of this.surface.hosts) {
      for (const track of host.tracks) {
        if (!within(track.path)) continue;
        const entry = this.cards.get(track.path);
        if (entry && !entry.rendered) this.fillCard(entry);
        const p = track.plugIns.find((q) => within(q.path));
        const panel = p && this.panels.get(p.path);
        if (panel) {
          if (!panel.details.open) {
            this.openPanels.add(p.path);
            panel.details.open = true;
          }
          list = await panel.open();
          if (mine !== this.revealing) return false;
        }
      }
    }
    if (list) list.bringIntoView(path);
    const target = document.querySelector(`.control[data-path="${CSS.escape(path)}"]`);
    if (!target) return false;
    target.classList.add("learned");
    target.scrollIntoView({ block: "center", behavior: "instant" });
    return true;
  }

  clearHighlight() {
    this.highlightPath = null;
    for (const e of document.querySelectorAll(".control.learned")) e.classList.remove("learned");
  }
}

// The parameters of an open panel, virtualised: the list has the height of all its rows (or rows of knobs), and
// only those near the screen are drawn and listened to.
class ParameterList {
  constructor(view, container, nodes, stamp, context, plugIn) {
    this.view = view;
    this.container = container;
    this.nodes = nodes;
    this.index = new Map(nodes.map((n, i) => [n.FULL_PATH, i]));
    this.stamp = stamp;
    this.context = context;
    this.plugIn = plugIn;
    this.rows = new Map(); // index -> { element, dispose }
    this.layout();
  }

  layout() {
    const knobs = this.view.style === "knobs";
    this.cell = knobs ? KNOB_CELL : FADER_ROW;
    const width = this.container.clientWidth || KNOB_CELL.width;
    this.columns = knobs ? Math.max(1, Math.floor(width / KNOB_CELL.width)) : 1;
    this.container.classList.toggle("knobs", knobs);
    this.container.style.height = `${Math.ceil(this.nodes.length / this.columns) * this.cell.height}px`;
  }

  relayout() {
    const knobs = this.view.style === "knobs";
    const width = this.container.clientWidth || KNOB_CELL.width;
    const columns = knobs ? Math.max(1, Math.floor(width / KNOB_CELL.width)) : 1;
    if (knobs === this.container.classList.contains("knobs") && columns === this.columns) return;
    for (const i of [...this.rows.keys()]) this.drop(i);
    this.layout();
    this.update(true); // every row was listened to until now: the store holds their values
  }

  // The rows from `from` to before `to` that are near the screen.
  range() {
    const top = this.container.getBoundingClientRect().top;
    const h = this.cell.height;
    const rowCount = Math.ceil(this.nodes.length / this.columns);
    const first = Math.max(0, Math.floor((-top - ROW_MARGIN_PX) / h));
    const last = Math.min(rowCount - 1, Math.floor((innerHeight - top + ROW_MARGIN_PX) / h));
    if (last < first) return [0, 0];
    return [first * this.columns, Math.min(this.nodes.length, (last + 1) * this.columns)];
  }

  // fresh: the values were just read (the panel opened), else rows that come in are read again.
  update(fresh) {
    if (!this.container.isConnected) return;
    const [from, to] = this.range();
    for (const i of [...this.rows.keys()]) if ((i < from || i >= to) && !this.keeps(i)) this.drop(i);
    let added = false;
    for (let i = from; i < to; i++) {
      if (!this.rows.has(i)) {
        this.add(i);
        added = true;
      }
    }
    if (added && !fresh) for (const path of this.plugIn.inputPaths) this.view.ctx.refresh(path, "input");
  }

  keeps(i) {
    const row = this.rows.get(i);
    return row && this.view.holds(row.element);
  }

  add(i) {
    const ctx = this.view.ctx;
    const c = control(this.nodes[i]);
    ctx.seed(c, this.stamp); // a value streamed or read since is newer and stays
    const opts = { context: this.context };
    const w =
      c.kind === "selector"
        ? menu(ctx, c, opts)
        : c.kind === "modifier"
        ? this.view.style === "knobs"
          ? knob(ctx, c, opts)
          : fader(ctx, c, opts)
        : textRow(ctx, c);
    const e = w.element;
    const column = i % this.columns;
    e.style.top = `${Math.floor(i / this.columns) * this.cell.height}px`;
    e.style.left = `${(column * 100) / this.columns}%`;
    e.style.width = `${100 / this.columns}%`;
    if (c.path === this.view.highlightPath) e.classList.add("learned");
    const stop = ctx.listen(c.path);
    // In the order of the list, so that Tab goes from row to row whichever way the rows came in.
    let next = null;
    for (const [j, row] of this.rows) if (j > i && (!next || j < next.j)) next = { j, element: row.element };
    this.container.insertBefore(e, next ? next.element : null);
    this.rows.set(i, {
      element: e,
      dispose: () => {
        w.dispose();
        stop();
        e.remove();
      },
    });
  }

  drop(i) {
    this.rows.get(i).dispose();
    this.rows.delete(i);
  }

  // Scrolls the page so that the row of `path` is in the middle of the screen, and draws it.
  bringIntoView(path) {
    const i = this.index.get(path);
    if (i === undefined) return;
    const top = this.container.getBoundingClientRect().top + window.scrollY;
    const y = top + Math.floor(i / this.columns) * this.cell.height;
    window.scrollTo({ top: Math.max(0, y - innerHeight / 2 + this.cell.height / 2), behavior: "instant" });
    this.update(false);
  }

  dispose() {
    for (const i of [...this.rows.keys()]) this.drop(i);
    this.container.style.height = "";
  }
}

function readStyle() {
  try {
    return localStorage.getItem(STYLE_KEY) === "knobs" ? "knobs" : "faders";
  } catch (e) {
    return "faders";
  }
}

function textRow(ctx, c) {
  const out = el("output", { class: "display" });
  const row = el("div", { class: "control text", "data-path": c.path }, el("span", { class: "name", text: c.name }), out);
  const show = (e) => (out.textContent = e.value !== undefined ? String(e.value) : "");
  show(ctx.store.get(c.path));
  return { element: row, dispose: ctx.store.bind(c.path, show) };
}
