#!/usr/bin/env python3
"""Measures the web surface in headless Chromium against the bridge and the host simulator, and prints one JSON
object per figure on standard output (ui_bench turns them into benchmark results):

- first render: from the page's navigation start to the end of its first drawing of the host, for the demo host
  and for a large one (TRACKS x PLUG-INS x PARAMETERS), beside the bridge's own mirror time in the same run (from
  its start to the moment its namespace holds every parameter) and the plain HTTP reads of the namespace (whole,
  and three levels deep as the page reads it);
- opening the large host's last plug-in panel: from the click to its first rows drawn (the panel's parameters are
  read then);
- host change -> control moved: a host-side parameter change written to the host's input, to the fader's DOM
  update in the page (both on this machine's wall clock), beside the same change's WebSocket frame reaching the
  page;
- the page's JavaScript heap with the large host, beside its heap with the demo host in the same run.

  surface_measure.py --host-bin B --module M --bridge-bin B --ui DIR [--changes N] [--large TxPxN | --no-large]
Exit status 77 when Chromium, its driver or Selenium is missing."""

import argparse
import json
import os
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "ui"))

try:
    import harness
    from selenium.webdriver.common.by import By
except ImportError as e:
    print(f"skipped: {e}", file=sys.stderr)
    sys.exit(77)


def emit(**figure):
    print(json.dumps(figure), flush=True)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def large_model(tracks, plugins, parameters):
    params = [{"name": f"P{i:03d}", "label": "%", "value": 0.5,
               "display": {"format": "%.0f", "min": 0.0, "max": 100.0}} for i in range(parameters)]
    return {
        "tempo": 120.0,
        "features": {"TkBank": 1, "TkPerf": 0, "TkLoadPlg": 1, "TkDefinePlgPos": 1, "TkUnloadPlg": 1, "PlgUnload": 0},
        "plugIns": [{"key": "qv.big", "id": "QvBg", "name": "Big", "title": "Big", "programs": ["A", "B"],
                     "parameters": params}],
        "tracks": [{"name": f"Track {t:02d}", "banks": ["One", "Two"], "chain": ["qv.big"] * plugins}
                   for t in range(tracks)],
    }


def start(opts, last_node, model=None):
    """Host and bridge, and the bridge's mirror time: from its start until its namespace has the host's last
    parameter (the bridge reads the host in order, so that node comes last)."""
    host = harness.Host(opts.host_bin, opts.module, model)
    t0 = time.monotonic()
    bridge = harness.Bridge(opts.bridge_bin, host.address, opts.ui)
    bridge.wait_for_node(last_node, timeout=600)
    return host, bridge, time.monotonic() - t0


def first_render(driver, url):
    driver.get(url + "/ui/")
    harness.wait_until(driver, lambda d: d.execute_script("return document.body.dataset.ready === 'true'"), 300)
    return driver.execute_script("return window.qvSurface.firstRender")


def http_read(url, query=""):
    t0 = time.monotonic()
    with urllib.request.urlopen(url + "/" + query, timeout=600) as r:
        size = len(r.read())
    return time.monotonic() - t0, size


def heap(driver):
    """The page's JavaScript heap in use, after a collection when the browser offers one."""
    return driver.execute_script(
        "if (window.gc) gc(); return performance.memory ? performance.memory.usedJSHeapSize : 0")


def open_panel(driver, path):
    """Milliseconds from opening a plug-in panel (its card scrolled to first) to its first rows drawn."""
    track = path[:path.rindex("/")]
    driver.execute_script("document.querySelector(`.track[data-path='${arguments[0]}']`).scrollIntoView()", track)
    harness.wait_until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, f'details[data-path="{path}"] summary'), 30)
    return driver.execute_async_script(
        """const [path, done] = arguments;
           const details = document.querySelector(`details[data-path='${path}']`);
           const t0 = performance.now();
           details.open = true;
           const poll = () => details.querySelector('.parameters .control') ? done(performance.now() - t0)
                                                                             : requestAnimationFrame(poll);
           poll();""", path)


