// The surface on the page: the engine strip, one card per track, a panel per plug-in. Cards fill in when they come
// near the screen and a plug-in's parameters exist only while its panel is open, so that a large host costs
// what is shown. A card is rebuilt in place when its track changes; open panels and the scroll stay.

import { el, fader, menu, tempo, toggle } from "./controls.js";
import { control } from "./tree.js";

export class SurfaceView {
  // ctx: { store, send(address, args), seed(control) }
  constructor(root, ctx) {
    this.root = root;
    this.ctx = ctx;
    this.openPanels = new Set(); // plug-in paths whose panels are open
    this.cards = new Map(); // track path -> { card, track, rendered, disposers }
    this.engineDisposers = [];
    this.highlighted = null;
    this.observer = new IntersectionObserver((entries) => this.onVisible(entries), { rootMargin: "400px 0px" });
    this.dialog = document.getElementById("confirm");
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
        this.ctx.seed(host.tempo);
        const t = tempo(this.ctx, host.tempo);
        if (host.name) t.element.prepend(el("span", { class: "host-name", text: host.name }));
        engine.append(t.element);
        this.engineDisposers.push(t.dispose);
      }
    }
    if (surface.learning) {
      this.ctx.seed(surface.learning);
      const l = toggle(this.ctx, surface.learning, "Learn");
      l.element.id = "learning";
      engine.append(l.element);
      this.engineDisposers.push(l.dispose);
    }

    const main = this.root;
    main.replaceChildren();
    for (const host of surface.hosts) {
      const list = el("div", { class: "tracks", role: "list" });
      if (host.name) main.append(el("h2", { class: "host", text: host.name }));
      main.append(list);
      for (const track of host.tracks) list.append(this.addCard(track));
    }
    window.scrollTo(0, scroll);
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
      if (!e.isIntersecting) continue;
      const entry = this.cards.get(e.target.dataset.path);
      if (entry && !entry.rendered) this.fillCard(entry);
    }
  }

  disposeCard(entry) {
    for (const d of entry.disposers) d();
    entry.disposers = [];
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
    entry.rendered = false;
    this.fillCard(entry);
    window.scrollTo(0, scroll);
    return true;
  }

  fillCard(entry) {
    const { card, track } = entry;
    entry.rendered = true;
    const keep = (w) => {
      entry.disposers.push(w.dispose);
      return w.element;
    };
    const strip = el("div", { class: "track-controls" });
    if (track.bank) {
      this.ctx.seed(track.bank);
      strip.append(keep(fader(this.ctx, track.bank, { label: "Bank", context: track.name })));
    }
    if (track.performance) {
      this.ctx.seed(track.performance);
      const items = (track.performance.items || []).map((t, i) => (i === 0 ? "(none)" : t));
      strip.append(keep(menu(this.ctx, track.performance, { label: "Performance", context: track.name, items })));
    }
    if (track.load) strip.append(this.loadForm(entry, track));
    card.append(strip);

    const list = el("ol", { class: "plugins", "aria-label": `Plug-ins of ${track.name}` });
    for (const p of track.plugIns) list.append(this.plugInPanel(entry, track, p));
    if (!track.plugIns.length) list.append(el("li", { class: "empty", text: "No plug-ins" }));
    card.append(list);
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
    if (p.program) {
      this.ctx.seed(p.program);
      const m = menu(this.ctx, p.program, { label: "Program", context: `${p.name}, ${track.name}` });
      entry.disposers.push(m.dispose);
      const step = (delta) => {
        const current = this.ctx.store.get(p.program.path).value;
        const count = (p.program.items || []).length;
        if (typeof current !== "number" || !count) return;
        const next = (current + delta + count) % count;
        this.ctx.send(p.program.path, [{ type: "i", value: next }]);
      };
      m.element.prepend(
        el("button", { type: "button", class: "prev", "aria-label": `Previous program of ${p.name}`, text: "◀", onclick: () => step(-1) })
      );
      m.element.append(
        el("button", { type: "button", class: "next", "aria-label": `Next program of ${p.name}`, text: "▶", onclick: () => step(1) })
      );
      head.append(m.element);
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
    const params = el("div", { class: "parameters" });
    details.append(params);

    let disposers = [];
    const open = () => {
      if (params.childElementCount) return;
      for (const node of p.parameterNodes) {
        const c = control(node);
        this.ctx.seed(c);
        const w =
          c.kind === "selector"
            ? menu(this.ctx, c, { context: `${p.name}, ${track.name}` })
            : c.kind === "modifier"
            ? fader(this.ctx, c, { context: `${p.name}, ${track.name}` })
            : textRow(this.ctx, c);
        params.append(w.element);
        disposers.push(w.dispose);
      }
    };
    const close = () => {
      for (const d of disposers) d();
      disposers = [];
      params.replaceChildren();
    };
    entry.disposers.push(close);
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
      if (dialog.returnValue === "unload") this.ctx.send(p.unload.path, [{ type: "i", value: 0 }]);
    };
    dialog.showModal();
  }

  // The control the host announced while learning: its panel opened, scrolled into view, marked.
  reveal(path) {
    if (!this.surface || !path) return false;
    for (const host of this.surface.hosts) {
      for (const track of host.tracks) {
        if (path !== track.path && !path.startsWith(track.path + "/")) continue;
        const entry = this.cards.get(track.path);
        if (!entry.rendered) this.fillCard(entry);
        const p = track.plugIns.find((q) => path === q.path || path.startsWith(q.path + "/"));
        if (p) {
          const details = entry.card.querySelector(`details[data-path="${CSS.escape(p.path)}"]`);
          if (details && !details.open) {
            details.open = true;
            details.dispatchEvent(new Event("toggle"));
          }
        }
      }
    }
    const target = document.querySelector(`.control[data-path="${CSS.escape(path)}"]`);
    if (!target) return false;
    if (this.highlighted) this.highlighted.classList.remove("learned");
    target.classList.add("learned");
    this.highlighted = target;
    target.scrollIntoView({ block: "center", behavior: "instant" });
    return true;
  }

  clearHighlight() {
    if (this.highlighted) this.highlighted.classList.remove("learned");
    this.highlighted = null;
  }
}

function textRow(ctx, c) {
  const out = el("output", { class: "display" });
  const row = el("div", { class: "control text", "data-path": c.path }, el("span", { class: "name", text: c.name }), out);
  const show = (e) => (out.textContent = e.value !== undefined ? String(e.value) : "");
  show(ctx.store.get(c.path));
  return { element: row, dispose: ctx.store.bind(c.path, show) };
}
