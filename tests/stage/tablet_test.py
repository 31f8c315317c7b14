#!/usr/bin/env python3
"""The bridge and a tablet on two hosts of a stage network of the test's own (network namespaces joined by a veth
pair; as root, skipped elsewhere): headless Chromium on the tablet opens the page by the bridge's address and by
a name, drives the host and follows it; an OSC client (liblo's oscsend) and an OSCQuery client (curl, node's ws)
there too; a wrong or missing token refused at every door, and --allow letting in one address's plain OSC.

  tablet_test.py --host-bin B --module M --bridge-bin B --ui DIR --out DIR [unittest arguments]"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ui"))
import diagnose  # noqa: E402
import netns  # noqa: E402

netns.enter_or_skip()
try:
    import harness  # noqa: E402
    from selenium.webdriver.common.by import By  # noqa: E402
except ImportError as e:
    print(f"skipped: {e} (tools/bootstrap.sh installs python3-selenium)")
    sys.exit(77)

OPTS = None
TOKEN = "stage-token-7Qm2vX9pLr4Kd8Wz"
NAME = "stage.test"  # the bridge's machine by name, as the stage's DNS would give it
ALLOWED_IP = "10.231.7.3"  # a second address of the tablet, let in by --allow


def osc_message(address, *args):
    """One OSC message of strings and floats (enough for a hello and a set)."""
    def pad(b):
        return b + b"\0" * (4 - len(b) % 4)
    tags = "," + "".join("s" if isinstance(a, str) else "f" for a in args)
    out = pad(address.encode()) + pad(tags.encode())
    for a in args:
        out += pad(a.encode()) if isinstance(a, str) else struct.pack(">f", a)
    return out


class Tablet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = netns.StageNetwork()
        subprocess.run(["ip", "addr", "add", f"{ALLOWED_IP}/24", "dev", cls.net.tablet_if], check=True)
        cls.driver = harness.start_browser(*OPTS.browser, width=1024, height=768,
                                           extra=(f"--host-resolver-rules=MAP {NAME} {netns.STAGE_IP}",))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.net.close()

    def setUp(self):
        stage = self.net.in_stage([])
        self.host = harness.Host(OPTS.host_bin, OPTS.module, prefix=stage)
        self.addCleanup(self.host.stop)
        self.bridge = harness.Bridge(OPTS.bridge_bin, self.host.address, OPTS.ui, http="0.0.0.0:0", osc="0.0.0.0:0",
                                     extra=("--no-dns-sd", "--allow", f"{ALLOWED_IP}/32"), token=TOKEN, prefix=stage)
        self.addCleanup(self.bridge.stop)
        self.assertTrue(self.bridge.url.startswith(f"http://{netns.STAGE_IP}:"), self.bridge.url)
        self.port = int(self.bridge.url.rsplit(":", 1)[1])
        self.osc = int(self.bridge.wait_for(r"^osc: listening on \S+:(\d+)").group(1))
        self.bridge.wait_for_node("/Keys/Synth/Parameters/Cutoff")
        self.driver.execute_cdp_cmd("Network.clearBrowserCookies", {})

    def tearDown(self):
        os.makedirs(OPTS.out, exist_ok=True)
        self.driver.save_screenshot(os.path.join(OPTS.out, f"tablet-{self.id().split('.')[-1]}.png"))
        self.driver.get("about:blank")

    def wait(self, predicate, message="", timeout=20.0):
        return harness.wait_until(self.driver, predicate, timeout, message)

    def wait_surface(self):
        self.wait(lambda d: d.execute_script("return document.body && document.body.dataset.ready === 'true'"),
                  "the page never drew")
        self.wait(lambda d: d.execute_script("return document.body.dataset.link") == "connected", "never connected")

    def http(self, path, headers=None):
        """(status, body) of a GET from the tablet."""
        request = urllib.request.Request(f"http://{netns.STAGE_IP}:{self.port}{path}", headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def test_the_page_on_the_tablet_by_address_and_by_name(self):
        d = self.driver
        d.get(f"http://{netns.STAGE_IP}:{self.port}/ui/")
        self.wait(lambda d: d.current_url.endswith("/ui/login.html"), "no login page without the token")
        d.find_element(By.ID, "token").send_keys(TOKEN)
        d.find_element(By.ID, "enter").click()
        self.wait_surface()
        # The page drives the host...
        entry = d.find_element(By.CSS_SELECTOR, ".bpm-entry")
        entry.click()
        entry.send_keys("131\n")
        self.wait(lambda d: abs(self.host.tempo() - 131) < 0.05, "the tablet's tempo never reached the host")
        # ...and follows it.
        self.host.command("tempo 92.5")
        self.wait(lambda d: d.execute_script("return document.querySelector('.tempo .display').textContent") == "92.5",
                  "the host's tempo never reached the tablet")
        # By a name, the token in the address once.
        d.get(f"http://{NAME}:{self.port}/ui/?token=" + urllib.parse.quote(TOKEN))
        self.wait_surface()
        self.assertEqual(f"http://{NAME}:{self.port}/ui/", d.current_url)
        # The connect panel offers the stage's address, never a wildcard.
        d.find_element(By.ID, "connect-button").click()
        urls = self.wait(lambda d: [a.text for a in d.find_elements(By.CSS_SELECTOR, "#connect .urls a")], "no urls")
        self.assertIn(f"http://{netns.STAGE_IP}:{self.port}/ui/", urls)
        self.assertFalse([u for u in urls if "0.0.0.0" in u])

    def nft(self, *rules):
        """Rules of a table of the test's own in the tablet's namespace; none: the table goes."""
        table = f"qvstage_{os.getpid()}"
        subprocess.run(["nft", "delete", "table", "inet", table], stderr=subprocess.DEVNULL)
        if not rules:
            return
        script = [f"add table inet {table}",
                  f"add chain inet {table} out {{ type filter hook output priority 0; policy accept; }}",
                  f"add chain inet {table} in {{ type filter hook input priority 0; policy accept; }}"]
        for r in rules:
            script += [f"add rule inet {table} out ip daddr {netns.STAGE_IP} {r}",
                       f"add rule inet {table} in ip saddr {netns.STAGE_IP} {r}"]
        subprocess.run(["nft", "-f", "-"], input="\n".join(script) + "\n", text=True, check=True, timeout=30)

    def connections_from_the_tablet(self):
        out = subprocess.run(self.net.in_stage(["ss", "-Htno", "state", "established", f"( sport = :{self.port} )"]),
                             capture_output=True, text=True, timeout=30).stdout
        return [line for line in out.splitlines() if netns.TABLET_IP in line]

    def test_asleep_off_the_network_and_back_the_page_catches_up(self):
        if not shutil.which("nft"):
            self.skipTest("no nft (tools/bootstrap.sh installs nftables)")
        self.addCleanup(self.nft)
        d = self.driver
        d.get(f"http://{netns.STAGE_IP}:{self.port}/ui/?token=" + urllib.parse.quote(TOKEN))
        self.wait_surface()
        tempo = "return document.querySelector('.tempo .display').textContent"
        # Off the network: every packet between the two dropped. The host changes meanwhile.
        self.nft("drop")
        self.host.command("tempo 99.5")
        self.wait(lambda d: d.execute_script("return document.body.dataset.link") != "connected",
                  "the page never saw its link was dead", timeout=40)
        # The bridge finds its half-open connections and closes them (WebSocket ping, HTTP idle time).
        deadline = time.monotonic() + 60
        while self.connections_from_the_tablet() and time.monotonic() < deadline:
            time.sleep(1)
        self.assertEqual([], self.connections_from_the_tablet(), "half-open connections were kept")
        # Back, over a link that loses a fifth of its packets: the page reconnects and shows what changed.
        self.nft("numgen random mod 100 < 20 drop")
        try:
            self.wait(lambda d: d.execute_script(tempo) == "99.5", "the page never caught up", timeout=90)
        except Exception as e:
            raise AssertionError(str(e) + diagnose.catch_up_report(d, self.net, self.port, TOKEN)) from e
        self.wait(lambda d: d.execute_script("return document.body.dataset.link") == "connected", "never reconnected")
        self.host.command("tempo 87.5")
        self.wait(lambda d: d.execute_script(tempo) == "87.5", "a change over the lossy link never showed", timeout=60)

    def test_a_tree_read_that_fails_is_made_again(self):
        if not shutil.which("nft"):
            self.skipTest("no nft (tools/bootstrap.sh installs nftables)")
        self.addCleanup(self.nft)
        d = self.driver
        d.get(f"http://{netns.STAGE_IP}:{self.port}/ui/?token=" + urllib.parse.quote(TOKEN))
        self.wait_surface()
        self.wait(lambda d: self.chain("/Keys") == ["Synth", "EQ", "Delay"], "no Keys chain")
        # The WebSocket alone: the bridge ends a keep-alive HTTP connection after 30 s without a request, and the
        # tempo moving keeps the WebSocket from going quiet (a quiet one is probed over HTTP).
        deadline = time.monotonic() + 90
        bpm = 100
        while len(self.connections_from_the_tablet()) != 1 and time.monotonic() < deadline:
            bpm = 100 + (bpm - 99) % 20
            self.host.command(f"tempo {bpm}")
            time.sleep(2)
        links = self.connections_from_the_tablet()
        self.assertEqual(1, len(links), links)
        ws_port = next(int(f.rsplit(":", 1)[1]) for f in links[0].split() if f.startswith(netns.TABLET_IP + ":"))
        # Every new connection refused (reset) while the WebSocket stays: the page hears of a change and cannot
        # read it.
        table = f"qvstage_{os.getpid()}"
        script = [f"add table inet {table}",
                  f"add chain inet {table} out {{ type filter hook output priority 0; policy accept; }}",
                  f"add rule inet {table} out ip daddr {netns.STAGE_IP} tcp dport {self.port} tcp sport != {ws_port}"
                  " reject with tcp reset"]
        subprocess.run(["nft", "-f", "-"], input="\n".join(script) + "\n", text=True, check=True, timeout=30)
        self.host.command("unload 0 1")
        # The tempo keeps moving, so the link is never quiet and the page's probe of a quiet link never runs:
        # only the failed read itself can tell the page that what it shows is stale.
        deadline = time.monotonic() + 30
        while d.execute_script("return document.body.dataset.link") == "connected" and time.monotonic() < deadline:
            bpm = 100 + (bpm - 99) % 20
            self.host.command(f"tempo {bpm}")
            time.sleep(1)
        self.assertNotEqual("connected", d.execute_script("return document.body.dataset.link"),
                            "a tree read that failed left the page showing Connected over what the host no longer has"
                            + diagnose.catch_up_report(d, self.net, self.port, TOKEN))
        self.nft()
        self.wait(lambda d: self.chain("/Keys") == ["Synth", "Delay"], f"the EQ stayed: {self.chain('/Keys')}", 60)
        self.wait(lambda d: d.execute_script("return document.body.dataset.link") == "connected", "never reconnected")

    def chain(self, track):
        return self.driver.execute_script(
            "return [...document.querySelectorAll(`.track[data-path='${arguments[0]}'] .plugin-name`)]"
            ".map(e => e.textContent)", track)

    def test_osc_and_oscquery_clients_on_the_tablet(self):
        # OSCQuery over HTTP with curl: HOST_INFO names the stage's address.
        if shutil.which("curl"):
            out = subprocess.run(["curl", "-fsS", "-H", f"Authorization: Bearer {TOKEN}",
                                  f"http://{netns.STAGE_IP}:{self.port}/?HOST_INFO"], capture_output=True, text=True,
                                 timeout=30)
            info = json.loads(out.stdout)
            self.assertEqual((netns.STAGE_IP, netns.STAGE_IP, self.osc), (info["OSC_IP"], info["WS_IP"], info["OSC_PORT"]))
        # The WebSocket with node's ws: a LISTEN, then a set from elsewhere streamed to it.
        if shutil.which("node") and os.path.isdir("/usr/share/nodejs/ws"):
            script = f"""
