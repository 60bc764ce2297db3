#!/usr/bin/python3
"""Signs in and records verdicts through the batch pages' form in headless Chromium.

Drives chromium with the DevTools driver beside it (devtools.py). Opens
BASE/login, signs in with TOKEN (the form sets the session cookie), then
for each VERDICT "YYYY-MM-DD/N=TRUE" opens BASE/batches/YYYY-MM-DD/N, fills
the verdict form (true count, name, note) and submits it as a user would;
the browser sends its own Origin. After the redirect back to the batch's
page it reads the verified count shown there. Finally it opens BASE/accuracy
and saves a screenshot to SHOT. Prints one line "VERDICTS <json>" with what
each batch page showed after its verdict and the accuracy page's error
figure. Exit status 0 when every page showed its verdict, 1 when one did
not, 2 when chromium cannot start.
"""

import argparse
import json
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402


def navigate(browser, url):
    browser.call("Page.navigate", {"url": url})
    browser.wait_event("Page.loadEventFired", 60)


def submit(browser, script):
    """Runs a script that submits a form and waits for the page it leads to."""
    browser.evaluate(script)
    browser.wait_event("Page.loadEventFired", 60)


def text_of(browser, element_id):
    return browser.evaluate(
        f"(function(){{var e=document.getElementById({json.dumps(element_id)});"
        "return e?e.textContent:null;})()")


def verify(browser, base, token, verdicts, shot):
    submit(browser,
           "(function(){var f=document.querySelector('form[action=\"/login\"]');"
           f"f.querySelector('input[name=token]').value={json.dumps(token)};f.submit();}})()")
    shown = {}
    for verdict in verdicts:
        batch, true_count = verdict.split("=")
        navigate(browser, f"{base}/batches/{batch}")
        submit(browser,
               "(function(){var f=document.getElementById('verdict-form');"
               f"f.querySelector('input[name=true_count]').value={json.dumps(true_count)};"
               "f.querySelector('input[name=verified_by]').value='Sari <QA>';"
               "f.querySelector('input[name=note]').value='watched the video & counted';"
               "f.submit();})()")
        shown[batch] = {"url": browser.evaluate("location.pathname"),
                        "true_count": text_of(browser, "true-count"),
                        "difference": text_of(browser, "difference"),
                        "page": browser.evaluate("document.body.innerText.slice(0, 200)")}
    navigate(browser, f"{base}/accuracy")
    error = text_of(browser, "error-pct")
    browser.screenshot(shot)
    print("VERDICTS", json.dumps({"batches": shown, "error_pct": error}), flush=True)
    ok = all(shown[v.split("=")[0]]["true_count"] == v.split("=")[1] for v in verdicts)
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base", help="http://host:port of the service")
    ap.add_argument("token")
    ap.add_argument("verdicts", nargs="+", help="YYYY-MM-DD/N=TRUE_COUNT")
    ap.add_argument("--shot", required=True, help="PNG file for the accuracy page")
    args = ap.parse_args()
    base = args.base.rstrip("/")
    return devtools.run_check(
        base + "/login", 1280, 1000,
        lambda browser: verify(browser, base, args.token, args.verdicts, args.shot))


if __name__ == "__main__":
    sys.exit(main())
