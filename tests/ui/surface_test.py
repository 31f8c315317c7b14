#!/usr/bin/env python3
"""The web surface in headless Chromium, against the bridge and the host simulator with the built module: what the
page shows of the demo host, changes from the page reaching the host (read back with the host's own `show`), the
host's changes moving the page, tree changes, the lost link and learning. Screenshots go to --out.

  surface_test.py --host-bin B --module M --bridge-bin B --ui DIR --out DIR [unittest arguments, e.g. -k Tree]
Exit status 77 (skipped) when Chromium, its driver or Selenium is missing."""

import json
import os
import signal
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import harness
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions import interaction
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.actions.pointer_input import PointerInput
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
except ImportError as e:  # Debian's python3-selenium is missing
    print(f"skipped: {e} (tools/bootstrap.sh installs python3-selenium)")
    sys.exit(77)

OPTS = None
RAW = 65535


def css(driver, selector):
    return driver.find_element(By.CSS_SELECTOR, selector)



# Counts the OSC messages the page sends on its WebSocket, by address.
SEND_COUNTER_JS = """
const sent = [];
const send = WebSocket.prototype.send;
WebSocket.prototype.send = function (data) {
  if (typeof data !== "string") {
    const bytes = new Uint8Array(data.buffer ? data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) : data);
    sent.push(new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0))));
  }
  return send.call(this, data);
};
window.qvSentTo = (address) => sent.filter((a) => a === address).length;
"""