const ws = new (require('ws'))('ws://{netns.STAGE_IP}:{self.port}/', {{headers: {{Authorization: 'Bearer {TOKEN}'}}}});
ws.on('open', () => ws.send(JSON.stringify({{COMMAND: 'LISTEN', DATA: '/Engine/BPM'}})));
ws.on('message', (d, bin) => {{ if (bin) {{ console.log(d.subarray(0, d.indexOf(0)).toString()); }} }});
ws.on('error', (e) => {{ console.error(e.message); process.exit(1); }});"""
            listener = harness.Process(["node", "-e", script], "node-ws",
                                       env=dict(os.environ, NODE_PATH="/usr/share/nodejs"))
            self.addCleanup(listener.stop)
            time.sleep(0.5)  # the LISTEN goes first; the tempo below is set again until the listener hears it
            deadline = time.monotonic() + 20
            heard = False
            while not heard and time.monotonic() < deadline:
                self.host.command("tempo 101")
                try:
                    listener.wait_for(r"^/Engine/BPM", timeout=1)
                    heard = True
                except TimeoutError:
                    self.host.command("tempo 102")
            self.assertTrue(heard, "node's ws never heard the tempo")
        # Plain OSC with liblo's oscsend: the hello from the tablet, then a set reaches the host.
        if shutil.which("oscsend"):
            subprocess.run(["oscsend", netns.STAGE_IP, str(self.osc), "/bridge/hello", "s", TOKEN], check=True,
                           timeout=30)
            deadline = time.monotonic() + 20
            while abs(self.host.tempo() - 144) > 0.05 and time.monotonic() < deadline:
                subprocess.run(["oscsend", netns.STAGE_IP, str(self.osc), "/Engine/BPM/bpm", "f", "144"], check=True,
                               timeout=30)
                time.sleep(0.2)
            self.assertAlmostEqual(144, self.host.tempo(), delta=0.05)

    def test_every_door_refuses_a_wrong_or_missing_token(self):
        for headers in ({}, {"Authorization": "Bearer not-the-token-at-all"}):
            for path in ("/", "/?HOST_INFO", "/ui/app.js", "/ui/connect.json"):
                status, _ = self.http(path, headers)
                self.assertEqual(401, status, f"{path} with {headers}")
        # The page itself leads to the login form; the form with a wrong token leads back to it.
        self.assertIn("login", self.http("/ui/login.html")[1])
        # The WebSocket upgrade without the token.
        with socket.create_connection((netns.STAGE_IP, self.port), timeout=10) as s:
            s.sendall((f"GET / HTTP/1.1\r\nHost: {netns.STAGE_IP}:{self.port}\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
            self.assertIn(b" 401 ", s.recv(4096).split(b"\r\n")[0] + b" ")
        # Plain OSC: without the hello, and with a wrong one, a set is refused and never reaches the host.
        before = self.host.tempo()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((netns.TABLET_IP, 0))
            s.settimeout(5)
            for datagram in (osc_message("/Engine/BPM/bpm", 77.0), osc_message("/bridge/hello", "wrong-token-guess"),
                             osc_message("/Engine/BPM/bpm", 77.0)):
                s.sendto(datagram, (netns.STAGE_IP, self.osc))
                reply, _ = s.recvfrom(65536)
                self.assertTrue(reply.startswith(b"/bridge/error"), reply)
        self.assertEqual(before, self.host.tempo())
        # --allow: the address in the range sets without a hello.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((ALLOWED_IP, 0))
            deadline = time.monotonic() + 20
            while abs(self.host.tempo() - 77) > 0.05 and time.monotonic() < deadline:
                s.sendto(osc_message("/Engine/BPM/bpm", 77.0), (netns.STAGE_IP, self.osc))
                time.sleep(0.2)
        self.assertAlmostEqual(77, self.host.tempo(), delta=0.05)


def main():
    global OPTS
    OPTS, rest = harness.options()
    if not OPTS.browser:
        return harness.skip(OPTS.why)
    return harness.run_tests(rest)


if __name__ == "__main__":
    sys.exit(main())
