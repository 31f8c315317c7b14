#!/usr/bin/env python3
"""The web surface served to a network, in headless Chromium: the token given once (in the address or on the login
page) and a session cookie from then on, the page reached by an address and by a name, another site's page refused
its WebSocket even with the cookie in the browser, and the "connect another device" panel's addresses and QR code
(read back with zbarimg, as a phone's camera would). Names are mapped to loopback by the browser itself, so every
request goes to 127.0.0.1.

  network_test.py --host-bin B --module M --bridge-bin B --ui DIR --out DIR [unittest arguments]
Exit status 77 (skipped) when Chromium, its driver or Selenium is missing."""

import argparse
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import harness
    from selenium.webdriver.common.by import By
except ImportError as e:  # Debian's python3-selenium is missing
    print(f"skipped: {e} (tools/bootstrap.sh installs python3-selenium)")
    sys.exit(77)

OPTS = None
TOKEN = "stage-token-7Qm2vX9pLr4Kd8Wz"
NAME = "stage.test"  # a name of the bridge's machine, as DNS would give it on a stage network


class AnotherSite:
    """A web server of another site on loopback: its one page tries the bridge's WebSocket and says how it went."""

    def __init__(self, bridge_port):
        page = f"""<!doctype html><title>waiting</title><script>
const ws = new WebSocket("ws://127.0.0.1:{bridge_port}/");
ws.onopen = () => {{ document.title = "open"; }};
ws.onclose = () => {{ if (document.title !== "open") document.title = "refused"; }};
</script>""".encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def decode_qr(png):
    """The text of the QR code in a PNG, by zbarimg; None when zbarimg is missing."""
    zbarimg = shutil.which("zbarimg")
    if not zbarimg:
        return None
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(png)
        f.flush()
        out = subprocess.run([zbarimg, "--raw", "-q", f.name], capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


def console_qr_as_pbm(lines):
    """The half-block QR code the bridge printed, as a PBM image (dark modules black), 8 pixels a module."""
    rows = []
    for line in lines:
        top, bottom = [], []
        for ch in line:
            top.append(ch not in "\u2588\u2580")  # the text's colour is light
            bottom.append(ch not in "\u2588\u2584")
        rows += [top, bottom]
    scale = 8
    width = len(rows[0]) * scale
    out = [f"P1\n{width} {len(rows) * scale}\n"]
    for row in rows:
        text = " ".join("1" if dark else "0" for dark in row for _ in range(scale)) + "\n"
        out.append(text * scale)
    return "".join(out).encode()


class StageNetwork(unittest.TestCase):
    HTTP = "127.0.0.1:0"

    @classmethod
    def setUpClass(cls):
        cls.driver = harness.start_browser(*OPTS.browser, width=1024, height=768,
                                           extra=(f"--host-resolver-rules=MAP {NAME} 127.0.0.1",))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def setUp(self):
        self.driver.execute_cdp_cmd("Network.clearBrowserCookies", {})
        self.host = harness.Host(OPTS.host_bin, OPTS.module)
        self.addCleanup(self.host.stop)
        self.bridge = harness.Bridge(OPTS.bridge_bin, self.host.address, OPTS.ui, http=self.HTTP,
                                     extra=("--no-dns-sd",), token=TOKEN)
        self.addCleanup(self.bridge.stop)
        self.port = int(self.bridge.url.rsplit(":", 1)[1])
        self.bridge.wait_for_node("/Keys")

    def tearDown(self):
        os.makedirs(OPTS.out, exist_ok=True)
        self.driver.save_screenshot(os.path.join(OPTS.out, f"{self.id().split('.')[-1]}.png"))
        self.driver.get("about:blank")
        self.driver.get_log("browser")
        # The token never shows in what the bridge printed.
        self.assertNotIn(TOKEN, "\n".join(self.bridge.log))

    def wait(self, predicate, message="", timeout=15.0):
        return harness.wait_until(self.driver, predicate, timeout, message)

    def at(self, host, path):
        return f"http://{host}:{self.port}{path}"

    def wait_surface(self):
        """The surface drew the host and its WebSocket is up."""
        self.wait(lambda d: d.execute_script("return document.body && document.body.dataset.ready === 'true'"),
                  "the page never drew")
        self.wait(lambda d: d.execute_script("return document.body.dataset.link") == "connected",
                  "the page's WebSocket never connected")
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, '.track[data-path="/Keys"]'), "no track Keys")

    def session_cookie(self):
        cookies = [c for c in self.driver.get_cookies() if c["name"] == f"qv_session_{self.port}"]
        self.assertEqual(1, len(cookies), self.driver.get_cookies())
        return cookies[0]

    def test_token_in_the_address_becomes_a_cookie(self):
        d = self.driver
        d.get(self.at("127.0.0.1", "/ui/?token=" + urllib.parse.quote(TOKEN)))
        self.wait_surface()
        self.assertEqual(self.at("127.0.0.1", "/ui/"), d.current_url)  # out of the address bar and the history
        cookie = self.session_cookie()
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual("Strict", cookie["sameSite"])
        self.assertEqual("/", cookie["path"])
        self.assertEqual("", d.execute_script("return document.cookie"))  # no script of the page can read it
        # Every file, read and the WebSocket went without the token.
        names = d.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
        self.assertTrue(any(n.endswith("/ui/app.js") for n in names), names)
        self.assertFalse([n for n in names if "token" in n])
        # The page drives the host with the cookie alone.
        d.get(self.at("127.0.0.1", "/ui/"))
        self.wait_surface()
        bpm = d.find_element(By.CSS_SELECTOR, ".bpm-entry")
        bpm.clear()
        bpm.send_keys("133\n")
        self.wait(lambda d: abs(self.host.tempo() - 133) < 0.05, "the tempo never reached the host")

    def test_login_page_by_name(self):
        d = self.driver
        d.get(self.at(NAME, "/ui/"))
        self.wait(lambda d: d.current_url == self.at(NAME, "/ui/login.html"), "not sent to the login page")
        field = d.find_element(By.ID, "token")
        field.send_keys("not-the-token-at-all")
        d.find_element(By.ID, "enter").click()
        self.wait(lambda d: d.current_url.endswith("/ui/login.html?wrong") and d.execute_script(
            "const e = document.getElementById('wrong'); return !!e && !e.hidden"), "a wrong token was not said so")
        self.assertEqual([], [c for c in d.get_cookies() if c["name"].startswith("qv_session")])
        d.find_element(By.ID, "token").send_keys(TOKEN)
        d.find_element(By.ID, "enter").click()
        self.wait_surface()  # by a name: Origin and Host name the same
        self.assertEqual(self.at(NAME, "/ui/"), d.current_url)
        self.session_cookie()
        # Back on the login page with the cookie (as a QR code's link opens it): straight to the surface.
        d.get(self.at(NAME, "/ui/login.html"))
        self.wait(lambda d: d.current_url == self.at(NAME, "/ui/"), "the login page did not see the session")
        self.wait_surface()

    def test_another_sites_page_cannot_use_the_cookie(self):
        d = self.driver
        d.get(self.at("127.0.0.1", "/ui/?token=" + urllib.parse.quote(TOKEN)))
        self.wait_surface()
        self.session_cookie()
        # Cookies are not kept apart by port: a page of another server on this machine is the same site, and
        # the browser sends the cookie with its upgrade. The Origin is what refuses it.
        site = AnotherSite(self.port)
        self.addCleanup(site.stop)
        d.get(site.url)
        self.wait(lambda d: d.title in ("open", "refused"), "the other site's WebSocket never ended")
        self.assertEqual("refused", d.title)
        logs = "\n".join(e["message"] for e in d.get_log("browser"))
        self.assertIn("403", logs)
        # Without the cookie the bridge does not even come to the origin: no session, no upgrade.
        d.execute_cdp_cmd("Network.clearBrowserCookies", {})
        d.get(self.at("127.0.0.1", "/ui/"))
        self.wait(lambda d: d.current_url.endswith("/ui/login.html"), "the surface was served without a token")


