"""Drives Debian's Chromium through chromedriver over the phone's site.

usage: browser.py BASE PASSWORD NEW_TZ IMAGE SCREENSHOT PROFILE

Prints one "name=value" line per observation for the calling test.
"""
import os
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

base, password, new_tz, image, screenshot, profile = sys.argv[1:7]
host = base.split("//", 1)[1]

options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for arg in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--window-size=1000,700"):
    options.add_argument(arg)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
driver.set_page_load_timeout(20)


def report(name, value):
    print("%s=%s" % (name, str(value).replace("\n", " ")), flush=True)


def has(element_id):
    return len(driver.find_elements(By.ID, element_id)) > 0


def appears(element_id):
    """After a click: the answer page may still be loading."""
    try:
        WebDriverWait(driver, 10).until(expected_conditions.presence_of_element_located((By.ID, element_id)))
        return True
    except TimeoutException:
        return False


try:
    driver.get(base + "/")
    report("root_url", driver.current_url)
    report("root_form", has("settings"))

    driver.get("http://admin:wrong@%s/cgi-bin/index.csp" % host)
    report("wrong_form", has("settings"))

    driver.get("http://admin:%s@%s/cgi-bin/index.csp" % (password, host))
    report("form", has("settings"))
    field = driver.find_element(By.ID, "TZ")
    report("tz_shown", field.get_attribute("value"))
    field.clear()
    field.send_keys(new_tz)
    driver.find_element(By.ID, "save").click()
    report("saved", appears("saved"))
    report("tz_after", driver.find_element(By.ID, "TZ").get_attribute("value") if has("TZ") else "")
    driver.save_screenshot(screenshot)

    driver.get(base + "/cgi-bin/upload.csp")
    driver.find_element(By.ID, "image").send_keys(image)
    driver.find_element(By.ID, "send").click()
    report("uploaded", appears("uploaded"))

    driver.get(base + "/cgi-bin/reboot.csp")
    driver.find_element(By.ID, "restart").click()
    report("rebooting", appears("rebooting"))
finally:
    driver.quit()
