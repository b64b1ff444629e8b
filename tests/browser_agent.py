#!/usr/bin/python3
"""Headless Chromium for the web page tests, driven through Debian's
chromium-driver and python3-selenium by commands on standard input, one JSON
object a line; each gets one JSON line back: {"ok": true, "value": ...} or
{"ok": false, "error": "..."}. The first line, once the browser runs, has
its profile folder as value.

  {"do": "open", "url": U, "width": W, "height": H}  a viewport of W x H
  {"do": "size", "width": W, "height": H}           (a phone below 500 px)
  {"do": "type", "id": I, "text": T}                types into an element and submits its form
  {"do": "wait", "js": E, "seconds": S}             until the expression E is truthy; its value
  {"do": "js", "js": E}                             the value of E
  {"do": "screenshot", "path": P}
  {"do": "console"}                                 the browser's log entries since the last call
  {"do": "window"}                                  a new window, made the current one; its handle
  {"do": "handle"}                                  the current window's handle
  {"do": "switch", "handle": H}
  {"do": "minimize"} / {"do": "restore"}            the current window (its pages hidden / shown)
  {"do": "quit"}

The browser runs with a profile in a temporary folder, removed at the end,
and without its sandbox (the tests run as root in CI); nothing else runs so.
"""
import json
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def start(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                     "--lang=ru", "--user-data-dir=" + profile):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def size(driver, width, height):
    # The viewport itself, as a phone or a screen of that size has it.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 500})


def run(driver, command):
    what = command["do"]
    if what == "open":
        size(driver, command["width"], command["height"])
        driver.get(command["url"])
        return None
    if what == "size":
        size(driver, command["width"], command["height"])
        return None
    if what == "type":
        field = driver.find_element(By.ID, command["id"])
        field.clear()
        field.send_keys(command["text"])
        field.submit()
        return None
    if what == "wait":
        try:
            return WebDriverWait(driver, command["seconds"], poll_frequency=0.1).until(
                lambda d: d.execute_script("return " + command["js"]))
        except TimeoutException:
            raise RuntimeError("not within %s s: %s" % (command["seconds"], command["js"])) from None
    if what == "js":
        return driver.execute_script("return " + command["js"])
    if what == "screenshot":
        if not driver.save_screenshot(command["path"]):
            raise RuntimeError("no screenshot")
        return command["path"]
    if what == "console":
        return driver.get_log("browser")
    if what == "window":
        driver.switch_to.new_window("window")
        return driver.current_window_handle
    if what == "handle":
        return driver.current_window_handle
    if what == "switch":
        driver.switch_to.window(command["handle"])
        return None
    if what == "minimize":
        driver.minimize_window()
        return None
    if what == "restore":
        driver.maximize_window()
        return None
    raise RuntimeError("unknown command " + what)


def main():
    profile = tempfile.mkdtemp(prefix="talvik-chromium-")
    driver = None
    try:
        driver = start(profile)
        print(json.dumps({"ok": True, "value": profile}), flush=True)
        for line in sys.stdin:
            command = json.loads(line)
            if command["do"] == "quit":
                break
            try:
                answer = {"ok": True, "value": run(driver, command)}
            except Exception as e:  # every failure goes back to the test, which judges it
                answer = {"ok": False, "error": "%s: %s (%s)" % (type(e).__name__, str(e).split("\n")[0], line.strip())}
            print(json.dumps(answer, ensure_ascii=False), flush=True)
    except Exception as e:
        print(json.dumps({"ok": False, "error": "%s: %s" % (type(e).__name__, e)}), flush=True)
        return 1
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
