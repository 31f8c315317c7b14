// The values the page knows, by control address, as the host last reported them, and the widgets bound to them.
// Every value shown comes from here: the namespace read at start, then the bridge's value frames.

export class ValueStore {
  constructor() {
    this.values = new Map(); // path -> { value, text, bpm }
    this.bindings = new Map(); // path -> Set of callbacks
  }

  get(path) {
    return this.values.get(path) || {};
  }

  // Seeds from a namespace read made at `stamp`; a value streamed in since is newer and stays. The widgets bound
  // to it follow (a control read again after it was not listened to for a while).
  seed(control, stamp) {
    if (!control) return;
    const known = this.values.get(control.path);
    if (known && known.stamp > stamp) return;
    const entry = { value: control.value, text: control.text, bpm: control.bpm, raw: control.raw, stamp };
    this.values.set(control.path, entry);
    const same =
      known && known.value === entry.value && known.text === entry.text && known.bpm === entry.bpm && known.raw === entry.raw;
    const callbacks = this.bindings.get(control.path);
    if (callbacks && !same) for (const cb of callbacks) cb(entry, "value");
  }

  // A value frame: the control's own address, or one of its value sub-addresses.
  apply(address, args, stamp) {
    if (!args.length) return;
    let path = address;
    let field = "value";
    const cut = address.lastIndexOf("/");
    const tail = address.slice(cut + 1);
    if (tail === "text" || tail === "bpm" || tail === "raw") {
      path = address.slice(0, cut);
      field = tail;
    }
    const entry = this.values.get(path) || {};
    entry[field] = args[0];
    entry.stamp = stamp;
    this.values.set(path, entry);
    const callbacks = this.bindings.get(path);
    if (callbacks) for (const cb of callbacks) cb(entry, field);
  }

  bind(path, callback) {
    let set = this.bindings.get(path);
    if (!set) this.bindings.set(path, (set = new Set()));
    set.add(callback);
    return () => {
      set.delete(callback);
      if (!set.size) this.bindings.delete(path);
    };
  }
}