class SurfaceCase(unittest.TestCase):
    """One browser for the class; a fresh host and bridge for every test, so that no test sees another's changes."""

    @classmethod
    def setUpClass(cls):
        cls.driver = harness.start_browser(*OPTS.browser)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def setUp(self):
        self.host = harness.Host(OPTS.host_bin, OPTS.module)
        self.addCleanup(self.host.stop)
        self.bridge = harness.Bridge(OPTS.bridge_bin, self.host.address, OPTS.ui)
        self.addCleanup(self.bridge.stop)
        self.bridge.wait_for_node(self.LAST_NODE)  # every test starts from the whole host
        self.open_page()

    LAST_NODE = "/Drums/Compressor/Parameters/Knee"  # the demo host's last parameter

    def open_page(self):
        d = self.driver
        d.get(self.bridge.url + "/ui/")
        self.wait(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"), "the page never drew")

    link_lost = False  # a test that takes the bridge away expects the page's failed reconnections in its log
    refusals = ()  # requests that a test has the bridge refuse: the browser logs each (parts of its message)

    def tearDown(self):
        name = self.id().split(".")[-1]
        os.makedirs(OPTS.out, exist_ok=True)
        self.driver.save_screenshot(os.path.join(OPTS.out, f"{name}.png"))
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"
                  and not (self.link_lost and "ERR_CONNECTION_REFUSED" in e["message"])
                  and not any(all(part in e["message"] for part in parts) for parts in self.refusals)]
        # Away from the page before the bridge stops, so that its reconnections do not reach the next test's log.
        self.driver.get("about:blank")
        self.driver.get_log("browser")
        self.assertEqual([], errors, "the page logged errors")

    def wait(self, predicate, message="", timeout=10.0):
        return harness.wait_until(self.driver, predicate, timeout, message)

    def panel(self, path):
        """Opens the plug-in panel at path (if closed) and returns it."""
        details = self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, f'details[data-path="{path}"]'),
                            f"no panel {path}")[0]
        if not details.get_attribute("open"):
            details.find_element(By.TAG_NAME, "summary").click()
        self.wait(lambda d: details.find_elements(By.CSS_SELECTOR, ".parameters .control"), f"{path} has no controls")
        return details

    def host_view(self):
        return "\n".join(self.host.show())

    def chain(self, track):
        """The plug-in names of a track's card (read in one go: the card may be rebuilt meanwhile)."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll(`.track[data-path='${arguments[0]}'] .plugin-name`)]"
            ".map(e => e.textContent)", track)

    def control(self, path):
        return css(self.driver, f'.control[data-path="{path}"]')

    # Read in one go, by address: a card may be rebuilt between two calls of the driver.
    def display(self, path):
        return self.driver.execute_script(
            "const e = document.querySelector(`.control[data-path='${arguments[0]}'] .display`);"
            "return e ? e.textContent : null", path)

    def fader_value(self, path):
        v = self.driver.execute_script(
            "const e = document.querySelector(`.control[data-path='${arguments[0]}'] input.fader`);"
            "return e ? Number(e.value) : null", path)
        if v is None:
            raise AssertionError(f"no fader {path}")
        return v

    def selected(self, path):
        """The chosen item of a menu, read in one go: a card may be rebuilt meanwhile."""
        return self.driver.execute_script(
            "const e = document.querySelector(`select[data-path='${arguments[0]}']`);"
            "return e && e.selectedIndex >= 0 ? e.options[e.selectedIndex].text : null", path)

    def wait_display(self, path, text):
        self.wait(lambda d: self.display(path) == text, f"{path} never showed {text!r} (shows {self.display(path)!r})")


class ShowsTheHost(SurfaceCase):
    def test_demo_host_tracks_plugins_and_texts(self):
        d = self.driver
        names = [e.text for e in d.find_elements(By.CSS_SELECTOR, ".track .track-name")]
        self.assertEqual(["Keys", "Bass", "Drums"], names)
        chains = {
            "/Keys": ["Synth", "EQ", "Delay"],
            "/Bass": ["Synth", "Compressor"],
            "/Drums": ["Compressor", "Meter"],
        }
        for track, chain in chains.items():
            shown = [e.text for e in d.find_elements(By.CSS_SELECTOR, f'.track[data-path="{track}"] .plugin-name')]
            self.assertEqual(chain, shown, track)

        # Every parameter of an open panel shows the host's display text with its label, as the host has it.
        self.panel("/Keys/Synth")
        self.panel("/Keys/Delay")
        for pos, path, index in [(0, "/Keys/Synth/Parameters/Cutoff", 0), (0, "/Keys/Synth/Parameters/Waveform", 2),
                                 (2, "/Keys/Delay/Parameters/Mix", 2), (2, "/Keys/Delay/Parameters/Time", 0)]:
            value, text = self.host.parameter(0, pos, index)
            label = self.control(path).find_element(By.CSS_SELECTOR, ".name").text
            self.assertTrue(self.display(path).startswith(text), f"{label}: {self.display(path)!r} vs {text!r}")
            self.assertAlmostEqual(value, self.fader_value(path) / RAW, delta=1.0 / RAW + 1e-3)
        self.assertEqual("1.26 kHz", self.display("/Keys/Synth/Parameters/Cutoff"))
        self.assertEqual("30% wet", self.display("/Keys/Delay/Parameters/Mix"))

        # Selectors: the track's performance and the plug-in's program with the host's items, the current one chosen.
        perf = Select(css(d, 'select[data-path="/Keys/Performance"]'))
        self.assertEqual("Verse", perf.first_selected_option.text)
        self.assertIn("Chorus", [o.text for o in perf.options])
        program = Select(css(d, 'select[data-path="/Keys/Synth/Program"]'))
        self.assertEqual("Warm Pad", program.first_selected_option.text)
        self.assertEqual(["Init", "Warm Pad", "Bright Lead", "Sub Bass", "Glass Bells"], [o.text for o in program.options])
        self.assertEqual("Pianos", self.display("/Keys/Bank"))
        self.assertEqual("120.0", css(d, ".bpm-entry").get_attribute("value"))
        # Drums offers neither banks nor performances; its Meter has no unload (the host refuses it).
        self.assertFalse(d.find_elements(By.CSS_SELECTOR, '[data-path="/Drums/Bank"]'))
        self.assertFalse(d.find_elements(By.CSS_SELECTOR, '[data-path="/Drums/Performance"]'))
        meter = css(d, 'details[data-path="/Drums/Meter"]')
        self.assertFalse(meter.find_elements(By.CSS_SELECTOR, "button.unload"))

    def test_labelled_for_screen_readers_and_sized_for_touch(self):
        self.panel("/Keys/Synth")
        fader = self.control("/Keys/Synth/Parameters/Cutoff").find_element(By.CSS_SELECTOR, "input")
        self.assertEqual("Cutoff, Synth, Keys", fader.get_attribute("aria-label"))
        self.assertEqual(self.display("/Keys/Synth/Parameters/Cutoff"), fader.get_attribute("aria-valuetext"))
        # Every interactive element has an accessible name.
        unnamed = self.driver.execute_script(
            """return [...document.querySelectorAll('input, select, button')].filter(e =>
                 !e.getAttribute('aria-label') && !(e.labels && e.labels.length) && !e.textContent.trim())
               .map(e => e.outerHTML)""")
        self.assertEqual([], unnamed)
        # A finger's worth (44 px) for everything one taps or drags, at a 10-inch tablet's 1280 x 800.
        small = self.driver.execute_script(
            """return [...document.querySelectorAll('input, select, button, summary')]
                 .filter(e => e.offsetParent && e.getBoundingClientRect().height < 44).map(e => e.outerHTML)""")
        self.assertEqual([], small)


class UserChanges(SurfaceCase):
    def test_dragging_a_fader_sets_the_host_and_shows_its_echo(self):
        path = "/Keys/Synth/Parameters/Resonance"
        self.panel("/Keys/Synth")
        fader = self.control(path).find_element(By.CSS_SELECTOR, "input.fader")
        # Count what the page sends while the drag goes on: rate-limited, but the last position always goes.
        self.driver.execute_script(
            """const c = window.qvSurface.client; window.qvSent = [];
               const send = c.send.bind(c); c.send = (a, v) => { window.qvSent.push([a, performance.now()]); return send(a, v); };""")
        width = fader.size["width"]
        chain = ActionChains(self.driver, duration=10).click_and_hold(fader)
        for _ in range(20):
            chain.move_by_offset(-width // 50, 0)
        chain.release().perform()
        sent = self.driver.execute_script("return window.qvSent")
        self.assertTrue(sent, "nothing was sent")
        gaps = [b[1] - a[1] for a, b in zip(sent, sent[1:])]
        self.assertTrue(all(g >= 25 for g in gaps), f"sent faster than the limit: {gaps}")

        def settled():
            value, text = self.host.parameter(0, 0, 1)
            return (value, text) if abs(value - self.fader_value(path) / RAW) < 1e-3 else None

        value, text = self.wait(lambda d: settled(), "the host's value never matched the fader")
        self.assertLess(value, 0.2)
        self.wait_display(path, f"{text} %")

    def test_keyboard_steps_and_tempo_entry(self):
        path = "/Keys/Synth/Parameters/Volume"
        self.panel("/Keys/Synth")
        fader = self.control(path).find_element(By.CSS_SELECTOR, "input.fader")
        before, _ = self.host.parameter(0, 0, 3)
        fader.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
        # The page moves by the host's echo: two steps of 1 % from where the host was.
        self.wait(lambda d: abs(self.host.parameter(0, 0, 3)[0] - (before + 0.02)) < 2e-3, "two key steps never reached the host")
        self.wait(lambda d: abs(self.fader_value(path) / RAW - (before + 0.02)) < 2e-3, "the fader never followed the echo")
        fader.send_keys(Keys.END)
        self.wait(lambda d: self.host.parameter(0, 0, 3)[0] == 1.0, "End never set the maximum")
        self.wait_display(path, "6.0 dB")

        # One typed tempo is one set: a second one, late on a slow link, would undo what came between.
        self.driver.execute_script(SEND_COUNTER_JS)
        entry = css(self.driver, ".bpm-entry")
        entry.click()  # selects what it holds: typing replaces it
        entry.send_keys("97.5", Keys.ENTER)
        self.wait(lambda d: self.host.tempo() == 97.5, "the typed tempo never reached the host")
        self.wait(lambda d: css(d, ".tempo .display").text == "97.5", "the tempo's echo never showed")
        time.sleep(0.3)
        self.assertEqual(1, self.driver.execute_script("return window.qvSentTo('/Engine/BPM/bpm')"), "sets sent")
        # Typed and left without Enter: sent once as well.
        entry.send_keys(Keys.CONTROL, "a")
        entry.send_keys("98.5")
        self.driver.find_element(By.TAG_NAME, "h1").click()
        self.wait(lambda d: self.host.tempo() == 98.5, "the tempo typed and left never reached the host")
        time.sleep(0.3)
        self.assertEqual(2, self.driver.execute_script("return window.qvSentTo('/Engine/BPM/bpm')"), "sets sent")
        entry.click()
        entry.send_keys(Keys.CONTROL, "a")
        entry.send_keys("97.5", Keys.ENTER)
        self.wait(lambda d: self.host.tempo() == 97.5, "the typed tempo never reached the host")
        # Out of range: refused by the page, nothing sent.
        entry.send_keys(Keys.CONTROL, "a")
        entry.send_keys("900", Keys.ENTER)
        time.sleep(0.2)
        self.assertEqual(97.5, self.host.tempo())

    def test_program_menu_and_next(self):
        self.panel("/Keys/EQ")
        Select(css(self.driver, 'select[data-path="/Keys/EQ/Program"]')).select_by_visible_text("Telephone")
        self.wait(lambda d: 'program 3/4 "Telephone"' in self.host_view(), "the program never changed")
        self.control("/Keys/EQ/Program").find_element(By.CSS_SELECTOR, "button.next").click()
        self.wait(lambda d: 'program 0/4 "Flat"' in self.host_view(), "next never wrapped to the first")
        self.wait(lambda d: self.selected("/Keys/EQ/Program") == "Flat")


class HostChanges(SurfaceCase):
    def test_host_param_and_tempo_move_the_controls(self):
        d = self.driver
        path = "/Bass/Compressor/Parameters/Threshold"
        self.panel("/Bass/Compressor")
        self.host.command("param 1 1 0 0.25")
        self.host.command("tempo 88.5")
        value, text = self.host.parameter(1, 1, 0)
        self.assertEqual(0.25, value)
        self.wait(lambda d: abs(self.fader_value(path) - round(0.25 * RAW)) <= 1, "the fader never moved")
        self.wait_display(path, f"{text} dB")
        self.wait(lambda d: css(d, ".tempo .display").text == "88.5", "the tempo text never moved")
        self.assertEqual("88.5", css(d, ".bpm-entry").get_attribute("value"))
        tempo_fader = int(css(d, ".tempo input.fader").get_attribute("value"))
        self.assertAlmostEqual((88.5 - 1) / 280, tempo_fader / RAW, delta=2e-3)
        # A closed panel still follows: opened later it shows the host's value, not the one read at start.
        self.host.command("param 0 1 0 1.0")
        self.host.show()  # the change has gone out
        time.sleep(0.2)
        self.panel("/Keys/EQ")
        self.wait_display("/Keys/EQ/Parameters/Low_Gain", "24.0 dB")

    def test_host_program_and_performance_move_the_menus(self):
        chosen = self.selected
        self.panel("/Keys/Synth")
        for command, path, text in [("program 0 0 3", "/Keys/Synth/Program", "Sub Bass"),
                                    ("perf 1 1", "/Bass/Performance", "Break"),
                                    ("program 0 0 0", "/Keys/Synth/Program", "Init")]:
            self.host.command(command)
            self.wait(lambda d: chosen(path) == text, f"after {command} {path} shows {chosen(path)!r}")


    def test_a_stalled_host_is_shown_stale_then_live_again(self):
        d = self.driver
        note = lambda: d.execute_script("const e = document.querySelector('.host.stale .stale-note'); return e && e.textContent")
        self.host.proc.send_signal(signal.SIGSTOP)
        try:
            self.wait(lambda d: note(), "the stalled host was never shown stale; the bridge said:\n"
                      + "\n".join(self.bridge.log[-10:]), timeout=15)
            self.assertTrue(self.chain("/Keys"), "the stalled host's tracks were removed")
        finally:
            self.host.proc.send_signal(signal.SIGCONT)
        self.wait(lambda d: not note(), "the host was still shown stale once it answered", timeout=15)
        self.assertIsNone(self.host.proc.poll(), "the host ended:\n" + "\n".join(self.host.log[-30:]))
        self.host.command("param 0 0 1 0.9")
        self.panel("/Keys/Synth")
        self.wait_display("/Keys/Synth/Parameters/Resonance", "90 %")


class TreeChanges(SurfaceCase):
    def test_load_and_unload_from_the_page(self):
        d = self.driver
        self.panel("/Keys/Synth")  # stays open through the changes of another track
        drums = css(d, '.track[data-path="/Drums"]')
        Select(drums.find_element(By.CSS_SELECTOR, "select.load-choice")).select_by_visible_text("Quorvantis EQ")
        drums.find_element(By.CSS_SELECTOR, "button.load").click()
        self.wait(lambda d: '  position 2: "EQ" (qv.eq)' in self.host_view(), "the host never loaded the EQ")
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, 'details[data-path="/Drums/EQ"]'), "the page never showed it")
        self.assertEqual(["Compressor", "Meter", "EQ"], self.chain("/Drums"))
        self.assertTrue(css(d, 'details[data-path="/Keys/Synth"]').get_attribute("open"))
        d.save_screenshot(os.path.join(OPTS.out, "loaded.png"))

        # Unload asks first; cancelling keeps the plug-in.
        unload = css(d, 'details[data-path="/Drums/EQ"] button.unload')
        self.panel("/Drums/EQ")
        unload.click()
        dialog = css(d, "dialog#confirm")
        self.wait(lambda d: dialog.get_attribute("open") is not None, "no confirmation")
        self.assertEqual("Unload EQ from Drums?", dialog.find_element(By.CSS_SELECTOR, ".question").text)
        dialog.find_element(By.CSS_SELECTOR, 'button[value="cancel"]').click()
        time.sleep(0.3)
        self.assertIn('  position 2: "EQ" (qv.eq)', self.host_view())
        unload.click()
        self.wait(lambda d: dialog.get_attribute("open") is not None, "no confirmation")
        dialog.find_element(By.CSS_SELECTOR, 'button[value="unload"]').click()
        self.wait(lambda d: "  position 2: empty" in self.host_view(), "the host never unloaded the EQ")
        self.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, 'details[data-path="/Drums/EQ"]'), "the panel stayed")
        self.assertTrue(css(d, 'details[data-path="/Keys/Synth"]').get_attribute("open"))

    def test_performance_switch_rebuilds_the_strip(self):
        d = self.driver
        self.panel("/Bass/Synth")
        d.execute_script("window.scrollTo(0, 120)")
        Select(css(d, 'select[data-path="/Keys/Performance"]')).select_by_visible_text("Chorus")
        self.wait(lambda d: 'performance 1/2 "Chorus"' in self.host_view(), "the host never switched")

        chain = lambda: self.chain("/Keys")
        self.wait(lambda d: chain() == ["Synth", "Delay"], f"the strip was not rebuilt: {chain()}")
        self.wait(lambda d: self.selected("/Keys/Performance") == "Chorus")
        # The rebuilt strip shows the new chain's values (the Chorus delay has Sync on).
        self.panel("/Keys/Delay")
        self.wait_display("/Keys/Delay/Parameters/Sync", "On")
        self.assertTrue(css(d, 'details[data-path="/Bass/Synth"]').get_attribute("open"))
        # And back from the host's side.
        self.host.command("perf 0 0")
        self.wait(lambda d: chain() == ["Synth", "EQ", "Delay"], f"the host's switch was not shown: {chain()}")


class Link(SurfaceCase):
    def test_disconnect_and_reconnect(self):
        self.link_lost = True
        d = self.driver
        self.panel("/Keys/Synth")
        http = self.bridge.http
        self.bridge.stop()
        self.wait(lambda d: d.find_element(By.ID, "status").text.startswith("Disconnected"), "no disconnected state")
        self.assertEqual("disconnected", d.execute_script("return document.body.dataset.link"))
        d.save_screenshot(os.path.join(OPTS.out, "disconnected.png"))
        # The host moves on while the bridge is away; the page shows it once the bridge is back.
        self.host.command("param 0 0 1 0.9")
        self.bridge = harness.Bridge(OPTS.bridge_bin, self.host.address, OPTS.ui, http=http)
        self.addCleanup(self.bridge.stop)
        # The page may come back while the bridge still reads the host: it follows the namespace as it fills.
        self.wait(lambda d: d.find_element(By.ID, "status").text == "Connected", "never reconnected", timeout=15)
        self.wait_display("/Keys/Synth/Parameters/Resonance", "90 %")
        self.assertTrue(css(d, 'details[data-path="/Keys/Synth"]').get_attribute("open"), "the open panel closed")
        # Live again: a host change moves the control.
        self.host.command("param 0 0 1 0.1")
        self.wait_display("/Keys/Synth/Parameters/Resonance", "10 %")

    def test_learning_highlights_and_reveals_the_announced_control(self):
        d = self.driver
        d.set_window_size(800, 600)
        self.addCleanup(lambda: d.set_window_size(1280, 800))
        learn = css(d, "#learning")
        learn.click()
        self.wait(lambda d: learn.get_attribute("aria-pressed") == "true", "learning never came on")
        path = "/Drums/Compressor/Parameters/Attack"
        self.host.command("param 2 0 2 0.3")
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, f'.control.learned[data-path="{path}"]'),
                  "the announced control was not highlighted")
        self.assertTrue(css(d, 'details[data-path="/Drums/Compressor"]').get_attribute("open"))
        in_view = d.execute_script(
            "const r = arguments[0].getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight;",
            self.control(path))
        self.assertTrue(in_view, "the announced control is not in view")
        learn.click()
        self.wait(lambda d: learn.get_attribute("aria-pressed") == "false", "learning never went off")
        self.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, ".control.learned"), "the highlight stayed")


class LargeHost(SurfaceCase):
    """Only what is near the screen or open is drawn: 64 tracks of 2 plug-ins."""

    def setUp(self):
        params = [{"name": f"P{i:02d}", "value": 0.5} for i in range(2)]
        model = {"plugIns": [{"key": "qv.big", "name": "Big", "parameters": params}],
                 "features": {"TkLoadPlg": 1, "TkUnloadPlg": 1},
                 "tracks": [{"name": f"T{t:02d}", "chain": ["qv.big"] * 2} for t in range(64)]}
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        path = os.path.join(directory.name, "large.json")
        with open(path, "w") as f:
            json.dump(model, f)
        self.host = harness.Host(OPTS.host_bin, OPTS.module, model=path)
        self.addCleanup(self.host.stop)
        self.bridge = harness.Bridge(OPTS.bridge_bin, self.host.address, OPTS.ui)
        self.addCleanup(self.bridge.stop)
        # The bridge takes its time over 64 tracks, the more so under a sanitizer on a loaded machine.
        self.bridge.wait_for_node("/T63/Big.2/Parameters/P01", timeout=150)
        self.open_page()

    def test_renders_lazily(self):
        d = self.driver
        count = lambda sel: d.execute_script("return document.querySelectorAll(arguments[0]).length", sel)
        self.wait(lambda d: count(".track") == 64, f"64 track cards expected, {count('.track')} shown")
        # The cards on the screen are filled by an observer after they are drawn: count once the first is.
        self.wait(lambda d: self.chain("/T00") == ["Big", "Big.2"], "the first card never filled in")
        filled = count(".track .plugins")
        self.assertGreater(filled, 0)
        self.assertLess(filled, 24, "cards far below the screen were filled")
        self.assertEqual(0, count(".parameters .control"), "parameters drawn for closed panels")
        d.execute_script("document.querySelector('.track[data-path=\"/T63\"]').scrollIntoView()")
        self.wait(lambda d: self.chain("/T63") == ["Big", "Big.2"], "the last card never filled in")
        self.panel("/T63/Big.2")
        self.assertEqual(2, count(".parameters .control"))
        # A host change in an open panel far down still moves its control.
        self.host.command("param 63 1 1 0.125")
        self.wait(lambda d: abs(self.fader_value("/T63/Big.2/Parameters/P01") - round(0.125 * RAW)) <= 1)


class Knobs(SurfaceCase):
    def knob(self, path):
        return css(self.driver, f'.knob[data-path="{path}"]')

    def test_knobs_by_keyboard_drag_and_wheel(self):
        d = self.driver
        style = css(d, "#control-style")
        style.click()
        self.assertEqual("true", style.get_attribute("aria-pressed"))
        self.panel("/Keys/Synth")
        path = "/Keys/Synth/Parameters/Volume"
        dial = self.knob(path)
        self.assertEqual("slider", dial.get_attribute("role"))
        self.assertEqual("Volume, Synth, Keys", dial.get_attribute("aria-label"))
        self.assertEqual("Volume", self.control(path).find_element(By.CSS_SELECTOR, ".name").text)
        self.assertEqual(self.display(path), dial.get_attribute("aria-valuetext"))

        before, _ = self.host.parameter(0, 0, 3)
        dial.send_keys(Keys.ARROW_UP, Keys.ARROW_UP)
        self.wait(lambda d: abs(self.host.parameter(0, 0, 3)[0] - (before + 0.02)) < 2e-3, "two key steps never reached the host")
        self.wait(lambda d: dial.get_attribute("aria-valuenow") == str(round((before + 0.02) * 100)), "the knob never followed the echo")
        dial.send_keys(Keys.END)
        self.wait(lambda d: self.host.parameter(0, 0, 3)[0] == 1.0, "End never set the maximum")
        self.wait_display(path, "6.0 dB")
        self.assertEqual("6.0 dB", dial.get_attribute("aria-valuetext"))
        dial.send_keys(Keys.HOME)
        self.wait(lambda d: self.host.parameter(0, 0, 3)[0] == 0.0, "Home never set the minimum")
        # The drag starts from what the knob shows: wait for the echo of Home to reach it.
        self.wait(lambda d: dial.get_attribute("aria-valuenow") == "0", "the knob never showed the minimum")

        # A drag upwards turns it up (a whole turn is 200 px).
        ActionChains(d, duration=10).click_and_hold(dial).move_by_offset(0, -50).move_by_offset(0, -50).release().perform()
        self.wait(lambda d: 0.3 < self.host.parameter(0, 0, 3)[0] < 0.7, "the drag never reached the host")
        self.wait(lambda d: abs(int(dial.get_attribute("aria-valuenow")) - self.host.parameter(0, 0, 3)[0] * 100) < 1,
                  "the knob does not show the host's value")
        dragged = self.host.parameter(0, 0, 3)[0]
        d.save_screenshot(os.path.join(OPTS.out, "knobs.png"))
        # The wheel steps it, and does not scroll the page.
        scrolled = d.execute_script("return scrollY")
        ActionChains(d).scroll_from_origin(ScrollOrigin.from_element(dial), 0, -100).perform()
        self.wait(lambda d: abs(self.host.parameter(0, 0, 3)[0] - (dragged + 0.01)) < 2e-3, "the wheel never stepped it")
        self.assertEqual(scrolled, d.execute_script("return scrollY"))
        # A finger's drag downwards turns it down.
        stepped = self.host.parameter(0, 0, 3)[0]
        d.execute_script("arguments[0].scrollIntoView({block: 'center'})", dial)
        touch = ActionBuilder(d, mouse=PointerInput(interaction.POINTER_TOUCH, "finger"), duration=10)
        touch.pointer_action.move_to(dial).pointer_down().move_by(0, 40).move_by(0, 40).pointer_up()
        touch.perform()
        self.wait(lambda d: abs(self.host.parameter(0, 0, 3)[0] - (stepped - 0.4)) < 0.02, "the touch never turned it down")

        # The choice stays with the page; back to faders, the open panel follows at once.
        d.refresh()
        self.wait(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"), "the page never drew")
        self.panel("/Keys/Synth")
        self.assertTrue(self.knob(path))
        css(d, "#control-style").click()
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, f'input.fader[data-path="{path}"]'), "no fader after the toggle")
        self.assertFalse(d.find_elements(By.CSS_SELECTOR, ".knob"))


class TwoHosts(SurfaceCase):
    FIRST, SECOND = "/Quorvantis_Demo_Host", "/Quorvantis_Demo_Host.2"

    def setUp(self):
        self.host = harness.Host(OPTS.host_bin, OPTS.module)
        self.addCleanup(self.host.stop)
        self.second = harness.Host(OPTS.host_bin, OPTS.module)
        self.addCleanup(self.second.stop)
        self.second.command("tempo 90")  # tells the two apart
        self.second.show()
        self.bridge = harness.Bridge(OPTS.bridge_bin, [self.host.address, self.second.address], OPTS.ui)
        self.addCleanup(self.bridge.stop)
        for top in (self.FIRST, self.SECOND):
            self.bridge.wait_for_node(top + self.LAST_NODE)
        # The host read first keeps the plain name, whichever it is.
        with urllib.request.urlopen(self.bridge.url + self.FIRST + "/Engine/BPM/bpm?VALUE", timeout=5) as r:
            if json.load(r)["VALUE"][0] == 90:
                self.FIRST, self.SECOND = self.SECOND, self.FIRST
        self.open_page()

    def test_one_section_per_host_each_its_own(self):
        d = self.driver
        self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "section.host")) == 2, "not two host sections")
        names = {e.get_attribute("data-path"): e.find_element(By.CSS_SELECTOR, "h2.host-name").text
                 for e in d.find_elements(By.CSS_SELECTOR, "section.host")}
        self.assertEqual({"/Quorvantis_Demo_Host": "Quorvantis Demo Host",
                          "/Quorvantis_Demo_Host.2": "Quorvantis Demo Host.2"}, names)
        for top in (self.FIRST, self.SECOND):
            tracks = [e.text for e in d.find_elements(By.CSS_SELECTOR, f'section.host[data-path="{top}"] .track-name')]
            self.assertEqual(["Keys", "Bass", "Drums"], tracks, top)
        tempos = d.execute_script(
            "return Object.fromEntries([...document.querySelectorAll('.engine .tempo')].map(e =>"
            " [e.querySelector('.host-name').textContent, e.querySelector('.bpm-entry').value]))")
        second_name = "Quorvantis Demo Host" + (".2" if self.SECOND.endswith(".2") else "")
        first_name = "Quorvantis Demo Host" + (".2" if self.FIRST.endswith(".2") else "")
        self.assertEqual({second_name: "90.0", first_name: "120.0"}, tempos)

        # The second host's change moves its own control, not the first host's.
        resonance = "/Keys/Synth/Parameters/Resonance"
        self.panel(self.FIRST + "/Keys/Synth")
        self.panel(self.SECOND + "/Keys/Synth")
        first_text = self.display(self.FIRST + resonance)
        self.second.command("param 0 0 1 0.9")
        self.wait_display(self.SECOND + resonance, "90 %")
        self.assertEqual(first_text, self.display(self.FIRST + resonance))
        # And the page's change reaches the host it shows.
        volume = "/Keys/Synth/Parameters/Volume"
        self.control(self.FIRST + volume).find_element(By.CSS_SELECTOR, "input.fader").send_keys(Keys.END)
        self.wait(lambda d: self.host.parameter(0, 0, 3)[0] == 1.0, "the first host never took the change")
        self.assertNotEqual(1.0, self.second.parameter(0, 0, 3)[0])


class HugeHost(SurfaceCase):
    """64 tracks x 8 plug-ins x 512 parameters (262,144) by default (--huge), one host and bridge for the class."""

    PANEL = "/Track_63/Big.8"

    @classmethod
    def setUpClass(cls):
        cls.TRACKS, cls.PLUGINS, cls.PARAMETERS = (int(x) for x in OPTS.huge.split("x"))
        cls.PANEL = f"/Track_{cls.TRACKS - 1:02d}/Big.{cls.PLUGINS}"
        cls.DEEP = cls.PARAMETERS * 3 // 5  # a row far below the top of its list
        params = [{"name": f"P{i:03d}", "label": "%", "value": 0.5,
                   "display": {"format": "%.0f", "min": 0.0, "max": 100.0}} for i in range(cls.PARAMETERS)]
        model = {"plugIns": [{"key": "qv.big", "name": "Big", "programs": ["A", "B"], "parameters": params}],
                 "features": {"TkBank": 1, "TkLoadPlg": 1, "TkUnloadPlg": 1},
                 "tracks": [{"name": f"Track {t:02d}", "banks": ["One", "Two"], "chain": ["qv.big"] * cls.PLUGINS}
                            for t in range(cls.TRACKS)]}
        cls.directory = tempfile.TemporaryDirectory()
        path = os.path.join(cls.directory.name, "huge.json")
        with open(path, "w") as f:
            json.dump(model, f)
        cls.host = harness.Host(OPTS.host_bin, OPTS.module, model=path)
        try:
            cls.bridge = harness.Bridge(OPTS.bridge_bin, cls.host.address, OPTS.ui)
            # A debug build's bridge mirrors this in a minute or two; a sanitizer's takes longer.
            cls.bridge.wait_for_node(f"{cls.PANEL}/Parameters/P{cls.PARAMETERS - 1:03d}", timeout=900)
        except BaseException:
            cls.host.stop()
            raise
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.bridge.stop()
        cls.host.stop()
        cls.directory.cleanup()

    def setUp(self):
        self.open_page()

    def count(self, selector):
        return self.driver.execute_script("return document.querySelectorAll(arguments[0]).length", selector)

    def bridge_has(self, path, value, timeout=60.0):
        """Waits until the bridge's mirror has the host's value: a busy bridge may take a while over a lost push."""
        deadline = time.monotonic() + timeout
        while True:
            with urllib.request.urlopen(self.bridge.url + path + "?VALUE", timeout=10) as r:
                if abs(json.load(r)["VALUE"][0] - value) < 1e-4:
                    return
            if time.monotonic() > deadline:
                raise AssertionError(f"the bridge never had {value} at {path}")
            time.sleep(0.05)

    def listened(self):
        return self.driver.execute_script("return window.qvSurface.client.listening.size")

    def test_a_deep_parameter_opens_drags_and_reaches_the_host(self):
        d = self.driver
        self.assertEqual(64, self.count(".track"))
        self.assertEqual(0, self.count(".parameters .control"), "parameters drawn for closed panels")
        last = self.PANEL[:self.PANEL.rindex("/")]
        d.execute_script("document.querySelector(`.track[data-path='${arguments[0]}']`).scrollIntoView()", last)
        chain = ["Big"] + [f"Big.{i}" for i in range(2, self.PLUGINS + 1)]
        self.wait(lambda d: self.chain(last) == chain, "the last card never filled in")
        self.wait(lambda d: not self.chain("/Track_00"), "the first card, far above, stayed filled")
        details = self.panel(self.PANEL)
        self.assertEqual(f"{self.PARAMETERS} parameters", details.find_element(By.CSS_SELECTOR, ".count").text)
        drawn = self.count(".parameters .control")
        self.assertLess(drawn, 40, "rows far below the screen were drawn")
        self.assertLess(self.listened(), 120)

        # A row deep in the list comes in as the page scrolls to it; the first rows go, and stop being listened to.
        path = f"{self.PANEL}/Parameters/P{self.DEEP:03d}"
        d.execute_script(
            """const list = document.querySelector(`details[data-path='${arguments[0]}'] .parameters`);
               const top = list.getBoundingClientRect().top + scrollY + arguments[1] * 48;
               scrollTo(0, top - innerHeight / 2);""", self.PANEL, self.DEEP)
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, f'.control[data-path="{path}"]'), "the deep row never came")
        self.assertFalse(d.find_elements(By.CSS_SELECTOR, f'.control[data-path="{self.PANEL}/Parameters/P000"]'))
        self.assertLess(self.count(".parameters .control"), 40)
        self.assertLess(self.listened(), 120)
        self.assertFalse(d.execute_script(
            "return window.qvSurface.client.listening.has(arguments[0])", f"{self.PANEL}/Parameters/P000"))

        fader = self.control(path).find_element(By.CSS_SELECTOR, "input.fader")
        width = fader.size["width"]
        ActionChains(d, duration=10).click_and_hold(fader).move_by_offset(-width // 8, 0).move_by_offset(
            -width // 8, 0).release().perform()

        def settled():
            value, text = self.host.parameter(self.TRACKS - 1, self.PLUGINS - 1, self.DEEP)
            return (value, text) if value < 0.45 and abs(value - self.fader_value(path) / RAW) < 1e-3 else None

        value, text = self.wait(lambda d: settled(), "the host's value never matched the fader", timeout=60)
        self.wait_display(path, f"{text} %")

        # A row that was away while the host changed it shows the host's value when it comes back.
        first = f"{self.PANEL}/Parameters/P000"
        self.host.command(f"param {self.TRACKS - 1} {self.PLUGINS - 1} 0 0.25")
        self.bridge_has(first, 0.25)
        d.execute_script("document.querySelector(`details[data-path='${arguments[0]}']`).scrollIntoView()", self.PANEL)
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, f'.control[data-path="{first}"]'), "the first row never came back")
        self.wait_display(first, "25 %")

    def test_learning_opens_reads_and_reveals_a_deep_control(self):
        d = self.driver
        learn = css(d, "#learning")
        learn.click()
        self.wait(lambda d: learn.get_attribute("aria-pressed") == "true", "learning never came on")
        path = f"{self.PANEL}/Parameters/P{self.PARAMETERS - 1:03d}"
        self.host.command(f"param {self.TRACKS - 1} {self.PLUGINS - 1} {self.PARAMETERS - 1} 0.3")
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, f'.control.learned[data-path="{path}"]'),
                  "the announced control was not highlighted", timeout=30)
        self.assertTrue(css(d, f'details[data-path="{self.PANEL}"]').get_attribute("open"))
        in_view = d.execute_script(
            "const r = arguments[0].getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight;",
            self.control(path))
        self.assertTrue(in_view, "the announced control is not in view")
        self.wait_display(path, "30 %")
        learn.click()
        self.wait(lambda d: learn.get_attribute("aria-pressed") == "false", "learning never went off")


class Scenes(SurfaceCase):
    def bar_names(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#scenes .scene-recall')].map(b => b.textContent)")

    def current_scene(self):
        return self.driver.execute_script(
            "const b = document.querySelector('#scenes .scene-recall[aria-current=true]');"
            "return b ? b.textContent : null")

    def message(self):
        return css(self.driver, "#scenes .scene-message").text

    def test_save_recall_with_a_fade_and_delete_from_the_bar(self):
        d = self.driver
        self.panel("/Keys/Synth")
        self.assertEqual([], self.bar_names())
        name = css(d, "#scenes .scene-save input")
        name.send_keys("Verse é")
        css(d, "#scenes .scene-save button").click()
        self.wait(lambda d: self.bar_names() == ["Verse é"], f"the bar never showed the scene: {self.bar_names()}")
        self.assertTrue(os.path.isfile(os.path.join(self.bridge.snapshots, "Verse é.json")))

        # The host's own user turns the cutoff and the tempo; a recall from the bar brings both back.
        self.host.command("param 0 0 0 0.1")
        self.host.command("tempo 90")
        self.wait(lambda d: abs(self.host.parameter(0, 0, 0)[0] - 0.1) < 1e-3, "the host never changed")
        self.wait_display("/Keys/Synth/Parameters/Cutoff", "40 Hz")
        css(d, "#scenes .scene-recall").click()
        self.wait(lambda d: self.message().startswith("Recalled"), f"no report: {self.message()!r}")
        self.assertIn("2 restored", self.message())
        self.assertAlmostEqual(0.6, self.host.parameter(0, 0, 0)[0], delta=1 / RAW)
        self.assertEqual(120.0, self.host.tempo())
        self.wait_display("/Keys/Synth/Parameters/Cutoff", "1.26 kHz")
        self.assertEqual("Verse é", self.current_scene())

        # With a fade: the page shows the way there, and the host ends on the scene's value.
        self.host.command("param 0 0 0 0.0")
        self.wait_display("/Keys/Synth/Parameters/Cutoff", "20 Hz")
        fade = css(d, "#scenes .scene-fade input")
        fade.clear()
        fade.send_keys("1")
        shown = set()
        css(d, "#scenes .scene-recall").click()
        deadline = time.monotonic() + 15
        while not self.message().startswith("Recalled") and time.monotonic() < deadline:
            shown.add(self.display("/Keys/Synth/Parameters/Cutoff"))
            time.sleep(0.03)
        self.assertTrue(self.message().startswith("Recalled"), self.message())
        self.assertGreaterEqual(len(shown - {"20 Hz", "1.26 kHz"}), 3, f"no steps on the way: {shown}")
        self.assertAlmostEqual(0.6, self.host.parameter(0, 0, 0)[0], delta=1 / RAW)

        # A bad name is the bridge's clear error, shown in the bar; nothing is written.
        self.refusals = (("/bridge/snapshots/save", "status of 400"),)
        name.send_keys("a/b")
        css(d, "#scenes .scene-save button").click()
        self.wait(lambda d: "cannot hold '/'" in self.message(), f"no error shown: {self.message()!r}")
        self.assertEqual(["Verse é.json"], os.listdir(self.bridge.snapshots))

        css(d, "#scenes .scene-delete").click()
        d.switch_to.alert.accept()
        self.wait(lambda d: self.bar_names() == [], "the scene stayed in the bar")
        self.assertEqual([], os.listdir(self.bridge.snapshots))

    def test_a_recall_with_plug_ins_loads_what_went_and_says_so(self):
        d = self.driver
        self.panel("/Keys/EQ")
        css(d, "#scenes .scene-save input").send_keys("Live")
        css(d, "#scenes .scene-save button").click()
        self.wait(lambda d: self.bar_names() == ["Live"], f"the bar never showed the scene: {self.bar_names()}")
        # The host started with its EQ: which load item it is, the file says (written by hand).
        path = os.path.join(self.bridge.snapshots, "Live.json")
        with open(path, encoding="utf-8") as f:
            scene = json.load(f)
        for p in scene["plugIns"]:
            if p["path"] == "/Keys/EQ":
                p["load"] = "Quorvantis EQ"
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scene, f)
        self.host.command("unload 0 1")
        self.wait(lambda d: self.chain("/Keys") == ["Synth", "Delay"], f"the EQ stayed: {self.chain('/Keys')}")

        # Without the box ticked, nothing is loaded.
        css(d, "#scenes .scene-recall").click()
        self.wait(lambda d: self.message().startswith("Recalled"), f"no report: {self.message()!r}")
        self.assertNotIn("plug-ins", self.message())
        self.assertEqual(["Synth", "Delay"], self.chain("/Keys"))

        css(d, "#scenes .scene-plugins input").click()
        css(d, "#scenes .scene-recall").click()
        self.wait(lambda d: "plug-ins:" in self.message(), f"no plug-ins in the report: {self.message()!r}")
        self.assertIn("plug-ins: 1 loaded", self.message())
        self.wait(lambda d: "EQ" in self.chain("/Keys"), f"no EQ: {self.chain('/Keys')}")
        self.assertIn('position 1: "EQ" (qv.eq)', self.host_view())

    def test_a_scene_saved_elsewhere_appears_and_its_recall_is_marked(self):
        # Saved and recalled over the bridge's HTTP by another client: the bar follows.
        def post(what, body):
            request = urllib.request.Request(self.bridge.url + "/bridge/snapshots/" + what,
                                             data=json.dumps(body).encode(),
                                             headers={"Content-Type": "application/json"})
            deadline = time.monotonic() + 30
            while True:
                try:
                    with urllib.request.urlopen(request, timeout=30) as r:
                        return json.load(r)
                except urllib.error.HTTPError as e:
                    # 503 while the bridge still reads the host: what Retry-After asks for, then again.
                    if e.code != 503 or time.monotonic() > deadline:
                        raise
                    time.sleep(float(e.headers.get("Retry-After", "1")))

        post("save", {"name": "Chorus"})
        self.wait(lambda d: self.bar_names() == ["Chorus"], f"the bar never showed it: {self.bar_names()}")
        self.assertIsNone(self.current_scene())
        post("recall", {"name": "Chorus"})
        self.wait(lambda d: self.current_scene() == "Chorus", "the recall was never marked")


def main():
    global OPTS
    OPTS, rest = harness.options([("--huge", {"default": "64x8x512", "help": "TRACKS x PLUG-INS x PARAMETERS of the HugeHost tests"})])
    if not OPTS.browser:
        return harness.skip(OPTS.why)
    return harness.run_tests(rest)


if __name__ == "__main__":
    sys.exit(main())
