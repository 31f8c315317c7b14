#!/usr/bin/env python3
"""The tablet on a slow and jittery link to the stage (two VDE switches joined by a wirefilter; as root, skipped
elsewhere): the page drives and follows the host through the delay and catches up after a stall, the bridge's
WebSocket ping keeps a quiet slow link and finds a half-open one within its bound, and what a set costs over the
delayed link is measured against the same link without delay.

  slow_link_test.py --host-bin B --module M --bridge-bin B --ui DIR --out DIR [unittest arguments]"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ui"))
import diagnose  # noqa: E402
import netns  # noqa: E402

netns.enter_or_skip()
netns.filtered_link_or_skip()
try:
    import harness  # noqa: E402
except ImportError as e:
    print(f"skipped: {e} (tools/bootstrap.sh installs python3-selenium)")
    sys.exit(77)

OPTS = None
TOKEN = "stage-token-7Qm2vX9pLr4Kd8Wz"
# Each way: 150 ms ± 100 ms, uniform (a busy Wi-Fi); a round trip takes 100 to 500 ms on top of the machine's own.
DELAY_MS, JITTER_MS = 150, 100
# The bridge closes a WebSocket that answered nothing for 20 s, looked at once a second.
WS_IDLE_S, WS_CHECK_S = 20, 1
# The page probes a link quiet for 10 s, looked at once a second, and drops it when the probe gets no answer in 5 s.
PAGE_QUIET_S, PAGE_PROBE_S = 10, 5
NODE_PATH = "/usr/share/nodejs"

# node's ws (a client the project did not write) on the tablet. `sets`: LISTEN to the tempo, then set it COUNT
# times, each once the host's echo of the one before came back, and print each set's time to its echo (ms) as
# JSON. `hold`: connect, say nothing, report pings and the end of the connection.
WS_CLIENT = r"""
const WebSocket = require('ws');
const [url, token, mode, count] = process.argv.slice(1);
const ws = new WebSocket(url, { headers: { Authorization: 'Bearer ' + token } });
const pad = (b) => Buffer.concat([b, Buffer.alloc(4 - (b.length % 4))]);
function message(address, value) {
  const f = Buffer.alloc(4);
  f.writeFloatBE(value);
  return Buffer.concat([pad(Buffer.from(address)), pad(Buffer.from(',f')), f]);
}
function parse(data) {
  const address = data.subarray(0, data.indexOf(0)).toString();
  let at = address.length + 4 - (address.length % 4);
  const tags = data.subarray(at, data.indexOf(0, at)).toString();
  at += tags.length + 4 - (tags.length % 4);
  return { address, value: tags === ',f' ? data.readFloatBE(at) : NaN };
}
ws.on('error', (e) => { console.error('error ' + e.message); process.exit(1); });
if (mode === 'hold') {
  ws.on('open', () => console.log('open ' + ws._socket.localPort));
  ws.on('ping', () => console.log('ping'));
  ws.on('close', () => console.log('closed'));
} else {
  const times = [];
  let want = 0, sent = 0, timer = null;
  const next = () => {
    if (times.length === Number(count)) { console.log('times ' + JSON.stringify(times)); ws.close(); return; }
    want = 60 + times.length;  // each one another tempo than the one before
    timer = setTimeout(() => { console.error('no echo of ' + want); process.exit(1); }, 20000);
    sent = performance.now();
    ws.send(message('/Engine/BPM/bpm', want));
  };
  ws.on('open', () => { ws.send(JSON.stringify({ COMMAND: 'LISTEN', DATA: '/Engine/BPM/bpm' })); next(); });
  ws.on('message', (data, binary) => {
    if (!binary) return;
    const m = parse(data);
    if (m.address === '/Engine/BPM/bpm' && Math.abs(m.value - want) < 0.05) {
      times.push(performance.now() - sent);
      clearTimeout(timer);
      next();
    }
  });
}
"""


class SlowLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = netns.StageNetwork(filtered=True)
        cls.driver = None

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        cls.net.close()

    def setUp(self):
        self.net.shape()
        stage = self.net.in_stage([])
        self.host = harness.Host(OPTS.host_bin, OPTS.module, prefix=stage)
        self.addCleanup(self.host.stop)
        self.bridge = harness.Bridge(OPTS.bridge_bin, self.host.address, OPTS.ui, http="0.0.0.0:0", osc="0.0.0.0:0",
                                     extra=("--no-dns-sd",), token=TOKEN, prefix=stage)
        self.addCleanup(self.bridge.stop)
        self.port = int(self.bridge.url.rsplit(":", 1)[1])
        self.bridge.wait_for_node("/Keys/Synth/Parameters/Cutoff")

    def ws_client(self, mode, count=0):
        if not (shutil.which("node") and os.path.isdir(os.path.join(NODE_PATH, "ws"))):
            self.skipTest("no node or its ws (tools/bootstrap.sh installs node-ws)")
        client = harness.Process(["node", "-e", WS_CLIENT, f"ws://{netns.STAGE_IP}:{self.port}/", TOKEN, mode,
                                  str(count)], "node-ws", env=dict(os.environ, NODE_PATH=NODE_PATH))
        self.addCleanup(client.stop)
        return client

    def set_times(self, count):
        """Each set's time (ms) from the tablet until the host's echo reached the tablet."""
        client = self.ws_client("sets", count)
        return json.loads(client.wait_for(r"^times (.*)$", timeout=count * 20 + 30).group(1))

    def established_from_tablet(self, tablet_port=None):
        """The bridge's established connections from the tablet (from one port of it, when given)."""
        out = subprocess.run(self.net.in_stage(["ss", "-Htn", "state", "established", f"( sport = :{self.port} )"]),
                             capture_output=True, text=True, timeout=30).stdout
        peers = [line.split()[-1] for line in out.splitlines() if line.strip()]
        return [p for p in peers if p == f"{netns.TABLET_IP}:{tablet_port}"
                or (tablet_port is None and p.startswith(f"{netns.TABLET_IP}:"))]

    def test_a_set_costs_more_over_the_delayed_link_than_without_delay(self):
        count = 30
        plain = self.set_times(count)
        self.net.shape(DELAY_MS, JITTER_MS)
        delayed = self.set_times(count)
        self.assertEqual((count, count), (len(plain), len(delayed)))
        # Every echo crossed the link twice, each way at least DELAY_MS - JITTER_MS: the link did delay.
        self.assertGreaterEqual(min(delayed), 2 * (DELAY_MS - JITTER_MS))

        def p90(times):
            return sorted(times)[int(0.9 * (len(times) - 1))]
        print(f"\nset to echo over the link, {count} sets each, same run: without delay median "
              f"{statistics.median(plain):.1f} ms, p90 {p90(plain):.1f} ms; with {DELAY_MS}±{JITTER_MS} ms each way "
              f"median {statistics.median(delayed):.1f} ms, p90 {p90(delayed):.1f} ms; median ratio "
              f"{statistics.median(delayed) / statistics.median(plain):.1f}", flush=True)

    def test_the_ping_keeps_a_quiet_slow_link_and_finds_a_half_open_one_in_time(self):
        self.net.shape(DELAY_MS, JITTER_MS)
        client = self.ws_client("hold")
        tablet_port = int(client.wait_for(r"^open (\d+)$", timeout=30).group(1))
        self.assertEqual(1, len(self.established_from_tablet(tablet_port)))
        # Quiet past the idle time: the bridge's pings cross the slow link and their pongs come back in time.
        client.wait_for(r"^ping$", timeout=WS_IDLE_S)
        time.sleep(WS_IDLE_S + 2 * WS_CHECK_S)
        self.assertEqual(1, len(self.established_from_tablet(tablet_port)), "a quiet slow link was taken as gone")
        self.assertNotIn("closed", client.log)
        # The tablet falls off the network: nothing more crosses, and the client's side never learns of it.
        self.net.shape(DELAY_MS, JITTER_MS, loss=100)
        dropped = time.monotonic()
        while self.established_from_tablet(tablet_port) and time.monotonic() - dropped < 90:
            time.sleep(0.2)
        found = time.monotonic() - dropped
        print(f"\nhalf-open WebSocket closed by the bridge {found:.1f} s after the link went dead", flush=True)
        # What was heard last is at most a packet's delay after the drop; then the idle time and one look.
        bound = WS_IDLE_S + WS_CHECK_S + (DELAY_MS + JITTER_MS) / 1000 + 3
        self.assertLess(found, bound, "the half-open connection was kept past the ping's bound")

    def wait(self, predicate, message, timeout=60.0):
        try:
            return harness.wait_until(self.driver, predicate, timeout, message)
        except Exception as e:
            raise AssertionError(str(e) + diagnose.catch_up_report(self.driver, self.net, self.port, TOKEN)) from e

    def link_state(self):
        return self.driver.execute_script("return document.body.dataset.link")

    def shown_tempo(self):
        return self.driver.execute_script("return document.querySelector('.tempo .display').textContent")

    def test_the_page_follows_the_host_over_the_slow_link_and_catches_up_after_stalls(self):
        if not OPTS.browser:
            self.skipTest(OPTS.why)
        if SlowLink.driver is None:
            SlowLink.driver = harness.start_browser(*OPTS.browser, width=1024, height=768)
        d = self.driver
        self.addCleanup(lambda: d.get("about:blank"))
        self.addCleanup(lambda: d.save_screenshot(os.path.join(OPTS.out, "slow-link.png")))
        os.makedirs(OPTS.out, exist_ok=True)
        self.net.shape(DELAY_MS, JITTER_MS)
        d.get(f"http://{netns.STAGE_IP}:{self.port}/ui/?token=" + urllib.parse.quote(TOKEN))
        self.wait(lambda d: d.execute_script("return document.body && document.body.dataset.ready === 'true'"),
                  "the page never drew over the slow link")
        self.wait(lambda d: self.link_state() == "connected", "never connected over the slow link")
        # The page drives the host...
        entry = d.find_element("css selector", ".bpm-entry")
        entry.click()
        entry.send_keys("131\n")
        deadline = time.monotonic() + 60
        while abs(self.host.tempo() - 131) > 0.05 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertAlmostEqual(131, self.host.tempo(), delta=0.05)
        # ...and follows it, a burst of changes ending on the last.
        for bpm in ("80.5", "81.5", "82.5", "83.5", "84.5"):
            self.host.command(f"tempo {bpm}")
        self.wait(lambda d: self.shown_tempo() == "84.5", "the host's last tempo never reached the page")
        # Quiet past the page's own probe of a quiet link: a slow answer is still an answer.
        quiet_until = time.monotonic() + 16
        while time.monotonic() < quiet_until:
            self.assertEqual("connected", self.link_state(), "a quiet slow link was taken as dead")
            time.sleep(0.5)
        self.assertEqual("84.5", self.shown_tempo(), f"the host's tempo: {self.host.tempo()}"
                         + diagnose.catch_up_report(self.driver, self.net, self.port, TOKEN))
        # A short stall (a few seconds out of reach): the host changes meanwhile, the page shows it once the link
        # is back.
        self.net.shape(DELAY_MS, JITTER_MS, loss=100)
        self.host.command("tempo 99.5")
        time.sleep(4)
        self.net.shape(DELAY_MS, JITTER_MS)
        self.wait(lambda d: self.shown_tempo() == "99.5", "the page never caught up after a short stall")
        # A long one: the page sees its link is dead, and once it is back reconnects and reads what changed.
        self.net.shape(DELAY_MS, JITTER_MS, loss=100)
        dropped = time.monotonic()
        self.host.command("tempo 77.5")
        self.wait(lambda d: self.link_state() != "connected", "the page never saw its link was dead")
        found = time.monotonic() - dropped
        print(f"\nthe page saw its link was dead {found:.1f} s after it went dead", flush=True)
        # Quiet for its probe's wait, a look a second, then the probe's own time; the last frame heard was at most
        # a packet's delay after the drop.
        self.assertLess(found, PAGE_QUIET_S + 1 + PAGE_PROBE_S + (DELAY_MS + JITTER_MS) / 1000 + 3)
        self.net.shape(DELAY_MS, JITTER_MS)
        self.wait(lambda d: self.shown_tempo() == "77.5", "the page never caught up after a long stall", 90)
        self.wait(lambda d: self.link_state() == "connected", "never reconnected over the slow link")
        self.host.command("tempo 88.5")
        self.wait(lambda d: self.shown_tempo() == "88.5", "a change after the stall never showed")


def main():
    global OPTS
    OPTS, rest = harness.options()
    return harness.run_tests(rest)


if __name__ == "__main__":
    sys.exit(main())
