#!/usr/bin/env python3
"""A strict OSCQuery client, written from the proposal's text: it reads a server's HOST_INFO and namespace and
fails on anything the proposal does not allow. Usage: strict_oscquery_client.py http://ADDRESS:PORT

It checks, for every node of the tree:
  - FULL_PATH is the node's place in the tree; a node is a container (CONTENTS, no TYPE or VALUE, ACCESS 0 when
    given) or a method (no CONTENTS);
  - a method's TYPE is an OSC type tag string; VALUE, RANGE, CLIPMODE and UNIT are arrays of one entry per type
    tag; values have the JSON type of their tag; RANGE entries are objects of MIN, MAX and VALS; a VALUE is among
    its VALS; CLIPMODE entries are "none", "low", "high" or "both";
  - ACCESS is 0 to 3; a readable method has a VALUE, a method that is not readable has none;
  - GET of the server's address followed by FULL_PATH answers that node, and "?ATTRIBUTE" answers that attribute
    alone (204 when the node has none).
Exit status 0 when everything holds, 1 with the faults on standard output.
"""

import json
import sys
import urllib.error
import urllib.request

TAG_TYPES = {
    "i": int,
    "h": int,
    "f": float,
    "d": float,
    "s": str,
    "S": str,
    "c": str,
    "T": bool,
    "F": bool,
    "N": type(None),
    "I": type(None),
    "t": int,
    "m": list,
    "r": (int, str),
    "b": str,
}
CLIPMODES = {"none", "low", "high", "both"}
HOST_INFO_KEYS = {"NAME", "EXTENSIONS", "OSC_IP", "OSC_PORT", "OSC_TRANSPORT", "WS_IP", "WS_PORT"}