def host_changes(driver, host, changes):
    path = "/Keys/Synth/Parameters/Resonance"
    details = driver.find_element(By.CSS_SELECTOR, 'details[data-path="/Keys/Synth"]')
    details.find_element(By.TAG_NAME, "summary").click()
    harness.wait_until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, f'.control[data-path="{path}"]'), 5)
    # Stamps on the wall clock: the frame as the page's link receives it, and the fader once it shows the value.
    driver.execute_script(
        """const path = arguments[0], s = window.qvSurface; window.qvMoved = []; window.qvFrames = [];
           const clock = () => performance.timeOrigin + performance.now();
           const onValue = s.client.onValue;
           s.client.onValue = (a, v) => { if (a === path) window.qvFrames.push([v[0], clock()]); onValue(a, v); };
           const input = document.querySelector(`.control[data-path="${path}"] input.fader`);
           s.store.bind(path, (e) => window.qvMoved.push([Number(input.value), clock()]));""", path)
    sent = []
    for i in range(changes):
        raw = 1000 + (i % 2) * 30000 + i  # every change a new value, far from the last
        value = raw / 65535.0
        t = time.time() * 1000.0
        host.command(f"param 0 0 1 {value:.9f}")
        sent.append((raw, t))
        time.sleep(0.06)  # beyond the merge window, so that each change is one echo
    time.sleep(0.5)
    moved = driver.execute_script("return window.qvMoved")
    frames = driver.execute_script("return window.qvFrames")
    to_control, to_frame = [], []
    for raw, t in sent:
        m = next((m for m in moved if abs(m[0] - raw) <= 1 and m[1] >= t), None)
        f = next((f for f in frames if abs(f[0] * 65535 - raw) <= 1 and f[1] >= t), None)
        if m and f:
            to_control.append(m[1] - t)
            to_frame.append(f[1] - t)
    return to_control, to_frame


def main():
    parser = argparse.ArgumentParser()
    for name in ("--host-bin", "--module", "--bridge-bin", "--ui"):
        parser.add_argument(name, required=True)
    parser.add_argument("--changes", type=int, default=200)
    parser.add_argument("--large", default="64x8x512")
    parser.add_argument("--no-large", action="store_true")
    parser.add_argument("--whole-read", action="store_true", help="also read the large host's whole namespace")
    opts = parser.parse_args()
    browser, why = harness.find_browser()
    if not browser:
        print(f"skipped: {why}", file=sys.stderr)
        return 77
    driver = harness.start_browser(*browser, extra=("--js-flags=--expose-gc",))  # heap after a collection
    try:
        # The demo host: 63 controls.
        host, bridge, mirror = start(opts, "/Drums/Compressor/Parameters/Knee")
        try:
            emit(name="mirror/demo", ms=mirror * 1000)
            fr = first_render(driver, bridge.url)
            emit(name="first_render/demo", ms=fr["rendered"], fetched_ms=fr["fetched"], heap_bytes=heap(driver))
            read, size = http_read(bridge.url)
            emit(name="namespace_read/demo", ms=read * 1000, bytes=size)
            to_control, to_frame = host_changes(driver, host, opts.changes)
            if len(to_control) < opts.changes * 0.9:
                raise RuntimeError(f"only {len(to_control)} of {opts.changes} changes were seen in the page")
            for p in (50, 99):
                emit(name=f"host_change_to_control/p{p}", ms=percentile(to_control, p),
                     frame_ms=percentile(to_frame, p), samples=len(to_control))
        finally:
            bridge.stop()
            host.stop()

        if not opts.no_large:
            t, p, n = (int(x) for x in opts.large.split("x"))
            with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
                json.dump(large_model(t, p, n), f)
                model = f.name
            try:
                last = f"/Track_{t - 1:02d}/Big{'.' + str(p) if p > 1 else ''}/Parameters/P{n - 1:03d}"
                host, bridge, mirror = start(opts, last, model)
                try:
                    emit(name="mirror/large", ms=mirror * 1000, parameters=t * p * n)
                    read, size = http_read(bridge.url, "?DEPTH=3")
                    emit(name="namespace_read/large_depth3", ms=read * 1000, bytes=size)
                    fr = first_render(driver, bridge.url)
                    nodes = driver.execute_script("return document.getElementsByTagName('*').length")
                    emit(name="first_render/large", ms=fr["rendered"], fetched_ms=fr["fetched"],
                         heap_bytes=heap(driver), dom_elements=nodes)
                    last_panel = f"/Track_{t - 1:02d}/Big{'.' + str(p) if p > 1 else ''}"
                    opened = open_panel(driver, last_panel)
                    emit(name="open_panel/large", ms=opened, parameters=n, heap_bytes=heap(driver),
                         dom_elements=driver.execute_script("return document.getElementsByTagName('*').length"))
                    if opts.whole_read:
                        read, size = http_read(bridge.url)
                        emit(name="namespace_read/large", ms=read * 1000, bytes=size)
                finally:
                    bridge.stop()
                    host.stop()
            finally:
                os.unlink(model)
    finally:
        driver.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
