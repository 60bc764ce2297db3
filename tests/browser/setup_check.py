#!/usr/bin/python3
"""Drags the counting line on the setup page in headless Chromium, as an installer would.

Drives chromium with the DevTools driver beside it (devtools.py). Opens
BASE/login and signs in with TOKEN, opens BASE/setup, waits for the live
picture, then with the mouse (pointer events, as a finger sends them too):
drags the line's middle sideways to the fraction --drag-to of the
picture's width, chooses "left to right", and reads the settings lines
(the vertical line); saves a screenshot to --shot; then drags the line's
lower end to --slant-to X,Y (fractions) and reads the settings lines again
(the slanted line); asks for a new reference view with the page's button
and reads the page it leads to; finally opens the page at a phone's size
(390 x 844), checks that it does not overflow the screen's width and
drags the line there with a touch, and saves --phone-shot.

With --band-shot FILE instead, it opens BASE/ and waits until the health
band says the view changed, then saves FILE.

Prints one line "SETUP <json>". Exit status 0 when every step was seen,
1 when one was not in time, 2 when chromium cannot start.
"""

import argparse
import json
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402

PICTURE_READY = ("(function(){var i=document.getElementById('setup-picture');"
                 "return !!(i&&i.naturalWidth>0&&window.korvelSetup);})()")
SETTINGS = "window.korvelSetup.settings"


def sign_in(browser, token):
    browser.evaluate(
        "(function(){var f=document.querySelector('form[action=\"/login\"]');"
        f"f.querySelector('input[name=token]').value={json.dumps(token)};f.submit();}})()")
    browser.wait_event("Page.loadEventFired", 60)


def point(browser, fx, fy):
    """The page coordinates of the fractions (fx, fy) of the picture."""
    return browser.evaluate(
        "(function(){var b=document.getElementById('setup-overlay').getBoundingClientRect();"
        f"return [b.left+b.width*{fx}, b.top+b.height*{fy}];}})()")


def scroll_to_stage(browser):
    browser.evaluate("document.getElementById('setup-stage').scrollIntoView({block:'start'})")


def mouse_drag(browser, start, end, steps=8):
    browser.call("Input.dispatchMouseEvent", {"type": "mousePressed", "x": start[0],
                                              "y": start[1], "button": "left", "clickCount": 1})
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i / steps
        y = start[1] + (end[1] - start[1]) * i / steps
        browser.call("Input.dispatchMouseEvent",
                     {"type": "mouseMoved", "x": x, "y": y, "button": "left", "buttons": 1})
    browser.call("Input.dispatchMouseEvent", {"type": "mouseReleased", "x": end[0], "y": end[1],
                                              "button": "left", "clickCount": 1})


def touch_drag(browser, start, end, steps=8):
    browser.call("Input.dispatchTouchEvent",
                 {"type": "touchStart", "touchPoints": [{"x": start[0], "y": start[1]}]})
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i / steps
        y = start[1] + (end[1] - start[1]) * i / steps
        browser.call("Input.dispatchTouchEvent",
                     {"type": "touchMove", "touchPoints": [{"x": x, "y": y}]})
    browser.call("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})


def line_middle(browser):
    return browser.evaluate(
        "(function(){var l=window.korvelSetup.line;return [(l.x0+l.x1)/2,(l.y0+l.y1)/2];})()")


def setup(browser, base, token, drag_to, slant_to, shot, phone_shot):
    seen = {}
    sign_in(browser, token)
    browser.navigate(base + "/setup")
    ok, _ = devtools.poll(browser, PICTURE_READY, bool, 30)
    if not ok:
        print("SETUP", json.dumps({"error": "no live picture"}), flush=True)
        return 1
    scroll_to_stage(browser)
    seen["first"] = browser.evaluate(SETTINGS)
    mx, my = line_middle(browser)
    mouse_drag(browser, point(browser, mx, 0.5), point(browser, drag_to, 0.5))
    browser.evaluate("document.querySelector('input[name=direction][value=ltr]').click()")
    seen["vertical"] = browser.evaluate(SETTINGS)
    seen["note"] = browser.evaluate("document.getElementById('setup-note').textContent")
    browser.screenshot(shot)
    # The lower end, pressed just inside the picture's bottom edge.
    x1 = browser.evaluate("window.korvelSetup.line.x1")
    mouse_drag(browser, point(browser, x1, 0.995), point(browser, slant_to[0], slant_to[1]))
    seen["slanted"] = browser.evaluate(SETTINGS)
    browser.evaluate("document.getElementById('take-reference').click()")
    browser.wait_event("Page.loadEventFired", 60)
    seen["reference_page"] = browser.evaluate("location.pathname + location.search")
    seen["reference_asked"] = browser.evaluate("!!document.getElementById('reference-asked')")

    browser.set_viewport(390, 844, mobile=True)
    browser.call("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 1})
    browser.navigate(base + "/setup")
    devtools.poll(browser, PICTURE_READY, bool, 30)
    seen["phone_overflow"] = browser.evaluate(
        "document.documentElement.scrollWidth - window.innerWidth")
    scroll_to_stage(browser)
    mx, my = line_middle(browser)
    touch_drag(browser, point(browser, mx, 0.5), point(browser, 0.6, 0.5))
    seen["phone"] = browser.evaluate(SETTINGS)
    browser.screenshot(phone_shot)
    print("SETUP", json.dumps(seen), flush=True)
    return 0


def band(browser, base, token, shot):
    sign_in(browser, token)
    browser.navigate(base + "/")
    ok, text = devtools.poll(
        browser, "(document.getElementById('band-text')||{}).textContent||''",
        lambda t: "view changed" in t, 60)
    # The live view beside it, for the picture (a few seconds at most).
    devtools.poll(browser, "(function(){var i=document.getElementById('live');"
                  "return !!(i&&i.naturalWidth>0);})()", bool, 10)
    browser.screenshot(shot)
    print("SETUP", json.dumps({"band": text}), flush=True)
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base", help="http://host:port of the service")
    ap.add_argument("token")
    ap.add_argument("--drag-to", type=float, default=0.3)
    ap.add_argument("--slant-to", default="0.7,0.9")
    ap.add_argument("--shot")
    ap.add_argument("--phone-shot")
    ap.add_argument("--band-shot")
    args = ap.parse_args()
    base = args.base.rstrip("/")
    if args.band_shot:
        check = lambda browser: band(browser, base, args.token, args.band_shot)  # noqa: E731
    else:
        slant = [float(v) for v in args.slant_to.split(",")]
        check = lambda browser: setup(browser, base, args.token, args.drag_to, slant,  # noqa: E731
                                      args.shot, args.phone_shot)
    return devtools.run_check(base + "/login", 1280, 1000, check)


if __name__ == "__main__":
    sys.exit(main())
