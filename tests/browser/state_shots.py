#!/usr/bin/python3
"""Screenshots of the line screen in one state, for the documentation.

Opens BASE/?kiosk=1 at 1920x1080 and BASE/ on a 390x844 phone in headless
Chromium; on each, waits until the page shows the state asked for, then
saves OUT/<state>-<width>x<height>.png. The states, as the page shows them:

  counting         the band says "counting" and a batch is open
  between-batches  the band says "counting" and no batch is open
  camera-out       the band says "camera offline ..."
  ended            the band says "source ended ..."

Prints "SHOT <path>" per screenshot. Exit status 0 when both were taken,
1 when the state did not show within --timeout seconds, 2 when chromium
cannot start.
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402

SCREENS = [(1920, 1080, False, "/?kiosk=1"), (390, 844, True, "/")]

STATE = """(function(){
  var band=document.getElementById('band-text'), count=document.getElementById('batch-count');
  return {band: band ? band.textContent : '', idle: !count || count.classList.contains('idle'),
          updates: window.korvelUpdates || 0};
})()"""

SHOWS = {
    "counting": lambda s: s["band"] == "counting" and not s["idle"],
    "between-batches": lambda s: s["band"] == "counting" and s["idle"],
    "camera-out": lambda s: s["band"].startswith("camera offline"),
    "ended": lambda s: s["band"].startswith("source ended"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("base", help="the service's address, e.g. http://127.0.0.1:8080")
    parser.add_argument("state", choices=sorted(SHOWS))
    parser.add_argument("--out", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    base = args.base.rstrip("/")
    shows = SHOWS[args.state]

    def shoot(browser):
        for width, height, mobile, path in SCREENS:
            browser.set_viewport(width, height, mobile)
            browser.navigate(base + path)
            seen, state = devtools.poll(
                browser, STATE, lambda s: s and s["updates"] >= 2 and shows(s), args.timeout)
            if not seen:
                print(f"STATE not {args.state} at {width}x{height}: {state}", flush=True)
                return 1
            time.sleep(0.5)  # the live picture's frame and the layout settle
            shot = os.path.join(args.out, f"{args.state}-{width}x{height}.png")
            browser.screenshot(shot)
            print("SHOT", shot, flush=True)
        return 0

    return devtools.run_check(base + "/", 1920, 1080, shoot)


if __name__ == "__main__":
    sys.exit(main())
