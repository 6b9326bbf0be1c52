"""Headless Chromium driven through selenium, set up so that it never reaches the network."""

import json
import os
import shutil
import sys
import tempfile
import unittest

SKIP_EXIT = 77  # CTest's SKIP_RETURN_CODE for these suites

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
WIDTH, HEIGHT = 380, 580


def missing_browser():
    """The reason the browser tests cannot run here, or None."""
    if not os.path.exists(CHROMIUM):
        return "chromium is not installed (scripts/setup.sh installs it)"
    if not os.path.exists(CHROMEDRIVER):
        return "chromium-driver is not installed (scripts/setup.sh installs it)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed for %s" % sys.executable
    return None


class Browser:
    def __init__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="kestrune-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--disable-features=Translate,MediaRouter,OptimizationHints",
                     "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (WIDTH, HEIGHT)):
            opts.add_argument(flag)
        opts.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": WIDTH, "height": HEIGHT, "deviceScaleFactor": 1, "mobile": False})

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def open(self, url):
        self.driver.get(url)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return e ? e.textContent.trim() : null;",
                       element_id)

    def click(self, element_id):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.ID, element_id).click()

    def wait_for(self, predicate, timeout=5.0, message="condition"):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: predicate())
        except Exception:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, message)) from None

    def wait_text(self, element_id, expected, timeout=5.0):
        self.wait_for(lambda: self.text(element_id) == expected, timeout,
                      "#%s to read %r (it reads %r)" % (element_id, expected, self.text(element_id)))

    def requested_urls(self):
        """Every URL the page asked the network stack for since the last call."""
        urls = []
        for entry in self.driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            if msg.get("method") == "Network.requestWillBeSent":
                urls.append(msg["params"]["request"]["url"])
        return urls

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.driver.save_screenshot(path)


def run_suite(module_name):
    """unittest main that turns 'nothing could run' into CTest's skip code."""
    reason = missing_browser()
    if reason:
        print("SKIPPED: " + reason)
        sys.exit(SKIP_EXIT)
    result = unittest.main(module=module_name, exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
