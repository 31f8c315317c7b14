// MIDI learn on the surface, when the bridge serves MIDI controllers: in learn mode a click on a control asks
// the bridge to learn it (the next knob turned on a controller maps it) instead of changing it; the control
// being learnt and every mapped control are marked. The marks are style rules by path, so that rows and cards
// drawn later carry them too.

const LEARN = "/bridge/midi/learn";
const MAPPINGS = "/bridge/midi/mappings";

export class MidiLearn {
  // client: BridgeClient; button: the header's toggle; root: where the controls are (clicks are caught there).
  constructor(client, button, root) {
    this.client = client;
    this.button = button;
    this.on = false;
    this.learning = "";
    this.mapped = new Set();
    this.served = false;
    this.marks = document.createElement("style");
    this.marks.id = "midi-marks";
    document.head.append(this.marks);
    button.addEventListener("click", () => this.setMode(!this.on));
    // Capturing, so that the control itself never sees the click or the drag that would change it.
    for (const type of ["pointerdown", "click", "keydown"]) {
      root.addEventListener(type, (e) => this.intercept(e), { capture: true });
    }
  }

  // After every read of the namespace: the bridge's /bridge/midi node, if any.
  attach(midiNode) {
    const served = Boolean(midiNode);
    if (served !== this.served) {
      this.served = served;
      this.button.hidden = !served;
      if (served) {
        this.client.listen(LEARN);
        this.client.listen(MAPPINGS);
      } else {
        this.setMode(false);
      }
    }
    if (!served) return;
    const contents = midiNode.CONTENTS || {};
    if (contents.learn && contents.learn.VALUE) this.onValue(LEARN, contents.learn.VALUE);
    if (contents.mappings && contents.mappings.VALUE) this.onValue(MAPPINGS, contents.mappings.VALUE);
  }

  // A streamed value; true when it was one of the MIDI nodes'.
  onValue(address, args) {
    if (address === LEARN) {
      this.learning = typeof args[0] === "string" ? args[0] : "";
      this.restyle();
      return true;
    }
    if (address === MAPPINGS) {
      try {
        this.mapped = new Set(JSON.parse(args[0]).mappings.map((m) => m.path));
      } catch (e) {
        this.mapped = new Set();
      }
      this.restyle();
      return true;
    }
    return false;
  }

  setMode(on) {
    this.on = on && this.served;
    this.button.setAttribute("aria-pressed", this.on ? "true" : "false");
    document.body.classList.toggle("midi-learn", this.on);
  }

  intercept(e) {
    if (!this.on) return;
    const target = e.target.closest(".control[data-path]");
    if (!target || target.dataset.role === "load") return;
    if (e.type === "keydown" && e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    e.stopPropagation();
    if (e.type === "pointerdown") return; // the click that follows asks
    this.client.send(LEARN, [target.dataset.path]);
  }

  restyle() {
    const rule = (path, declarations) => `.control[data-path="${CSS.escape(path)}"] { ${declarations} }`;
    const rules = [...this.mapped].map((p) => rule(p, "box-shadow: inset 4px 0 0 var(--midi);"));
    if (this.learning) rules.push(rule(this.learning, "outline: 3px dashed var(--midi); outline-offset: 2px;"));
    this.marks.textContent = rules.join("\n");
    // What tests read: the paths marked now.
    document.body.dataset.midiLearning = this.learning;
    document.body.dataset.midiMapped = [...this.mapped].sort().join("\n");
  }
}
