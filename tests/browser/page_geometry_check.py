#!/usr/bin/python3
"""Opens each page of the service at three screen sizes and measures it.

For every path given and every screen (1280x900, 1920x1080 and a phone's
390x844), loads BASE + path in headless Chromium, waits until the page has
settled (the line-screen view's script has filled in the status once),
saves a screenshot to OUT/<name>-<width>x<height>.png and prints one line

  PAGE <json>

with the path, the screen, the document's width (scrollWidth) against the
screen's, the number of tables that scroll inside their box, the height of the open batch's count (#batch-count), the band's
class and text, the live notice, the frame rate shown, the first slot of
the per-hour chart and the number of slots and empty slots of the days'
chart. Exit status 0 when every page fits its screen (no horizontal
scrolling) and the count is at least 15 % of the screen's height on the
line-screen view, 1 otherwise, 2 when chromium cannot start.
"""

import argparse
import json
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402

SCREENS = [(1280, 900, False), (1920, 1080, False), (390, 844, True)]
MIN_COUNT_SHARE = 0.15

MEASURE = """(function(){
  function text(sel){var e=document.querySelector(sel);return e?e.textContent:null;}
  function shown(sel){var e=document.querySelector(sel);return !!e&&!e.hidden&&e.offsetParent!==null;}
  var count=document.getElementById('batch-count');
  var hourChart=null, dayChart=null;
  document.querySelectorAll('figure').forEach(function(f){
    var h=f.querySelector('h2'); if(!h) return;
    if(h.textContent.indexOf('per hour')>=0) hourChart=f;
    if(h.textContent.indexOf('per day')>=0) dayChart=f;
  });
  var firstHour=null;
  if(hourChart){var t=hourChart.querySelector('rect title');firstHour=t?t.textContent:null;}
  return {
    docWidth: document.documentElement.scrollWidth,
    viewWidth: window.innerWidth,
    viewHeight: window.innerHeight,
    countHeight: count ? count.getBoundingClientRect().height : null,
    band: (document.getElementById('band')||{}).className || null,
    bandText: text('#band-text'),
    liveNotice: shown('#live-notice') ? text('#live-notice') : null,
    fps: text('#fps'),
    updates: window.korvelUpdates || 0,
    scrollingBoxes: Array.prototype.filter.call(document.querySelectorAll('.tablebox'),
      function(b){return b.scrollWidth > b.clientWidth + 1;}).length,
    firstHourSlot: firstHour,
    daySlots: dayChart ? dayChart.querySelectorAll('rect').length : null,
    emptyDaySlots: dayChart ? dayChart.querySelectorAll('rect.slot').length : null
  };
})()"""


def shot_name(path, width, height):
    name = re.sub(r"[^A-Za-z0-9]+", "_", path).strip("_") or "line"
    return f"{name}-{width}x{height}.png"


def measure_all(browser, base, paths, out):
    ok = True
    for width, height, mobile in SCREENS:
        browser.set_viewport(width, height, mobile)
        for path in paths:
            browser.navigate(base + path)
            line_view = path == "/"
            _, m = devtools.poll(browser, MEASURE,
                                 lambda v: v and (not line_view or v["updates"] >= 2), 15)
            time.sleep(0.3)  # the live picture's first frame and the layout settle
            m = browser.evaluate(MEASURE)
            browser.screenshot(os.path.join(out, shot_name(path, width, height)))
            m.update({"path": path, "screen": [width, height]})
            # A phone widens its layout to fit a page that overflows: the
            # screen's width is the measure, not the window's.
            fits = m["docWidth"] <= width
            tall = not line_view or (m["countHeight"] or 0) >= MIN_COUNT_SHARE * height
            m["fits"], m["countTallEnough"] = fits, tall
            ok = ok and fits and tall
            print("PAGE", json.dumps(m), flush=True)
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base", help="the service's URL without the trailing slash")
    ap.add_argument("paths", nargs="+", help="the pages' paths, starting with /")
    ap.add_argument("--out", required=True, help="folder for the screenshots")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    return devtools.run_check(args.base + "/login", 1280, 900,
                              lambda browser: measure_all(browser, args.base, args.paths, args.out))


if __name__ == "__main__":
    sys.exit(main())
