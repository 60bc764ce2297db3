#!/usr/bin/python3
"""Opens the service's dashboard in headless Chromium and reports what it shows.

Drives Debian's chromium through the DevTools protocol over a pipe
(--remote-debugging-pipe: commands on fd 3, replies on fd 4, each message
JSON ended by a NUL byte), so no extra library is needed. Steps:

  1. load URL and wait until the page's script has filled in the status once;
     print "FIRST <json>";
  2. wait until the open batch's count or the day's total on the page
     changes, without a reload; print "CHANGED <json>";
  3. wait until the page shows the source as no longer connected; print
     "FINAL <json>" and save a screenshot to SHOT.

Each <json> holds the texts of the page's fields and window.korvelLoadedAt
(set once per page load). Exit status 0 when all steps were seen, 1 on a
timeout (the last snapshot is printed as "LAST <json>"), 2 when chromium
cannot start.
"""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

FIELDS = ["camera-name", "counting-date", "batch-number", "batch-count", "total-count",
          "total-batches", "display-total", "source-state", "health", "fps"]


class Browser:
    def __init__(self, profile, width, height, no_sandbox=False):
        to_child_r, self.to_child_w = os.pipe()
        self.from_child_r, from_child_w = os.pipe()
        flags = ["--headless=new", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--no-default-browser-check", "--disable-extensions",
                 f"--user-data-dir={profile}", f"--window-size={width},{height}",
                 "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0 or no_sandbox:
            flags.insert(0, "--no-sandbox")
        # The child reads commands on fd 3 and writes replies on fd 4.
        # Copies first: a pipe end may itself be fd 3 or 4.
        def wire():
            read_end, write_end = os.dup(to_child_r), os.dup(from_child_w)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)
        self.proc = subprocess.Popen(["chromium"] + flags, preexec_fn=wire, pass_fds=(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     close_fds=False)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from chromium")
            chunk = os.read(self.from_child_r, 1 << 20)
            if not chunk:
                raise RuntimeError("chromium closed the pipe")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=True, timeout=30):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_child_w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_event(self, method, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    del self.events[i]
                    return e
            self.events.append(self._read_message(deadline))

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.call("Page.enable")
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired", 60)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def snapshot(browser):
    ids = json.dumps(FIELDS)
    return browser.evaluate(
        "(function(){var o={};" + ids + ".forEach(function(id){var e=document.getElementById(id);"
        "o[id]=e?e.textContent:null;});o.loadedAt=window.korvelLoadedAt;"
        "o.updates=window.korvelUpdates;o.rows=document.querySelectorAll('#today tbody tr').length;"
        "return o;})()")


def wait_for(browser, condition, timeout):
    deadline = time.monotonic() + timeout
    snap = snapshot(browser)
    while not condition(snap):
        if time.monotonic() > deadline:
            return None, snap
        time.sleep(0.1)
        snap = snapshot(browser)
    return snap, snap


def report(tag, snap):
    print(tag, json.dumps(snap), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--shot", required=True, help="PNG file for the final screenshot")
    ap.add_argument("--timeout", type=float, default=90)
    args = ap.parse_args()
    if shutil.which("chromium") is None:
        print("chromium is not installed", file=sys.stderr)
        return 2
    profile = tempfile.mkdtemp(prefix="korvel-chromium-")
    browser = None
    try:
        try:
            browser = Browser(profile, 1280, 1000)
            browser.open(args.url)
        except RuntimeError as e:
            # A container without user namespaces has no room for the
            # sandbox; the page is the test's own, so go without it.
            if os.geteuid() == 0:
                raise
            print(f"browser: {e}; again without the sandbox", file=sys.stderr)
            browser.close()
            browser = Browser(profile, 1280, 1000, no_sandbox=True)
            browser.open(args.url)
        first, last = wait_for(browser, lambda s: s and (s.get("updates") or 0) >= 1, args.timeout)
        if first is None:
            report("LAST", last)
            return 1
        report("FIRST", first)
        changed, last = wait_for(
            browser,
            lambda s: s["batch-count"] != first["batch-count"]
            or s["display-total"] != first["display-total"], args.timeout)
        if changed is None:
            report("LAST", last)
            return 1
        report("CHANGED", changed)
        final, last = wait_for(browser, lambda s: s["source-state"] in ("reconnecting", "ended"), args.timeout)
        if final is None:
            report("LAST", last)
            return 1
        # One more poll after the state change, so every field is of the same answer.
        seen = final["updates"]
        final, last = wait_for(browser, lambda s: s["updates"] > seen + 1, 10)
        final = final or last
        browser.screenshot(args.shot)
        report("FINAL", final)
        return 0
    except (OSError, RuntimeError, TimeoutError) as e:
        print(f"browser: {e}", file=sys.stderr)
        return 2
    finally:
        if browser:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
