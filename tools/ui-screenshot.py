#!/usr/bin/env python3
"""Saves a screenshot of the web surface at URL as headless Chromium shows it, once the page has drawn the host
(with the first plug-in of each track opened).   tools/ui-screenshot.py URL FILE.png [WIDTHxHEIGHT]"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    url, out = sys.argv[1], sys.argv[2]
    width, height = (int(n) for n in (sys.argv[3] if len(sys.argv) > 3 else "1280x900").split("x"))
    try:
        import harness
        from selenium.webdriver.common.by import By
    except ImportError as e:
        print(f"ui-screenshot: {e} (tools/bootstrap.sh installs python3-selenium)", file=sys.stderr)
        return 1
    browser, why = harness.find_browser()
    if not browser:
        print(f"ui-screenshot: {why}", file=sys.stderr)
        return 1
    driver = harness.start_browser(*browser, width=width, height=height)
    try:
        driver.get(url)
        harness.wait_until(driver, lambda d: d.execute_script("return document.body.dataset.ready === 'true'"), 15)
        for track in driver.find_elements(By.CSS_SELECTOR, ".track"):
            first = track.find_elements(By.CSS_SELECTOR, "details.plugin summary")
            if first:
                first[0].click()
        harness.wait_until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, ".parameters .control"), 5)
        driver.save_screenshot(out)
    finally:
        driver.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
