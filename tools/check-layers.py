#!/usr/bin/env python3
"""Fails when a source file includes across a forbidden edge of the layer map (docs/conventions.md).

Each quoted include is resolved as the compiler would find it (the file's own folder first, then the
include roots below); the layer of the file found must be one that the including file's layer may use.
Angle includes (system and third-party headers, <quorvantis/userexit.h>) are not checked; tests,
benchmarks and fuzzers may look inside anything and are not checked either.

With --build BUILD_DIR it also checks what the build lets each source see: every include directory of a
checked source's compile command (BUILD_DIR/compile_commands.json, or BUILD_DIR itself when it names a
file) may show only layers that the source's layer may reach, itself and what it may include, and what
those may include in turn. A module source built with module/ whole, or in another layer's target, is a
fault even before it includes anything wrong.

Usage: tools/check-layers.py [ROOT] [--build BUILD_DIR]   (ROOT: the source tree, by default the one this
script is in)
"""

import json
import os
import re
import shlex
import sys

# Where a quoted include is looked for after the including file's own folder, in this order.
# The source root comes last, for includes spelled from it ("client/...").
INCLUDE_ROOTS = ["module", "include", "chailib/include", "chailib/wire/include", "chailib/src", "hostsim", "client",
                 "ctl", "bridge", "bridge/snapshots", "bridge/snapshots/store", "."]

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
    "client": ["chai-api", "chai-wire", "base"],
    "ctl": ["client", "chai-api", "chai-wire", "snapshot-files"],
    "bridge": ["client", "chai-api", "chai-wire", "snapshot-files", "midi", "platform"],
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


def reachable(layer):
    """The layers a layer may see: itself and what it may include, followed through."""
    seen = {layer}
    todo = [layer]
    while todo:
        for below in ALLOWED[todo.pop()]:
            if below not in seen:
                seen.add(below)
                todo.append(below)
    return seen


def include_dirs(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    dirs = []
    for i, arg in enumerate(args):
        for flag in ("-I", "-isystem", "-iquote", "-idirafter"):
            if arg == flag and i + 1 < len(args):
                dirs.append(args[i + 1])
            elif arg.startswith(flag) and len(arg) > len(flag) and flag == "-I":
                dirs.append(arg[2:])
    return [os.path.normpath(os.path.join(entry["directory"], d)) for d in dirs]


def where_built(build, entry):
    """The folder a command runs in (a relative one is taken from the build folder)."""
    return os.path.join(build, entry["directory"])


def shown_layers(root, directory):
    """The layers whose headers an include directory shows: its own, and those of the folders in it (a
    layer's view in the build tree holds one link to the layer's folder)."""
    shown = set()
    real = os.path.realpath(directory)
    if not os.path.isdir(real):
        return shown
    places = [real]
    for name in os.listdir(real):
        child = os.path.realpath(os.path.join(real, name))
        if os.path.isdir(child):
            places.append(child)
    for place in places:
        relative = os.path.relpath(place, os.path.realpath(root)).replace(os.sep, "/")
        if not relative.startswith(".."):
            layer = layer_of(relative)
            if layer is not None:
                shown.add(layer)
    return shown


def build_faults(root, build):
    # A build folder, or a compile commands file of another name (a relative command folder is then taken
    # from the file's own folder).
    listing = build if os.path.isfile(build) else os.path.join(build, "compile_commands.json")
    build = os.path.dirname(listing)
    with open(listing, encoding="utf-8") as file:
        commands = json.load(file)
    faults = set()
    real_root = os.path.realpath(root)
    for entry in commands:
        entry = dict(entry, directory=where_built(build, entry))
        source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        path = os.path.relpath(source, real_root).replace(os.sep, "/")
        if path.startswith("..") or not path.startswith(CHECKED):
            continue
        source_layer = layer_of(path)
        if source_layer is None:
            continue
        may = reachable(source_layer)
        for directory in include_dirs(entry):
            for layer in sorted(shown_layers(root, directory) - may):
                faults.add(f"{path}: built seeing {layer} through {directory}, which {source_layer} may not include")
    return sorted(faults)


def main():
    args = sys.argv[1:]
    build = None
    if "--build" in args:
        at = args.index("--build")
        build = args[at + 1] if at + 1 < len(args) else None
        if build is None:
            print("--build needs the build folder", file=sys.stderr)
            return 2
        del args[at : at + 2]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    faults = build_faults(root, build) if build is not None else []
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
        print(f"{len(faults)} include(s) across a forbidden edge, or sources built to see one", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