class ConnectAnotherDevice(StageNetwork):
    """A bridge on every address: the page's addresses and a QR code that opens the first."""

    HTTP = "0.0.0.0:0"

    def test_connect_panel_and_console_show_usable_addresses(self):
        printed = [line[len("page: "):] for line in self.bridge.log if line.startswith("page: ")]
        self.assertTrue(printed, self.bridge.log)
        self.assertFalse([u for u in printed if "0.0.0.0" in u])
        self.assertNotIn("0.0.0.0", self.bridge.url)
        qr_lines = [line for line in self.bridge.log if line and set(line) <= set("\u2588\u2580\u2584 ")]
        self.assertTrue(qr_lines, "no QR code in the console")
        d = self.driver
        d.get(self.at("127.0.0.1", "/ui/?token=" + urllib.parse.quote(TOKEN)))
        self.wait_surface()
        d.find_element(By.ID, "connect-button").click()
        dialog = self.wait(lambda d: d.find_element(By.ID, "connect") if d.find_element(By.ID, "connect")
                           .is_displayed() else None, "no connect panel")
        shown = self.wait(lambda d: [a.text for a in dialog.find_elements(By.CSS_SELECTOR, ".urls a")],
                          "the panel lists no address")
        self.assertEqual(printed, shown)
        code = self.wait(lambda d: dialog.find_elements(By.CSS_SELECTOR, ".code svg"), "no QR code on the panel")[0]
        png = code.screenshot_as_png
        with open(os.path.join(OPTS.out, "connect-qr.png"), "wb") as f:
            f.write(png)
        decoded = decode_qr(png)
        if decoded is None:
            self.skipTest("zbarimg missing (tools/bootstrap.sh installs zbar-tools)")
        self.assertEqual(shown[0], decoded)
        # The console's code opens the same address.
        with tempfile.NamedTemporaryFile(suffix=".pbm") as f:
            f.write(console_qr_as_pbm(qr_lines))
            f.flush()
            out = subprocess.run(["zbarimg", "--raw", "-q", f.name], capture_output=True, text=True, timeout=30)
        self.assertEqual(printed[0], out.stdout.strip())

    # The cookie and origin tests hold on every address too; this class adds the panel only.
    test_token_in_the_address_becomes_a_cookie = None
    test_login_page_by_name = None
    test_another_sites_page_cannot_use_the_cookie = None


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    for name in ("--host-bin", "--module", "--bridge-bin", "--ui", "--out"):
        parser.add_argument(name, required=True)
    OPTS, rest = parser.parse_known_args()
    OPTS.browser, why = harness.find_browser()
    if not OPTS.browser:
        print(f"skipped: {why}")
        return 77
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
