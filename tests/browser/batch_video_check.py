#!/usr/bin/python3
"""Opens a batch's page in headless Chromium and reports whether its video plays.

Drives chromium with the DevTools driver beside it (devtools.py). Loads URL,
waits until the page's <video> element has loaded the recorded segment's
metadata (or failed), then presses the "watch" button of the last counted
chicken and waits until the player has sought to that crossing's moment (it
plays on from there, so up to 2 s past it counts). Prints one line
"VIDEO <json>" with what the element reports (readyState, duration,
currentTime, the error code, the source, the crossing's offset, the page's
rows) and saves a screenshot to SHOT. Exit status 0 when the video loaded
and sought, 1 when it did not within the timeout (the json says how far it
got), 2 when chromium cannot start.
"""

import argparse
import json
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402

STATE = """(function(){
  var v = document.getElementById('player');
  var buttons = document.querySelectorAll('button.watch');
  var o = {rows: document.querySelectorAll('#crossings tbody tr').length,
           watch_buttons: buttons.length,
           outage: (document.getElementById('outage') || {}).textContent || null,
           warning: !!document.getElementById('outage-warning')};
  if (!v) { o.player = false; return o; }
  o.player = true;
  o.src = v.currentSrc;
  o.ready_state = v.readyState;
  o.duration = isFinite(v.duration) ? v.duration : null;
  o.current_time = v.currentTime;
  o.error = v.error ? v.error.code : null;
  o.can_play_mp4 = v.canPlayType('video/mp4; codecs="avc1.640028"');
  o.video_width = v.videoWidth;
  return o;
})()"""


def play(browser, shot, timeout):
    """Loads the video and seeks to the last crossing; the exit status."""
    loaded, state = devtools.poll(
        browser, STATE,
        lambda s: not s.get("player") or s.get("error") is not None
        or (s.get("ready_state") or 0) >= 1, timeout)
    if not loaded or not state.get("player") or state.get("error") is not None:
        print("VIDEO", json.dumps(state), flush=True)
        return 1
    # The last crossing's moment: press its button, wait for the seek.
    target = browser.evaluate(
        "(function(){var b=document.querySelectorAll('button.watch');"
        "if(!b.length)return null;var l=b[b.length-1];l.click();"
        "return {src:l.dataset.src,t:Number(l.dataset.t)};})()")
    if target is None:
        print("VIDEO", json.dumps(state), flush=True)
        return 1
    sought, state = devtools.poll(
        browser, STATE,
        lambda s: s.get("error") is not None or (
            (s.get("ready_state") or 0) >= 2 and s.get("src", "").endswith(target["src"])
            and target["t"] - 0.05 <= (s.get("current_time") or 0) < target["t"] + 2),
        timeout)
    state["target"] = target
    browser.screenshot(shot)
    print("VIDEO", json.dumps(state), flush=True)
    return 0 if sought and state.get("error") is None else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--shot", required=True, help="PNG file for the screenshot")
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    return devtools.run_check(args.url, 1280, 1100,
                              lambda browser: play(browser, args.shot, args.timeout))


if __name__ == "__main__":
    sys.exit(main())
