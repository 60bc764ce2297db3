#!/usr/bin/python3
"""Opens the service's dashboard in headless Chromium and reports what it shows.

Drives chromium with the DevTools driver beside it (devtools.py). Steps:

  1. load URL and wait until the page's script has filled in the status once;
     print "FIRST <json>";
  2. wait until the open batch's count or the day's total on the page
     changes, without a reload; print "CHANGED <json>";
  3. wait until the page shows the camera as out: the source no longer
     connected, the band amber or red, the live view's "camera offline
     since ..." notice in place of the picture and a frame rate of 0; print
     "FINAL <json>" and save a screenshot to SHOT.

Each <json> holds the texts of the page's fields and window.korvelLoadedAt
(set once per page load). Exit status 0 when all steps were seen, 1 on a
timeout (the last snapshot is printed as "LAST <json>"), 2 when chromium
cannot start.
"""

import argparse
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402

FIELDS = ["camera-name", "counting-date", "batch-number", "batch-count", "total-count",
          "total-batches", "display-total", "source-state", "health", "fps"]

SNAPSHOT = (
    "(function(){var o={};" + json.dumps(FIELDS) + ".forEach(function(id){"
    "var e=document.getElementById(id);o[id]=e?e.textContent:null;});"
    "o.loadedAt=window.korvelLoadedAt;o.updates=window.korvelUpdates;"
    "o.rows=document.querySelectorAll('#today tbody tr').length;"
    "var band=document.getElementById('band');o.band=band?band.className:null;"
    "var n=document.getElementById('live-notice');"
    "o.liveNotice=n&&!n.hidden?n.textContent:null;"
    "var img=document.getElementById('live');o.liveShown=!!img&&!img.hidden;"
    "o.lastBatches=document.querySelectorAll('#last-batches li a').length;"
    "return o;})()")


def camera_out(s):
    return (s["source-state"] in ("reconnecting", "ended")
            and s["band"] in ("band amber", "band red")
            and (s["liveNotice"] or "").startswith("camera offline since ")
            and not s["liveShown"] and s["fps"] == "0.0")


def report(tag, snap):
    print(tag, json.dumps(snap), flush=True)


def follow(browser, shot, timeout):
    """The three steps on the open page; the exit status."""
    seen, first = devtools.poll(
        browser, SNAPSHOT, lambda s: s and (s.get("updates") or 0) >= 1, timeout)
    if not seen:
        report("LAST", first)
        return 1
    report("FIRST", first)
    seen, changed = devtools.poll(
        browser, SNAPSHOT,
        lambda s: s["batch-count"] != first["batch-count"]
        or s["display-total"] != first["display-total"], timeout)
    if not seen:
        report("LAST", changed)
        return 1
    report("CHANGED", changed)
    seen, final = devtools.poll(browser, SNAPSHOT, camera_out, timeout)
    if not seen:
        report("LAST", final)
        return 1
    # One more poll after the state change, so every field is of the same answer.
    updates = final["updates"]
    _, final = devtools.poll(browser, SNAPSHOT, lambda s: s["updates"] > updates + 1, 10)
    final["outAt"] = time.time()
    browser.screenshot(shot)
    report("FINAL", final)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--shot", required=True, help="PNG file for the final screenshot")
    ap.add_argument("--timeout", type=float, default=90)
    args = ap.parse_args()
    return devtools.run_check(args.url, 1280, 1000,
                              lambda browser: follow(browser, args.shot, args.timeout))


if __name__ == "__main__":
    sys.exit(main())
