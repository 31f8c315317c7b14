"""The pieces a browser test of the web surface stands on: the host simulator with the built module, the bridge
in front of it, and headless Chromium driven by chromedriver. Everything listens on loopback, on ports the
programs pick themselves; every wait is bounded."""

import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import SessionNotCreatedException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def find_browser():
    """Chromium and its driver, or None with the reason."""
    for name in ("chromium", "chromium-browser", "google-chrome"):
        browser = shutil.which(name)
        if browser:
            break
    else:
        return None, "no Chromium on this machine (tools/bootstrap.sh installs it)"
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    if not driver:
        return None, "no chromedriver on this machine (tools/bootstrap.sh installs chromium-driver)"
    return (browser, driver), ""


class Process:
    """A child whose output lines are collected by a thread, so that a test can wait for one."""

    def __init__(self, argv, name, env=None):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1, env=env)
        self.lines = queue.Queue()
        self.log = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.log.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pattern, timeout=10.0):
        """The match of the first line (from now on) that matches pattern."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.name}: no line matching {pattern!r} in {timeout} s; output:\n"
                                   + "\n".join(self.log[-30:]))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"{self.name} ended (status {self.proc.wait()}); output:\n"
                                   + "\n".join(self.log[-30:]))
            m = regex.search(line)
            if m:
                return m

    def drain(self):
        try:
            while self.lines.get_nowait() is not None:
                pass
        except queue.Empty:
            pass

    def stop(self, timeout=5.0):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass


class Host(Process):
    """quorvantis-host with the module, its commands on standard input."""

    def __init__(self, host_bin, module, model=None, prefix=()):
        """prefix: what runs it (`ip netns exec NAME`, say)."""
        argv = [*prefix, host_bin, "--osc", "127.0.0.1:0", "--trace-mask", "none"]
        if model:
            argv += ["--model", model]
        argv.append(module)
        super().__init__(argv, "quorvantis-host")
        self.address = self.wait_for(r"^osc: listening on (\S+)").group(1)
        self.wait_for(r"ready for commands")

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def show(self):
        """The host's own view, as a list of lines (help's last line marks its end)."""
        self.drain()
        self.command("sync")
        self.command("show")
        self.command("help")
        lines = []
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if line is None:
                raise RuntimeError("quorvantis-host ended during show")
            if line.startswith("quit "):
                return lines
            lines.append(line)
        raise TimeoutError("quorvantis-host: show did not end")

    def parameter(self, track, position, index):
        """(value, display text) of one parameter as the host has it."""
        view = self.show()
        pos = None
        current_track = None
        for line in view:
            m = re.match(r"^track (\d+) ", line)
            if m:
                current_track = int(m.group(1))
                continue
            m = re.match(r"^  position (\d+):", line)
            if m:
                pos = int(m.group(1))
                continue
            m = re.match(r'^    parameter (\d+) ".*" = (\S+): "(.*)"', line)
            if m and current_track == track and pos == position and int(m.group(1)) == index:
                return float(m.group(2)), m.group(3)
        raise KeyError(f"no parameter {index} at track {track} position {position} in:\n" + "\n".join(view))

    def tempo(self):
        for line in self.show():
            m = re.search(r"tempo (\S+) BPM", line)
            if m and line.startswith("engine"):
                return float(m.group(1))
        raise KeyError("no tempo in the host's view")


class Bridge(Process):
    def __init__(self, bridge_bin, host_address, ui_dir=None, http="127.0.0.1:0", osc="127.0.0.1:0", extra=(),
                 token=None, prefix=(), snapshots=None):
        """host_address: one host's address, or a list of several; extra: further options; token: the bridge's
        token (never on its command line: in its environment); prefix: what runs it. snapshots: the snapshot
        folder (by default a new one of its own, never the user's)."""
        self.token = token
        argv = [*prefix, bridge_bin]
        for address in [host_address] if isinstance(host_address, str) else host_address:
            argv += ["--host", address]
        argv += ["--http", http, "--osc", osc, *extra]
        if ui_dir:
            argv += ["--ui", ui_dir]
        self.snapshots_dir = None
        if snapshots is None:
            self.snapshots_dir = tempfile.TemporaryDirectory(prefix="qv-ui-snapshots-")
            snapshots = self.snapshots_dir.name
        self.snapshots = snapshots
        argv += ["--snapshots", snapshots]
        env = dict(os.environ, QV_BRIDGE_TOKEN=token) if token else None
        super().__init__(argv, "quorvantis-bridge", env=env)
        self.url = self.wait_for(r"oscquery: (http://\S+)").group(1).rstrip("/")
        self.http = self.url[len("http://"):]

    def wait_for_node(self, path, timeout=60.0):
        """Waits until the namespace has path: the bridge serves while it still reads the host."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                request = urllib.request.Request(self.url + urllib.parse.quote(path))
                if getattr(self, "token", None):
                    request.add_header("Authorization", "Bearer " + self.token)
                with urllib.request.urlopen(request, timeout=5):
                    return
            except (urllib.error.URLError, OSError):  # refused, or a bridge too busy to answer in time
                if time.monotonic() > deadline:
                    raise TimeoutError(f"the bridge never had {path}")
                time.sleep(0.02)


def start_browser(browser, driver, width=1280, height=800, extra=()):
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={width},{height}", "--disable-extensions", "--no-first-run",
                "--enable-precise-memory-info", *extra):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # On a loaded machine Chromium now and then fails to come up in time ("DevToolsActivePort file doesn't
    # exist"): that is the machine's, not the page's; a second or third start is taken.
    for attempt in range(3):
        try:
            return webdriver.Chrome(service=Service(driver), options=options)
        except SessionNotCreatedException:
            if attempt == 2:
                raise
            time.sleep(1.0)


def wait_until(driver, predicate, timeout=10.0, message=""):
    return WebDriverWait(driver, timeout, poll_frequency=0.02).until(lambda d: predicate(d), message)
