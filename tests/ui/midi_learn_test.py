#!/usr/bin/env python3
"""The web surface's MIDI learn mode in headless Chromium: the bridge serves MIDI controllers on a JACK dummy
server of the test's own, a click on a control in learn mode asks for it, a knob turned on a controller (a JACK
client of the test's own, qv-jack-midi-send) maps it, the page marks it, and the knob then drives the host.

  midi_learn_test.py --host-bin B --module M --bridge-bin B --ui DIR --out DIR --send-bin B
Exit status 77 (skipped) when Chromium, its driver, Selenium or jackd is missing."""

import argparse
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import harness
    from selenium.webdriver.common.by import By
except ImportError as e:
    print(f"skipped: {e} (tools/bootstrap.sh installs python3-selenium)")
    sys.exit(77)

OPTS = None
CUTOFF = "/Keys/Synth/Parameters/Cutoff"


def take_slot(limit=300):
    """One of the machine's JACK server slots (tests/jack/jack_server.h): JACK runs at most eight servers."""
    deadline = time.monotonic() + limit
    while True:
        for k in range(4):
            f = open(f"/tmp/qv-jackd-slot-{k}.lock", "a")
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return f
            except OSError:
                f.close()
        if time.monotonic() > deadline:
            raise TimeoutError("every JACK server slot of the machine stayed taken")
        time.sleep(0.1)


class JackServer:
    """jackd with the dummy driver under a name of this run's own; JACK_DEFAULT_SERVER names it to children."""

    def __init__(self):
        self.slot = take_slot()
        self.name = f"qvui-{os.getpid()}-{time.monotonic_ns()}"
        env = dict(os.environ, JACK_NO_AUDIO_RESERVATION="1")
        self.proc = subprocess.Popen(["jackd", "-n", self.name, "-r", "-d", "dummy", "-r", "48000", "-p", "1024"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        os.environ["JACK_DEFAULT_SERVER"] = self.name
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.stop()
                raise RuntimeError(f"jackd ended at start (status {self.proc.returncode})")
            if subprocess.run(["jack_lsp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.05)
        self.stop()
        raise TimeoutError("jackd did not answer within 60 s")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.environ.pop("JACK_DEFAULT_SERVER", None)
        self.slot.close()


class MidiLearn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver = harness.start_browser(*OPTS.browser)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def setUp(self):
        self.jack = JackServer()
        self.addCleanup(self.jack.stop)
        self.dir = tempfile.mkdtemp(prefix="qv-midi-learn-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.map = os.path.join(self.dir, "map.json")
        with open(self.map, "w") as f:
            json.dump({"mappings": [{"midi": "cc 1 7", "path": "/Keys/Synth/Parameters/Volume"}]}, f)
        self.host = harness.Host(OPTS.host_bin, OPTS.module)
        self.addCleanup(self.host.stop)
        argv = [OPTS.bridge_bin, "--host", self.host.address, "--http", "127.0.0.1:0", "--osc", "127.0.0.1:0",
                "--no-dns-sd", "--ui", OPTS.ui, "--midi-in", "knobs:out", "--midi-map", self.map]
        self.bridge = harness.Process(argv, "quorvantis-bridge")
        self.addCleanup(self.bridge.stop)
        url = self.bridge.wait_for(r"oscquery: (http://\S+)").group(1).rstrip("/")
        self.bridge.url = url
        harness.Bridge.wait_for_node(self.bridge, "/Drums/Compressor/Parameters/Knee")
        self.driver.get(url + "/ui/")
        self.wait(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"), "the page never drew")

    def tearDown(self):
        os.makedirs(OPTS.out, exist_ok=True)
        self.driver.save_screenshot(os.path.join(OPTS.out, f"{self.id().split('.')[-1]}.png"))
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.driver.get("about:blank")
        self.assertEqual([], errors, "the page logged errors")

    def wait(self, predicate, message="", timeout=10.0):
        return harness.wait_until(self.driver, predicate, timeout, message)

    def body(self, key):
        return self.driver.execute_script(f"return document.body.dataset.{key} || ''")

    def send(self, *messages):
        done = subprocess.run([OPTS.send_bin, "knobs", *messages], capture_output=True, text=True, timeout=30)
        self.assertEqual(0, done.returncode, done.stderr)

    def test_click_then_turn_maps_the_control_and_marks_it(self):
        d = self.driver
        button = d.find_element(By.ID, "midi-learn")
        self.assertTrue(button.is_displayed(), "the bridge serves MIDI: the learn button shows")
        self.assertEqual("/Keys/Synth/Parameters/Volume", self.body("midiMapped"))
        details = self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, 'details[data-path="/Keys/Synth"]'))[0]
        if not details.get_attribute("open"):
            details.find_element(By.TAG_NAME, "summary").click()
        fader = self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, f'.control[data-path="{CUTOFF}"]'))[0]
        before = self.host.parameter(0, 0, 0)[0]

        button.click()
        self.wait(lambda d: button.get_attribute("aria-pressed") == "true", "learn mode never came on")
        fader.click()
        self.wait(lambda d: self.body("midiLearning") == CUTOFF, "the bridge is not learning the clicked control")
        self.assertEqual(before, self.host.parameter(0, 0, 0)[0], "a click in learn mode changes nothing")
        marked = d.execute_script(
            "return getComputedStyle(document.querySelector(`.control[data-path='${arguments[0]}']`)).outlineStyle",
            CUTOFF)
        self.assertEqual("dashed", marked)

        self.send("b2,1e,40")  # controller 30 on channel 3
        self.wait(lambda d: self.body("midiLearning") == "", "the knob did not end learning")
        self.wait(lambda d: CUTOFF in self.body("midiMapped").split("\n"), "the learnt control is not marked")
        with open(self.map) as f:
            self.assertIn({"midi": "cc 3 30", "path": CUTOFF}, json.load(f)["mappings"])
        button.click()
        self.wait(lambda d: button.get_attribute("aria-pressed") == "false", "learn mode never went off")

        self.send("b2,1e,7f")
        deadline = time.monotonic() + 10
        while self.host.parameter(0, 0, 0)[0] != 1.0:
            self.assertLess(time.monotonic(), deadline, "the learnt knob does not drive the host")
            time.sleep(0.05)


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    for name in ("--host-bin", "--module", "--bridge-bin", "--ui", "--out", "--send-bin"):
        parser.add_argument(name, required=True)
    OPTS, rest = parser.parse_known_args()
    OPTS.browser, why = harness.find_browser()
    if not OPTS.browser:
        print(f"skipped: {why}")
        return 77
    if not shutil.which("jackd") or not shutil.which("jack_lsp"):
        print("skipped: jackd is not installed (tools/bootstrap.sh installs jackd2)")
        return 77
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
