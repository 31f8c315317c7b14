// The scene bar: the bridge's snapshots as buttons, the one recalled last marked; save the whole surface under a
// name, recall with an optional fade (and, when asked, the scene's plug-ins loaded and unloaded), delete. The list is the bridge's (GET /bridge/snapshots); it is read again
// when the bridge's snapshot nodes change, and the mark follows /bridge/snapshot/current.

export const CURRENT_NODE = "/bridge/snapshot/current";
const SNAPSHOT_NODES = "/bridge/snapshot";

export class SceneBar {
  constructor(element, client) {
    this.element = element;
    this.client = client;
    this.current = "";
    this.names = [];
    this.busy = false;
    element.innerHTML = "";
    this.list = el("div", "scene-list");
    this.list.setAttribute("role", "group");
    this.list.setAttribute("aria-label", "Scenes: recall one");
    const fadeLabel = el("label", "scene-fade", "Fade ");
    this.fade = el("input");
    Object.assign(this.fade, { type: "number", min: "0", max: "3600", step: "0.5", value: "0", inputMode: "decimal" });
    this.fade.setAttribute("aria-label", "Fade in seconds");
    fadeLabel.append(this.fade, " s");
    const plugInsLabel = el("label", "scene-plugins");
    this.withPlugIns = el("input");
    this.withPlugIns.type = "checkbox";
    plugInsLabel.title = "Load and unload plug-ins so that each track's chain is the scene's";
    plugInsLabel.append(this.withPlugIns, " Plug-ins");
    const form = el("form", "scene-save");
    this.name = el("input");
    Object.assign(this.name, { type: "text", placeholder: "Scene name", maxLength: 120, required: true });
    this.name.setAttribute("aria-label", "Name of the scene to save");
    const save = el("button", "", "Save");
    save.type = "submit";
    form.append(this.name, save);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      this.save(this.name.value.trim());
    });
    this.message = el("span", "scene-message");
    this.message.setAttribute("role", "status");
    this.message.setAttribute("aria-live", "polite");
    element.append(this.list, fadeLabel, plugInsLabel, form, this.message);
  }

  // A change of the bridge's snapshot nodes (a scene saved or deleted, here or elsewhere): true when it was one.
  onTreeChange(path) {
    if (typeof path !== "string" || !(path === SNAPSHOT_NODES || path.startsWith(SNAPSHOT_NODES + "/"))) return false;
    this.read();
    return true;
  }

  onValue(address, args) {
    if (address !== CURRENT_NODE) return;
    this.current = String(args[0] || "");
    this.draw();
  }

  async read() {
    try {
      const list = await this.request("GET", "");
      this.names = list.snapshots.filter((s) => !s.error).map((s) => s.name);
      this.broken = list.snapshots.filter((s) => s.error);
      this.current = list.current || this.current;
      this.draw();
    } catch (e) {
      this.say(`Scenes cannot be listed: ${e.message}`, true);
    }
  }

  draw() {
    this.list.replaceChildren(
      ...this.names.map((name) => {
        const item = el("span", "scene");
        const recall = el("button", "scene-recall", name);
        recall.type = "button";
        recall.title = `Recall “${name}”`;
        if (name === this.current) recall.setAttribute("aria-current", "true");
        recall.addEventListener("click", () => this.recall(name));
        const remove = el("button", "scene-delete", "×");
        remove.type = "button";
        remove.title = `Delete “${name}”`;
        remove.setAttribute("aria-label", `Delete ${name}`);
        remove.addEventListener("click", () => this.remove(name));
        item.append(recall, remove);
        return item;
      })
    );
    if (!this.names.length) this.list.append(el("span", "empty", "No scenes yet"));
    for (const b of this.broken || []) {
      const bad = el("span", "scene broken", b.name);
      bad.title = b.error;
      this.list.append(bad);
    }
  }

  async save(name) {
    if (!name) return;
    try {
      const r = await this.request("POST", "/save", { name });
      this.name.value = "";
      this.say(`Saved “${name}”: ${r.controls} controls`);
      await this.read();
    } catch (e) {
      this.say(e.message, true);
    }
  }

  async recall(name) {
    const fade = Math.max(0, Number(this.fade.value) || 0);
    this.say(fade ? `Recalling “${name}” over ${fade} s…` : `Recalling “${name}”…`);
    this.element.dataset.recalling = name;
    try {
      const withPlugIns = this.withPlugIns.checked;
      const r = await this.request("POST", "/recall", { name, fade, withPlugIns });
      if (r.cancelled) return this.say(`“${name}” gave way to another recall`);
      const unreached = r.unreached ? `, ${r.unreached} not reached` : "";
      const touched = r.stopped ? `, ${r.stopped} left where you put them` : "";
      const couldNot = r.couldNot || [];
      const chains = withPlugIns
        ? [
            r.loaded.length ? `${r.loaded.length} loaded` : "",
            r.unloaded.length ? `${r.unloaded.length} unloaded` : "",
            couldNot.length ? `${couldNot.length} not: ${couldNot.join("; ")}` : "",
          ].filter(Boolean)
        : [];
      this.say(
        `Recalled “${name}”: ${r.restored} restored${unreached}${touched}` +
          (chains.length ? `; plug-ins: ${chains.join(", ")}` : ""),
        r.unreached > 0 || couldNot.length > 0
      );
      this.current = name;
      this.draw();
    } catch (e) {
      this.say(e.message, true);
    } finally {
      delete this.element.dataset.recalling;
    }
  }

  async remove(name) {
    if (!window.confirm(`Delete the scene “${name}”?`)) return;
    try {
      await this.request("POST", "/delete", { name });
      this.say(`Deleted “${name}”`);
      await this.read();
    } catch (e) {
      this.say(e.message, true);
    }
  }

  say(text, bad = false) {
    this.message.textContent = text;
    this.message.classList.toggle("bad", bad);
  }

  async request(method, what, body) {
    const headers = this.client.token ? { Authorization: `Bearer ${this.client.token}` } : {};
    const init = { method, headers, cache: "no-store" };
    if (body) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(this.client.base + "/bridge/snapshots" + what, init);
    if (!response.ok) throw new Error((await response.text()).trim() || `${response.status} ${response.statusText}`);
    return response.json();
  }
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}