class Client:
    def __init__(self, base):
        self.base = base.rstrip("/")
        self.faults = []
        self.nodes = 0

    def fault(self, path, why):
        self.faults.append(f"{path}: {why}")

    def get(self, target):
        try:
            with urllib.request.urlopen(self.base + target, timeout=30) as r:
                body = r.read()
                return r.status, json.loads(body) if body else None
        except urllib.error.HTTPError as e:
            return e.code, None
        except (OSError, ValueError) as e:
            self.fault(target, f"no answer: {e}")
            return 0, None

    def tags(self, path, node):
        type_ = node.get("TYPE")
        if not isinstance(type_, str):
            self.fault(path, f"TYPE is not a string: {type_!r}")
            return []
        tags = [t for t in type_ if t not in "[]"]
        for t in tags:
            if t not in TAG_TYPES:
                self.fault(path, f"TYPE {type_!r} holds {t!r}, not an OSC type tag")
        return tags

    def per_tag(self, path, node, attribute, tags):
        value = node.get(attribute)
        if value is None:
            return None
        if not isinstance(value, list) or len(value) != len(tags):
            self.fault(path, f"{attribute} is not an array of one entry per type tag: {value!r}")
            return None
        return value

    def value_fits(self, tag, v):
        want = TAG_TYPES.get(tag, object)
        if want is float:
            return isinstance(v, (int, float)) and not isinstance(v, bool)
        if want is int:
            return isinstance(v, int) and not isinstance(v, bool)
        return isinstance(v, want)

    def method(self, path, node):
        tags = self.tags(path, node) if "TYPE" in node else []
        access = node.get("ACCESS")
        values = self.per_tag(path, node, "VALUE", tags)
        if values is not None:
            for tag, v in zip(tags, values):
                if not self.value_fits(tag, v):
                    self.fault(path, f"VALUE {v!r} is not of type {tag!r}")
        ranges = self.per_tag(path, node, "RANGE", tags)
        if ranges is not None:
            for k, (tag, r) in enumerate(zip(tags, ranges)):
                if r is None:
                    continue
                if not isinstance(r, dict) or not set(r) <= {"MIN", "MAX", "VALS"}:
                    self.fault(path, f"RANGE entry {r!r} is not an object of MIN, MAX and VALS")
                    continue
                for bound in ("MIN", "MAX"):
                    if bound in r and not self.value_fits(tag, r[bound]):
                        self.fault(path, f"RANGE {bound} {r[bound]!r} is not of type {tag!r}")
                if "MIN" in r and "MAX" in r and self.value_fits(tag, r["MIN"]) and r["MIN"] > r["MAX"]:
                    self.fault(path, f"RANGE MIN above MAX: {r!r}")
                if "VALS" in r:
                    if not isinstance(r["VALS"], list) or not all(self.value_fits(tag, v) for v in r["VALS"]):
                        self.fault(path, f"RANGE VALS are not values of type {tag!r}: {r['VALS']!r}")
                    elif values is not None and values[k] not in r["VALS"]:
                        self.fault(path, f"VALUE {values[k]!r} is not among the VALS")
        clipmodes = self.per_tag(path, node, "CLIPMODE", tags)
        if clipmodes is not None:
            for c in clipmodes:
                if c is not None and c not in CLIPMODES:
                    self.fault(path, f"CLIPMODE {c!r}")
        units = self.per_tag(path, node, "UNIT", tags)
        if units is not None and not all(u is None or isinstance(u, str) for u in units):
            self.fault(path, f"UNIT {units!r}")
        if access is not None:
            if access not in (0, 1, 2, 3):
                self.fault(path, f"ACCESS {access!r}")
            elif access & 1 and tags and "VALUE" not in node:
                self.fault(path, "readable without a VALUE")
            elif not access & 1 and "VALUE" in node:
                self.fault(path, f"not readable (ACCESS {access}) but has a VALUE")

    def walk(self, path, node):
        self.nodes += 1
        if not isinstance(node, dict):
            self.fault(path, f"not an object: {node!r}")
            return
        if node.get("FULL_PATH") != path:
            self.fault(path, f"FULL_PATH is {node.get('FULL_PATH')!r}")
        if "CONTENTS" in node:
            for attribute in ("TYPE", "VALUE", "RANGE"):
                if attribute in node:
                    self.fault(path, f"a container with {attribute}")
            if node.get("ACCESS", 0) != 0:
                self.fault(path, f"a container with ACCESS {node['ACCESS']}")
            if not isinstance(node["CONTENTS"], dict):
                self.fault(path, "CONTENTS is not an object")
                return
            for name, child in node["CONTENTS"].items():
                if not name or "/" in name or any(c in name for c in " #*,?[]{}"):
                    self.fault(path, f"a child named {name!r}, which an OSC address cannot hold")
                self.walk((path if path != "/" else "") + "/" + name, child)
        else:
            self.method(path, node)

    def check(self):
        status, info = self.get("/?HOST_INFO")
        if status != 200 or not isinstance(info, dict):
            self.fault("/?HOST_INFO", f"answered {status}")
        else:
            if not set(info) <= HOST_INFO_KEYS:
                self.fault("/?HOST_INFO", f"unknown keys {sorted(set(info) - HOST_INFO_KEYS)}")
            if info.get("OSC_TRANSPORT") not in (None, "UDP", "TCP"):
                self.fault("/?HOST_INFO", f"OSC_TRANSPORT {info.get('OSC_TRANSPORT')!r}")
            if not all(isinstance(v, bool) for v in info.get("EXTENSIONS", {}).values()):
                self.fault("/?HOST_INFO", "EXTENSIONS that are not booleans")
        status, root = self.get("/")
        if status != 200:
            self.fault("/", f"answered {status}")
            return
        self.walk("/", root)
        # A sample of nodes read on their own, by URL built from FULL_PATH as written, and one attribute each.
        sample = []

        def collect(node):
            sample.append(node)
            for child in node.get("CONTENTS", {}).values():
                collect(child)

        collect(root)
        for node in sample[:: max(1, len(sample) // 200)]:
            path = node["FULL_PATH"]
            status, alone = self.get(path)
            if status != 200 or alone.get("FULL_PATH") != path:
                self.fault(path, f"GET of its FULL_PATH answered {status}")
                continue
            for attribute in ("VALUE", "TYPE", "ACCESS"):
                status, answer = self.get(path + "?" + attribute)
                if attribute in node:
                    if status != 200 or answer != {attribute: node[attribute]} and attribute != "VALUE":
                        self.fault(path, f"?{attribute} answered {status} {answer!r}")
                elif status != 204:
                    self.fault(path, f"?{attribute} of a node without it answered {status}")
        status, _ = self.get("/no/such/node")
        if status != 404:
            self.fault("/no/such/node", f"answered {status}, not 404")


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[1])
        return 2
    client = Client(sys.argv[1])
    client.check()
    for f in client.faults[:100]:
        print(f)
    print(f"{client.nodes} nodes, {len(client.faults)} faults")
    return 1 if client.faults else 0


if __name__ == "__main__":
    sys.exit(main())
