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
chart, the charts' scale texts covered by a bar, the numbers and table
headers that wrap, the smallest text meant for
the line, what of the line screen lies below the fold, the line screen's
texts cut short, and (on the line screen) the numbers that do not fit
their panel at seven digits. Exit status 0 when every page fits its
screen (no horizontal scrolling, no wrapped number, no text of the line
screen cut short, no scale text under a bar), an open batch's count is at least 15 % of the
screen's height on the line-screen view, its line text at least 48 px at 1080 lines, its numbers
fit at seven digits, and on a landscape screen nothing of it lies below
the fold (at / the details follow below the screen, at /?kiosk=1 nothing);
1 otherwise, 2 when chromium cannot start.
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

SCREENS = [(1280, 720, False), (1280, 900, False), (1920, 1080, False), (390, 844, True)]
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
      function(b){return b.offsetParent !== null && b.scrollWidth > b.clientWidth + 1;}).length,
    countIdle: !!count && count.classList.contains('idle'),
    firstHourSlot: firstHour,
    daySlots: dayChart ? dayChart.querySelectorAll('rect').length : null,
    emptyDaySlots: dayChart ? dayChart.querySelectorAll('rect.slot').length : null,
    wrapped: wrapped(),
    minLineFont: minLineFont(),
    belowFold: belowFold(),
    cut: cut(),
    coveredScale: coveredScale()
  };
  // The charts' scale texts that a bar or slot drawn after them overlaps:
  // covered, they cannot be read.
  function coveredScale(){
    var out=[];
    document.querySelectorAll('svg.chart').forEach(function(svg){
      var shapes=svg.querySelectorAll('rect');
      svg.querySelectorAll('text.scale').forEach(function(t){
        if(t.getBBox().width===0) return;
        var a=t.getBoundingClientRect();
        var hit=Array.prototype.some.call(shapes,function(r){
          if(!(t.compareDocumentPosition(r)&Node.DOCUMENT_POSITION_FOLLOWING)) return false;
          var b=r.getBoundingClientRect();
          return b.width>0&&b.height>0&&b.left<a.right&&a.left<b.right&&b.top<a.bottom&&a.top<b.bottom;
        });
        if(hit) out.push(t.textContent);
      });
    });
    return out;
  }
  // The line screen's texts that lose a part: the band's (on a screen too
  // narrow for the landscape layout), the pace's note and the live
  // picture's caption, cut by an ellipsis, clamped or past their panel.
  function cut(){
    var out=[], narrow=window.innerWidth<900;
    [['#band-text',narrow],['#pace-window',true],['#live-caption',true]].forEach(function(q){
      var e=document.querySelector(q[0]); if(!q[1]||!e||e.offsetParent===null||!e.textContent) return;
      var box=e.closest('.panel,.band'), r=e.getBoundingClientRect(),
          b=box?box.getBoundingClientRect():r;
      if(e.scrollWidth>e.clientWidth+1||e.scrollHeight>e.clientHeight+1||
         r.bottom>b.bottom+1||r.right>b.right+1) out.push(q[0]+': '+e.textContent.slice(0,40));
    });
    return out;
  }
  // Numbers (and the headers over them) that break over more than one line:
  // a text of theirs whose line boxes have more than one top.
  function wrapped(){
    var out=[];
    document.querySelectorAll('.screen .fit, .screen ol.last li, .big, td.n, th').forEach(function(e){
      if(e.offsetParent===null) return;
      var walk=document.createTreeWalker(e, NodeFilter.SHOW_TEXT), node, broken=false;
      while((node=walk.nextNode())&&!broken){
        var r=document.createRange(); r.selectNodeContents(node);
        var tops={}; Array.prototype.forEach.call(r.getClientRects(),function(c){
          if(c.width>0) tops[Math.round(c.top)]=1;});
        broken=Object.keys(tops).length>1;
      }
      if(broken) out.push((e.id||e.tagName)+': '+e.textContent.trim().slice(0,30));
    });
    return out;
  }
  // The smallest text meant to be read at the line (not the fine print).
  function minLineFont(){
    var min=null;
    document.querySelectorAll('.screen .cap, .screen .val, .screen .count, .screen .band, '+
        '.screen ol.last li, .screen .alert').forEach(function(e){
      if(e.offsetParent===null) return;
      var f=parseFloat(getComputedStyle(e).fontSize); if(min===null||f<min) min=f;
    });
    return min;
  }
  // What of the screen lies below the fold: the document's extra height and
  // the panels that end below the window.
  function belowFold(){
    var out=[];
    ['#band','#hero','#display-total-fig','#pace-fig','.screen .live','.screen .lastbox'].forEach(function(q){
      var e=document.querySelector(q); if(!e||e.offsetParent===null) return;
      if(e.getBoundingClientRect().bottom>window.innerHeight+1) out.push(q);
    });
    return {extra: document.documentElement.scrollHeight-window.innerHeight, panels: out};
  }
})()"""

# The line screen's numbers at seven digits: each sized to its panel, on
# one line, inside it.
SEVEN_DIGITS = """(function(){
  var bad=[];
  document.querySelectorAll('.screen .fit').forEach(function(e){
    if(e.offsetParent===null) return;
    e.textContent='1234567';
  });
  if(window.korvelFitAll) window.korvelFitAll();
  document.querySelectorAll('.screen .fit').forEach(function(e){
    if(e.offsetParent===null) return;
    var r=document.createRange(); r.selectNodeContents(e);
    var rects=Array.prototype.filter.call(r.getClientRects(),function(c){return c.width>0;});
    var box=e.getBoundingClientRect();
    if(rects.length!==1||e.scrollWidth>e.clientWidth+1||rects[0].right>box.right+1)
      bad.push(e.id+' at '+getComputedStyle(e).fontSize);
  });
  return bad;
})()"""


# The band with the longest text it shows (the camera out, reconnecting):
# on a screen too narrow for the landscape layout it is cut nowhere.
LONG_BAND = """(function(){
  var e=document.getElementById('band-text'); if(!e||e.offsetParent===null) return [];
  var old=e.textContent;
  e.textContent='camera offline since 03:30:31 (7s, reconnecting)';
  var r=e.getBoundingClientRect(), b=document.getElementById('band').getBoundingClientRect();
  var bad=(e.scrollWidth>e.clientWidth+1||r.right>b.right+1||r.bottom>b.bottom+1)?[e.textContent]:[];
  e.textContent=old;
  return bad;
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
            line_view = path == "/" or path.startswith("/?")
            _, m = devtools.poll(browser, MEASURE,
                                 lambda v: v and (not line_view or v["updates"] >= 2), 15)
            time.sleep(0.3)  # the live picture's first frame and the layout settle
            m = browser.evaluate(MEASURE)
            browser.screenshot(os.path.join(out, shot_name(path, width, height)))
            m.update({"path": path, "screen": [width, height]})
            if line_view:
                if width < 900:
                    m["cut"] += browser.evaluate(LONG_BAND)
                m["sevenDigitsUnfit"] = browser.evaluate(SEVEN_DIGITS)
            # A phone widens its layout to fit a page that overflows: the
            # screen's width is the measure, not the window's.
            fits = (m["docWidth"] <= width and not m["wrapped"] and not m["cut"] and
                    not m["coveredScale"])
            # The open batch's count is tall; between batches the panel says so.
            tall = not line_view or (m["countHeight"] is not None and
                                     (m["countIdle"] or m["countHeight"] >= MIN_COUNT_SHARE * height))
            readable = not line_view or height != 1080 or (m["minLineFont"] or 0) >= 48
            kiosk = line_view and width >= 1280
            fold = m["belowFold"]
            one_screen = not kiosk or (not fold["panels"] and
                                       ("kiosk=1" not in path or fold["extra"] <= 1))
            seven = not line_view or not m["sevenDigitsUnfit"]
            m["fits"], m["countTallEnough"], m["readable"] = fits, tall, readable
            m["oneScreen"], m["sevenDigitsFit"] = one_screen, seven
            ok = ok and fits and tall and readable and one_screen and seven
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
