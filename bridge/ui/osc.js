// OSC 1.0 packets as the bridge's WebSocket carries them in binary frames: messages and bundles in, messages out.
// Unknown type tags end the decoding of that message (the rest of the packet is still read).

const textEncoder = new TextEncoder();
const textDecoder = new TextDecoder("utf-8");

function pad4(n) {
  return (n + 3) & ~3;
}

function readString(view, bytes, offset) {
  let end = offset;
  while (end < bytes.length && bytes[end] !== 0) end++;
  if (end >= bytes.length) throw new Error("OSC string without its terminator");
  const text = textDecoder.decode(bytes.subarray(offset, end));
  return [text, pad4(end + 1)];
}

function decodeMessage(view, bytes) {
  let [address, offset] = readString(view, bytes, 0);
  if (offset >= bytes.length) return { address, args: [] };
  let tags;
  [tags, offset] = readString(view, bytes, offset);
  if (!tags.startsWith(",")) throw new Error("OSC message without a type tag string");
  const args = [];
  for (const tag of tags.slice(1)) {
    switch (tag) {
      case "i":
        args.push(view.getInt32(offset));
        offset += 4;
        break;
      case "f":
        args.push(view.getFloat32(offset));
        offset += 4;
        break;
      case "d":
        args.push(view.getFloat64(offset));
        offset += 8;
        break;
      case "h":
        args.push(Number(view.getBigInt64(offset)));
        offset += 8;
        break;
      case "s":
      case "S": {
        let s;
        [s, offset] = readString(view, bytes, offset);
        args.push(s);
        break;
      }
      case "b": {
        const n = view.getInt32(offset);
        args.push(bytes.slice(offset + 4, offset + 4 + n));
        offset = pad4(offset + 4 + n);
        break;
      }
      case "T":
        args.push(true);
        break;
      case "F":
        args.push(false);
        break;
      case "N":
        args.push(null);
        break;
      case "I":
        args.push(Infinity);
        break;
      default:
        return { address, args, unknownTag: tag };
    }
  }
  return { address, args };
}

// Every message of a packet, bundles flattened in order.
export function decodePacket(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length >= 8 && textDecoder.decode(bytes.subarray(0, 8)) === "#bundle\0") {
    const out = [];
    let offset = 16;
    while (offset + 4 <= bytes.length) {
      const n = view.getInt32(offset);
      offset += 4;
      if (n < 0 || offset + n > bytes.length) throw new Error("OSC bundle element out of bounds");
      out.push(...decodePacket(bytes.subarray(offset, offset + n)));
      offset += n;
    }
    return out;
  }
  return [decodeMessage(view, bytes)];
}

function stringBytes(s) {
  const raw = textEncoder.encode(s);
  const out = new Uint8Array(pad4(raw.length + 1));
  out.set(raw);
  return out;
}

// args: numbers go as float32 unless given as {type: "i"|"f"|"s", value}; strings as s.
export function encodeMessage(address, args) {
  let tags = ",";
  const parts = [stringBytes(address), null];
  for (const a of args) {
    const typed = typeof a === "object" && a !== null ? a : { type: typeof a === "string" ? "s" : "f", value: a };
    tags += typed.type;
    if (typed.type === "s") {
      parts.push(stringBytes(typed.value));
    } else {
      const b = new Uint8Array(4);
      const v = new DataView(b.buffer);
      if (typed.type === "i") v.setInt32(0, typed.value);
      else v.setFloat32(0, typed.value);
      parts.push(b);
    }
  }
  parts[1] = stringBytes(tags);
  const size = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(size);
  let offset = 0;
  for (const p of parts) {
    out.set(p, offset);
    offset += p.length;
  }
  return out;
}
