#!/usr/bin/python3
"""Opens the plant page in headless Chromium, at a wall screen's size and a
phone's, and reports what it shows.

Drives chromium with the DevTools driver beside it (devtools.py). For each
size (1920x1080, then 390x844 as a phone), it loads URL and prints

  SHOWN <size> <json>

where <json> holds the page's width and its document's scroll width (a
scroll width above the width is a horizontal overflow), the plant total,
and per line (by its data-camera) its figure and its state, and saves a
screenshot to <shots>/plant_<size>.png; then, for each --also path (the
history, a batch list), it loads URL + path and prints

  PAGE <size> <path> <json>

with the page's width and scroll width, and saves <shots>/plant_<size>_<n>.png.
Exit status 0 when every page was shown, 1 when the page did not load in time, 2 when chromium cannot start.
"""

import argparse
import json
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402

SNAPSHOT = (
    "(function(){var o={lines:{}};"
    "o.width=window.innerWidth;o.scrollWidth=document.documentElement.scrollWidth;"
    "var t=document.getElementById('plant-total');o.total=t?t.textContent:null;"
    "document.querySelectorAll('section.line').forEach(function(s){"
    "var f=s.querySelector('[data-figure=chickens]');"
    "var b=s.querySelector('.badge');"
    "o.lines[s.dataset.camera]={chickens:f?f.textContent:null,state:s.dataset.state,"
    "badge:b?b.textContent:null};});"
    "o.svgTexts=document.querySelectorAll('svg text').length;"
    "return o;})()")

SIZES = [("1920x1080", 1920, 1080, False), ("390x844", 390, 844, True)]


GEOMETRY = ("({width:window.innerWidth,scrollWidth:document.documentElement.scrollWidth,"
            "title:document.title})")


def load(browser, url, timeout):
    browser.call("Page.navigate", {"url": url})
    browser.wait_event("Page.loadEventFired", timeout)


def show(browser, url, also, shots, timeout):
    for name, width, height, mobile in SIZES:
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": width, "height": height, "deviceScaleFactor": 1,
                      "mobile": mobile})
        load(browser, url, timeout)
        seen, snap = devtools.poll(browser, SNAPSHOT,
                                   lambda s: s and s.get("total") is not None, timeout)
        if not seen:
            print("LAST", name, json.dumps(snap), flush=True)
            return 1
        browser.screenshot(os.path.join(shots, f"plant_{name}.png"))
        print("SHOWN", name, json.dumps(snap), flush=True)
        for n, path in enumerate(also, 1):
            load(browser, url.rstrip("/") + path, timeout)
            browser.screenshot(os.path.join(shots, f"plant_{name}_{n}.png"))
            print("PAGE", name, path, json.dumps(browser.evaluate(GEOMETRY)), flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--shots", required=True, help="folder of the screenshots")
    ap.add_argument("--also", action="append", default=[], help="another path to load")
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    return devtools.run_check(args.url, 1920, 1080,
                              lambda browser: show(browser, args.url, args.also, args.shots,
                                                                 args.timeout))


if __name__ == "__main__":
    sys.exit(main())
