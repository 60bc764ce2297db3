"""Headless Chromium for the browser checks, driven through the DevTools protocol.

Debian's chromium runs with --remote-debugging-pipe: commands on fd 3,
replies on fd 4, each message JSON ended by a NUL byte, so no extra library
is needed. A check imports this module (with sys.dont_write_bytecode set
first, so that no __pycache__ lands in the source tree) and hands its steps
to run_check, which gives the exit status every check shares:

  0 or 1  what the check's own function returns (seen, or not in time);
  2       chromium is not installed, cannot start, or the protocol fails.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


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

    def navigate(self, url):
        """Loads url in the open page and waits for its load event."""
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired", 60)

    def set_viewport(self, width, height, mobile=False):
        """Emulates a screen of width x height CSS pixels (a phone's with mobile)."""
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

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


def poll(browser, expression, condition, timeout):
    """Evaluates expression every 0.1 s until condition holds for its value.

    Returns (True, value) as soon as it does, or (False, the last value)
    after timeout seconds.
    """
    deadline = time.monotonic() + timeout
    value = browser.evaluate(expression)
    while not condition(value):
        if time.monotonic() > deadline:
            return False, value
        time.sleep(0.1)
        value = browser.evaluate(expression)
    return True, value


def _open_page(profile, url, width, height, no_sandbox):
    browser = Browser(profile, width, height, no_sandbox)
    try:
        browser.open(url)
    except BaseException:
        browser.close()
        raise
    return browser


def _start(profile, url, width, height):
    try:
        return _open_page(profile, url, width, height, no_sandbox=False)
    except RuntimeError as e:
        # A container without user namespaces has no room for the sandbox;
        # the page is the test's own, so go without it.
        if os.geteuid() == 0:
            raise
        print(f"browser: {e}; again without the sandbox", file=sys.stderr)
    return _open_page(profile, url, width, height, no_sandbox=True)


def run_check(url, width, height, check):
    """Opens url in a fresh headless Chromium of the given window size and
    returns check(browser), the exit status of the check (see above)."""
    if shutil.which("chromium") is None:
        print("chromium is not installed", file=sys.stderr)
        return 2
    profile = tempfile.mkdtemp(prefix="korvel-chromium-")
    browser = None
    try:
        browser = _start(profile, url, width, height)
        return check(browser)
    except (OSError, RuntimeError, TimeoutError) as e:
        print(f"browser: {e}", file=sys.stderr)
        return 2
    finally:
        if browser is not None:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)
