#!/usr/bin/env python3
"""The web surface on phones and a tablet, in headless Chromium with touch emulation (a mobile viewport and touch
points): one column without sideways panning at 390x844 and 360x640, the tempo entry and whole program names on
the screen, a header that leaves the screen to the controls; a finger that picks a fader up where it is and moves
it by as much as it moves; the lock; the host that stops answering; the outlines' contrast. Screenshots of each
size go to --out.

  phone_test.py --host-bin B --module M --bridge-bin B --ui DIR --out DIR [unittest arguments]
Exit status 77 (skipped) when Chromium, its driver or Selenium is missing."""

import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import harness
    from selenium.webdriver.common.actions import interaction
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.actions.pointer_input import PointerInput
    from selenium.webdriver.common.by import By
except ImportError as e:  # Debian's python3-selenium is missing
    print(f"skipped: {e} (tools/bootstrap.sh installs python3-selenium)")
    sys.exit(77)

OPTS = None
SIZES = [(390, 844), (360, 640), (800, 1280)]  # two phones held upright, a tablet
CUTOFF = "/Keys/Synth/Parameters/Cutoff"

# The contrast ratio of each control's outline against what it stands on, in the page (WCAG's formula).
CONTRAST_JS = """
const lum = (c) => {
  const [r, g, b] = c.match(/[\\d.]+/g).slice(0, 3).map(Number).map((v) => {
    v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const backdrop = (e) => {
  for (let p = e.parentElement; p; p = p.parentElement) {
    const bg = getComputedStyle(p).backgroundColor;
    if (bg && !bg.endsWith(", 0)") && bg !== "transparent") return bg;
  }
  return getComputedStyle(document.body).backgroundColor;
};
return [...document.querySelectorAll("select, button, input.bpm-entry")].filter((e) => e.offsetParent)
  .map((e) => [e.id || e.className || e.tagName, ratio(getComputedStyle(e).borderTopColor, backdrop(e))]);
"""


