(function () {
  'use strict';
  var stage = document.getElementById('setup-stage');
  if (!stage) return;
  var svgNS = 'http://www.w3.org/2000/svg';
  var picture = document.getElementById('setup-picture');
  var overlay = document.getElementById('setup-overlay');
  var out = document.getElementById('setup-settings');
  var W = Number(stage.dataset.width), H = Number(stage.dataset.height);
  // The line's ends as fractions of the frame; the page's state.
  var line = {x0: Number(stage.dataset.x0), y0: Number(stage.dataset.y0),
              x1: Number(stage.dataset.x1), y1: Number(stage.dataset.y1)};
  var direction = (document.querySelector('input[name=direction]:checked') || {}).value || 'rtl';
  window.korvelSetup = {line: line, settings: ''};

  function el(name, attrs) {
    var e = document.createElementNS(svgNS, name);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    overlay.appendChild(e);
    return e;
  }
  function clamp(v) { return Math.min(1, Math.max(0, v)); }
  function fixed(v) { return clamp(v).toFixed(3); }
  function vertical() { return fixed(line.x0) === fixed(line.x1) && line.y0 === 0 && line.y1 === 1; }

  overlay.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  overlay.setAttribute('preserveAspectRatio', 'none');
  var r = Math.max(W, H) * 0.025;
  var drawn = el('line', {'class': 'setup-line', 'stroke-width': r / 5});
  var grip = el('line', {'class': 'setup-grip', 'stroke-width': r * 2, 'data-part': 'line'});
  var arrow = el('path', {'class': 'setup-arrow', 'stroke-width': r / 5});
  var ends = [el('circle', {'class': 'setup-end', r: r, 'data-part': 'start'}),
              el('circle', {'class': 'setup-end', r: r, 'data-part': 'end'})];

  // An arrow across the middle of the line from the side where
  // (x_start - x_end)(y - y_start) + (y_end - y_start)(x - x_start) is
  // negative to where it is positive: the direction "ltr" counts.
  function arrowPath() {
    var ax = line.x0 * W, ay = line.y0 * H, bx = line.x1 * W, by = line.y1 * H;
    var mx = (ax + bx) / 2, my = (ay + by) / 2;
    var nx = by - ay, ny = ax - bx, n = Math.hypot(nx, ny) || 1;
    var len = Math.max(W, H) * 0.08;
    nx = nx / n * len; ny = ny / n * len;
    function head(tx, ty, dx, dy) {
      var k = 0.35;
      return ' M' + (tx - dx * k - dy * k) + ',' + (ty - dy * k + dx * k) + ' L' + tx + ',' + ty +
             ' L' + (tx - dx * k + dy * k) + ',' + (ty - dy * k - dx * k);
    }
    var from = direction === 'rtl' ? 1 : -1;
    var sx = mx + from * nx, sy = my + from * ny, tx = mx - from * nx, ty = my - from * ny;
    var d = 'M' + sx + ',' + sy + ' L' + tx + ',' + ty + head(tx, ty, tx - sx, ty - sy);
    if (direction === 'both') d += head(sx, sy, sx - tx, sy - ty);
    return d;
  }

  function settingsText() {
    var lines;
    if (vertical()) {
      lines = ['LINE_X_FRAC=' + fixed(line.x0)];
    } else {
      lines = ['LINE_START=' + fixed(line.x0) + ',' + fixed(line.y0),
               'LINE_END=' + fixed(line.x1) + ',' + fixed(line.y1)];
    }
    lines.push('CROSS_DIRECTION=' + direction);
    return lines.join('\n');
  }

  function render() {
    [drawn, grip].forEach(function (l) {
      l.setAttribute('x1', line.x0 * W); l.setAttribute('y1', line.y0 * H);
      l.setAttribute('x2', line.x1 * W); l.setAttribute('y2', line.y1 * H);
    });
    ends[0].setAttribute('cx', line.x0 * W); ends[0].setAttribute('cy', line.y0 * H);
    ends[1].setAttribute('cx', line.x1 * W); ends[1].setAttribute('cy', line.y1 * H);
    arrow.setAttribute('d', arrowPath());
    var text = settingsText();
    out.textContent = text;
    window.korvelSetup.settings = text;
    document.getElementById('setup-line-x-note').hidden =
      !(stage.dataset.lineXSet === 'true' && vertical());
  }

  // Dragging: the whole line sideways (a slanted one also up and down), or
  // one end anywhere in the picture. Pointer events serve mouse and touch.
  var drag = null;
  function at(ev) {
    var box = overlay.getBoundingClientRect();
    return {x: (ev.clientX - box.left) / box.width, y: (ev.clientY - box.top) / box.height};
  }
  overlay.addEventListener('pointerdown', function (ev) {
    var part = ev.target.getAttribute && ev.target.getAttribute('data-part');
    if (!part) return;
    ev.preventDefault();
    overlay.setPointerCapture(ev.pointerId);
    drag = {part: part, from: at(ev), start: {x0: line.x0, y0: line.y0, x1: line.x1, y1: line.y1}};
  });
  overlay.addEventListener('pointermove', function (ev) {
    if (!drag) return;
    var p = at(ev), s = drag.start;
    if (drag.part === 'start') { line.x0 = clamp(p.x); line.y0 = clamp(p.y); }
    else if (drag.part === 'end') { line.x1 = clamp(p.x); line.y1 = clamp(p.y); }
    else {
      var dx = p.x - drag.from.x, dy = vertical() ? 0 : p.y - drag.from.y;
      dx = Math.min(1 - Math.max(s.x0, s.x1), Math.max(-Math.min(s.x0, s.x1), dx));
      dy = Math.min(1 - Math.max(s.y0, s.y1), Math.max(-Math.min(s.y0, s.y1), dy));
      line.x0 = s.x0 + dx; line.x1 = s.x1 + dx; line.y0 = s.y0 + dy; line.y1 = s.y1 + dy;
    }
    render();
  });
  function endDrag() { drag = null; }
  overlay.addEventListener('pointerup', endDrag);
  overlay.addEventListener('pointercancel', endDrag);

  document.querySelectorAll('input[name=direction]').forEach(function (input) {
    input.addEventListener('change', function () { direction = input.value; render(); });
  });

  document.getElementById('setup-copy').addEventListener('click', function () {
    var done = document.getElementById('setup-copied');
    var text = settingsText();
    function fallback() {
      var range = document.createRange();
      range.selectNodeContents(out);
      var sel = window.getSelection();
      sel.removeAllRanges(); sel.addRange(range);
      var ok = false;
      try { ok = document.execCommand('copy'); } catch { ok = false; }
      done.textContent = ok ? 'copied' : 'selected: copy it with your device';
    }
    if (window.navigator.clipboard && window.isSecureContext) {
      window.navigator.clipboard.writeText(text).then(function () { done.textContent = 'copied'; },
                                               fallback);
    } else {
      fallback();
    }
  });

  // The live picture, fetched afresh every second; the guard's state beside it.
  function refreshPicture() {
    fetch('/live.jpg', {cache: 'no-store', credentials: 'same-origin'}).then(function (res) {
      if (!res.ok) return null;
      return res.blob();
    }).then(function (blob) {
      if (!blob) return;
      var old = picture.src;
      picture.src = window.URL.createObjectURL(blob);
      if (old && old.indexOf('blob:') === 0) window.URL.revokeObjectURL(old);
    }).catch(function () {});
  }
  function refreshView() {
    var state = document.getElementById('view-state');
    if (!state) return;
    fetch('/api/v1/status', {cache: 'no-store', credentials: 'same-origin'})
      .then(function (res) { return res.ok ? res.json() : null; })
      .then(function (s) {
        if (!s || !s.view) return;
        var v = s.view;
        state.className = v.state === 'changed' ? 'bad' : '';
        state.textContent = v.state === 'changed' ? 'View changed: ' + v.changes.join(', ')
          : v.state === 'learning' ? 'Taking the reference view…'
          : v.state === 'ok' ? 'The view is as the reference.' : 'The view guard is off.';
      }).catch(function () {});
  }
  render();
  refreshPicture();
  refreshView();
  window.setInterval(refreshPicture, 1000);
  window.setInterval(refreshView, 2000);
})();
