#!/usr/bin/env python3
"""Fails when a source file includes across a forbidden edge of the layer map (docs/conventions.md).

Each quoted include is resolved as the compiler would find it (the file's own folder first, then the
include roots below); the layer of the file found must be one that the including file's layer may use.
Angle includes (system and third-party headers, <quorvantis/userexit.h>) are not checked; tests,
benchmarks and fuzzers may look inside anything and are not checked either.

Usage: tools/check-layers.py [ROOT]   (ROOT: the source tree, by default the one this script is in)
"""

import os
import re
import sys

# Where a quoted include is looked for after the including file's own folder, in this order.
INCLUDE_ROOTS = ["module", "include", "chailib/include", "chailib/wire/include", "chailib/src", "hostsim", "client",
                 "ctl", "bridge", "bridge/snapshots", "bridge/snapshots/store"]

# Layers by path prefix; the longest prefix wins.
LAYERS = {
    "include": "abi",
    "module/platform": "platform",
    "module/base": "base",
    "module/midi": "midi",
    "module/support": "support",
    "module/chai": "engine",
    "module/inputs": "inputs",
    "module/devices": "devices",
    "module/model": "model",
    "module/host": "host",
    "chailib/include": "chai-api",
    "chailib/wire": "chai-wire",
    "chailib/src/osc": "chai-osc",
    "chailib/src": "chai-internal",
    "hostsim": "hostsim",
    "client": "client",
    "ctl": "ctl",
    "bridge": "bridge",
    "bridge/snapshots/store": "snapshot-files",
}

# What each layer may include besides itself.
ALLOWED = {
    "abi": [],
    "platform": ["abi"],
    "base": ["platform", "abi"],
    "midi": ["base", "platform", "abi"],
    "support": ["base", "platform", "abi"],
    "engine": ["base", "platform", "abi", "chai-api"],
    "inputs": ["engine", "base", "platform", "abi", "chai-api"],
    "devices": ["inputs", "engine", "base", "platform", "abi", "chai-api"],
    "model": ["devices", "inputs", "engine", "midi", "support", "base", "platform", "abi", "chai-api"],
    "host": ["model", "devices", "inputs", "engine", "midi", "support", "base", "platform", "abi",
             "chai-api"],
    "chai-api": [],
    "chai-wire": [],
    "chai-internal": ["chai-osc", "chai-wire", "chai-api"],
    "chai-osc": ["chai-internal", "chai-wire", "chai-api"],
    "hostsim": ["abi", "chai-api"],
    "client": ["chai-wire"],
    "ctl": ["chai-api", "chai-wire", "client", "snapshot-files"],
    "bridge": ["chai-api", "chai-wire", "client", "snapshot-files", "midi", "platform"],
    "snapshot-files": [],
}

CHECKED = ("module/", "chailib/", "hostsim/", "client/", "ctl/", "bridge/", "include/")
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    best = None
    for prefix, layer in LAYERS.items():
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, layer)
    return best[1] if best else None


def resolve(root, including, name):
    candidates = [os.path.join(os.path.dirname(including), name)]
    candidates += [os.path.join(r, name) for r in INCLUDE_ROOTS]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = []
    for folder, _, files in os.walk(root):
        for file in files:
            path = os.path.relpath(os.path.join(folder, file), root).replace(os.sep, "/")
            if not path.startswith(CHECKED) or not SOURCE.search(file):
                continue
            source_layer = layer_of(path)
            if source_layer is None:
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = resolve(root, path, match.group(1))
                    if target is None:
                        continue
                    target_layer = layer_of(target)
                    if target_layer is None or target_layer == source_layer:
                        continue
                    if target_layer in ALLOWED[source_layer]:
                        continue
                    faults.append(f"{path}:{number}: {source_layer} may not include {target_layer} ({target})")
    for fault in sorted(faults):
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) across a forbidden edge", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