class Phone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver = harness.start_browser(*OPTS.browser, width=420, height=900)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def setUp(self):
        self.host = harness.Host(OPTS.host_bin, OPTS.module)
        self.addCleanup(self.host.stop)
        self.bridge = harness.Bridge(OPTS.bridge_bin, self.host.address, OPTS.ui, extra=("--no-dns-sd",))
        self.addCleanup(self.bridge.stop)
        self.bridge.wait_for_node("/Drums/Compressor/Parameters/Knee")

    def tearDown(self):
        self.driver.get("about:blank")
        self.driver.execute_script("localStorage.clear()") if self.driver.current_url.startswith("http") else None

    def wait(self, predicate, message="", timeout=15.0):
        return harness.wait_until(self.driver, predicate, timeout, message)

    def open(self, width, height):
        d = self.driver
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": True})
        d.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
        d.get(self.bridge.url + "/ui/")
        d.execute_script("localStorage.removeItem('qv.locked')")
        d.get(self.bridge.url + "/ui/")
        self.wait(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"), "the page never drew")
        self.wait(lambda d: d.execute_script("return document.body.dataset.link") == "connected", "never connected")

    def open_synth(self):
        d = self.driver
        self.wait(lambda d: d.execute_script(
            "const s = document.querySelector('details[data-path=\"/Keys/Synth\"] summary');"
            "if (s && !s.parentElement.open) s.click(); return !!s"), "no Synth panel")
        return self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, f'.control[data-path="{CUTOFF}"] input.fader'),
                         "no Cutoff fader")[0]

    def touch(self):
        return ActionBuilder(self.driver, mouse=PointerInput(interaction.POINTER_TOUCH, "finger"), duration=20)

    def test_fits_phones_and_a_tablet(self):
        d = self.driver
        for width, height in SIZES:
            with self.subTest(size=f"{width}x{height}"):
                self.open(width, height)
                self.open_synth()
                d.execute_script("window.scrollTo(0, 0)")
                layout = d.execute_script("""
                    const rect = (s) => { const e = document.querySelector(s); return e && e.getBoundingClientRect(); };
                    const program = document.querySelector('.control[data-path="/Keys/Synth/Program"] select');
                    const probe = document.createElement('span');
                    probe.style.font = getComputedStyle(program).font;
                    probe.style.whiteSpace = 'pre';
                    probe.textContent = program.options[program.selectedIndex].text;
                    document.body.append(probe);
                    const text = probe.getBoundingClientRect().width;
                    probe.remove();
                    const tracks = [...document.querySelectorAll('.track')].map((t) => t.getBoundingClientRect());
                    return {scroll: document.documentElement.scrollWidth, inner: innerWidth,
                            header: rect('header').height, entry: rect('.bpm-entry'),
                            programRoom: program.clientWidth - 28, programText: text,
                            columns: new Set(tracks.map((r) => Math.round(r.left))).size};""")
                d.save_screenshot(os.path.join(OPTS.out, f"phone-{width}x{height}.png"))
                self.assertLessEqual(layout["scroll"], layout["inner"], "the page pans sideways")
                entry = layout["entry"]
                self.assertTrue(0 <= entry["left"] and entry["right"] <= width, f"the tempo entry is off-screen: {entry}")
                self.assertLess(layout["header"], 0.2 * height, "the header takes the screen")
                self.assertGreaterEqual(layout["programRoom"], layout["programText"], "the program's name is cut")
                if width < 600:
                    self.assertEqual(1, layout["columns"], "more than one column on a phone")
        for name, ratio in d.execute_script(CONTRAST_JS):
            self.assertGreaterEqual(ratio, 3.0, f"{name}: outline contrast {ratio:.2f}")

    def test_a_finger_picks_a_fader_up_and_drags_it_relatively(self):
        self.open(390, 844)
        fader = self.open_synth()
        before = self.host.parameter(0, 0, 0)[0]
        width = fader.size["width"]
        # A tap at the fader's far end picks it up: nothing moves.
        t = self.touch()
        t.pointer_action.move_to(fader, width // 2 - 2, 0).pointer_down().pause(0.1).pointer_up()
        t.perform()
        # Then a drag from that end, a quarter of the fader to the left: a quarter down from where it was.
        t = self.touch()
        t.pointer_action.move_to(fader, width // 2 - 2, 0).pointer_down()
        for _ in range(5):
            t.pointer_action.move_by(-(width // 20), 0)
        t.pointer_action.pointer_up()
        t.perform()
        want = before - 5 * (width // 20) / width
        self.wait(lambda d: abs(self.host.parameter(0, 0, 0)[0] - want) < 0.03,
                  f"the host's Cutoff never went from {before} to about {want:.3f}")
        # A vertical swipe over it scrolls, and changes nothing.
        now = self.host.parameter(0, 0, 0)[0]
        t = self.touch()
        t.pointer_action.move_to(fader, 0, 0).pointer_down().move_by(0, -60).move_by(0, -60).pointer_up()
        t.perform()
        self.assertEqual(now, self.host.parameter(0, 0, 0)[0])

    def test_lock_makes_the_page_read_only(self):
        d = self.driver
        self.open(390, 844)
        fader = self.open_synth()
        before = self.host.parameter(0, 0, 0)[0]
        d.find_element(By.ID, "lock").click()
        self.assertEqual("true", d.find_element(By.ID, "lock").get_attribute("aria-pressed"))
        self.assertTrue(d.execute_script("return document.getElementById('surface').inert"))
        t = self.touch()
        t.pointer_action.move_to(fader, 0, 0).pointer_down()
        for _ in range(5):
            t.pointer_action.move_by(20, 0)
        t.pointer_action.pointer_up()
        t.perform()
        self.host.tempo()  # a round trip to the host: whatever the drag sent has arrived by now
        self.assertEqual(before, self.host.parameter(0, 0, 0)[0], "a locked page changed the host")
        # The lock holds across a reload; unlocked, the same drag goes through.
        d.refresh()
        self.wait(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"), "the page never drew")
        self.assertEqual("true", d.find_element(By.ID, "lock").get_attribute("aria-pressed"))
        d.find_element(By.ID, "lock").click()
        fader = self.open_synth()
        t = self.touch()
        t.pointer_action.move_to(fader, 0, 0).pointer_down()
        for _ in range(5):
            t.pointer_action.move_by(10, 0)
        t.pointer_action.pointer_up()
        t.perform()
        self.wait(lambda d: self.host.parameter(0, 0, 0)[0] > before + 0.05, "unlocked, the drag never reached the host")

    def test_a_host_that_stops_answering_shows_as_such(self):
        d = self.driver
        self.open(390, 844)
        status = d.find_element(By.ID, "status")
        self.assertEqual("Connected", status.text)
        self.host.stop()
        self.wait(lambda d: d.execute_script("return document.body.dataset.host") == "absent",
                  "the page never said the host is gone", timeout=60)
        self.assertEqual("Host not answering", status.text)
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, ".empty.absent"))
        d.save_screenshot(os.path.join(OPTS.out, "phone-host-not-answering.png"))


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    for name in ("--host-bin", "--module", "--bridge-bin", "--ui", "--out"):
        parser.add_argument(name, required=True)
    OPTS, rest = parser.parse_known_args()
    os.makedirs(OPTS.out, exist_ok=True)
    OPTS.browser, why = harness.find_browser()
    if not OPTS.browser:
        print(f"skipped: {why}")
        return 77
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
