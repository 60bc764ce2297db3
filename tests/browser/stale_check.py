#!/usr/bin/python3
"""Watches the line screen while the service stops answering.

Loads URL (the line screen) in headless Chromium at 1920x1080, waits for the
page's script to have filled in the status once and prints

  READY <json>

then (the caller stops the service) waits until the page gets no answer
and prints

  STALE <json>

with the band's text, whether the screen is marked stale, the stale mark's
text and the figures' opacity; saves a screenshot to --shot. Exit status 0
when the figures are dimmed (opacity below 0.5) and the mark names the time
of the last answer, 1 otherwise, 2 when chromium cannot start.
"""

import argparse
import json
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402

STATE = """(function(){
  var screen=document.getElementById('screen'), mark=document.getElementById('stale-mark');
  var total=document.getElementById('display-total');
  return {updates: window.korvelUpdates||0,
    stale: !!screen && screen.classList.contains('stale'),
    mark: mark && !mark.hidden ? mark.textContent : null,
    band: (document.getElementById('band-text')||{}).textContent||null,
    opacity: total ? parseFloat(window.getComputedStyle(total).opacity) : null};
})()"""


def watch(browser, shot, timeout):
    seen, ready = devtools.poll(browser, STATE, lambda s: s and s["updates"] >= 1, timeout)
    print("READY", json.dumps(ready), flush=True)
    if not seen or ready["stale"]:
        return 1
    seen, stale = devtools.poll(browser, STATE, lambda s: s["stale"], timeout)
    browser.screenshot(shot)
    print("STALE", json.dumps(stale), flush=True)
    ok = (seen and stale["opacity"] is not None and stale["opacity"] < 0.5
          and (stale["mark"] or "").startswith("figures of ")
          and stale["band"] == "no answer from the service")
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--shot", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    return devtools.run_check(args.url, 1920, 1080,
                              lambda browser: watch(browser, args.shot, args.timeout))


if __name__ == "__main__":
    sys.exit(main())
