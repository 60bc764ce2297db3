window.korvelLoadedAt = Date.now();
window.korvelUpdates = 0;
(function () {
  var lastBatches = null, lastDate = null, liveMode = null;
  function set(id, v) { var e = document.getElementById(id); if (e) e.textContent = v; }
  function dur(s) {
    if (s === null || s === undefined) return '-';
    s = Math.floor(s); var h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60), r = s % 60;
    return (h ? h + 'h ' : '') + (h || m ? m + 'm ' : '') + r + 's';
  }
  function clock(t) { return typeof t === 'string' && t.length >= 19 ? t.substring(11, 19) : '-'; }
  function fixed(v, n) { return v === null || v === undefined ? '-' : Number(v).toFixed(n); }
  function refreshDay() {
    fetch('/fragments/today', {credentials: 'same-origin', cache: 'no-store'})
      .then(function (r) { return r.ok ? r.text() : null; })
      .then(function (html) {
        if (html === null) return;
        document.getElementById('today').innerHTML = html;
        var fresh = document.getElementById('last-batches-fresh');
        var list = document.getElementById('last-batches');
        if (fresh && list) list.replaceWith(fresh.content.cloneNode(true));
        if (fresh) fresh.remove();
      })
      .catch(function () {});
  }
  // The live picture: the stream while counting, the last picture after the
  // source ended, a notice while the camera is out.
  function live(s) {
    var img = document.getElementById('live'), notice = document.getElementById('live-notice');
    var caption = document.getElementById('live-caption');
    if (!img) return;
    var band = s.health_band, mode = band.live_notice ? 'out' : (s.source.state === 'ended' ? 'ended' : 'live');
    notice.textContent = band.live_notice;
    notice.hidden = mode !== 'out';
    img.hidden = mode === 'out';
    caption.textContent = mode === 'ended' ? 'last picture: ' + band.text : '';
    if (mode === liveMode) return;
    liveMode = mode;
    if (mode === 'live') img.src = '/live.mjpg';
    else if (mode === 'ended') img.src = '/live.jpg?t=' + Date.now();
    else img.removeAttribute('src');
  }
  // A number stays on one line and shrinks to its panel: the largest size
  // the style allows, scaled down by the share of it that does not fit.
  function fit(el) {
    el.style.fontSize = '';
    if (el.scrollWidth > el.clientWidth && el.clientWidth > 0) {
      var size = parseFloat(window.getComputedStyle(el).fontSize);
      el.style.fontSize = Math.floor(size * el.clientWidth / el.scrollWidth * 0.97) + 'px';
    }
  }
  function fitAll() { Array.prototype.forEach.call(document.querySelectorAll('.fit'), fit); }
  window.korvelFitAll = fitAll;
  // The count panel: the open batch, or between batches, or none yet today.
  // The head's text, with the batch number in a field of its own.
  function head(text, number) {
    var h = document.getElementById('batch-head'), n = document.createElement('span');
    n.id = 'batch-number'; n.textContent = number; n.hidden = text !== 'Batch ';
    h.textContent = text; h.appendChild(n);
  }
  function hero(s) {
    var b = s.open_batch, count = document.getElementById('batch-count');
    if (b) {
      head('Batch ', '#' + b.batch_number);
      count.textContent = b.count; count.className = 'count fit';
      set('batch-sub', 'since ' + clock(b.start_time) + ' \u00b7 ' + dur(b.duration_seconds));
      return;
    }
    var last = document.querySelector('#last-batches li[data-last]');
    head(last ? 'Between batches' : 'No batch yet today', 'none');
    count.textContent = 'no open batch'; count.className = 'count fit idle';
    set('batch-sub', last ? 'last ' + last.getAttribute('data-last') : 'waiting for the first chicken');
  }
  // The shift against the plan; hidden without one.
  function shift(s) {
    var fig = document.getElementById('shift-fig');
    if (!fig) return;
    fig.hidden = !s.shift;
    if (!s.shift) return;
    var c = s.shift.current, ahead = document.getElementById('shift-ahead');
    if (!c) {
      set('shift-cap', 'Shift'); set('shift-actual', '-'); ahead.textContent = '-';
      ahead.className = 'cap'; set('shift-stood', 'between shifts');
      return;
    }
    set('shift-cap', c.name === 'day' ? 'Day against plan' : c.name);
    set('shift-actual', c.planned === null ? c.actual : c.actual + ' / ' + c.planned);
    ahead.textContent = c.ahead === null ? '-' : c.ahead === 0 ? 'on plan'
      : (c.ahead > 0 ? 'ahead by ' : 'behind by ') + Math.abs(c.ahead);
    ahead.className = 'cap' + (c.ahead === null ? '' : c.ahead < 0 ? ' behind' : ' ahead');
    set('shift-stood', 'line stood ' + dur(c.stood_seconds));
  }
  function alertStrip(s) {
    var el = document.getElementById('accuracy-alert');
    if (!el) return;
    var on = !!(s.accuracy && s.accuracy.alert);
    el.hidden = !on; el.textContent = on ? s.accuracy.text : '';
  }
  var lastAnswerAt = null;
  function stale(on) {
    var screen = document.getElementById('screen'), mark = document.getElementById('stale-mark');
    screen.classList.toggle('stale', on);
    mark.hidden = !on;
    mark.textContent = on ? 'figures of ' + (lastAnswerAt || '-') : '';
  }
  function apply(s) {
    var band = s.health_band;
    lastAnswerAt = clock(s.generated_at);
    stale(false);
    set('camera-name', s.camera_name); set('object-label', s.object_label);
    set('counting-date', s.counting_date);
    hero(s);
    set('total-count', s.total_count); set('total-batches', s.total_batches);
    set('total-batches-word', s.total_batches === 1 ? 'batch' : 'batches');
    set('display-total', s.display_total);
    set('pace', fixed(s.pace.per_minute, 1)); set('pace-window', s.pace.window);
    shift(s); alertStrip(s);
    var bandEl = document.getElementById('band');
    bandEl.className = 'band ' + band.colour; set('band-text', band.text);
    var st = document.getElementById('source-state');
    if (st) { st.textContent = s.source.state; st.className = s.health === 'ok' ? 'ok' : 'bad'; }
    set('health', s.health);
    set('reconnects', s.source.reconnects); set('fps', fixed(s.fps, 1));
    var age = document.getElementById('frame-age');
    if (age) {
      age.textContent = s.last_frame_age_seconds === null ? '-' : fixed(s.last_frame_age_seconds, 1) + ' s';
      // A changed camera view is amber while frames come: the frame's age is fine.
      age.className = band.colour === 'green' || band.text.indexOf('counting,') === 0 ? '' : 'bad';
    }
    set('uptime', dur(s.uptime_seconds)); set('frames', s.frames_processed);
    set('version', s.version); set('viewers', s.live_viewers);
    live(s);
    fitAll();
    if ((lastBatches !== null && s.total_batches !== lastBatches) ||
        (lastDate !== null && s.counting_date !== lastDate)) refreshDay();
    lastBatches = s.total_batches; lastDate = s.counting_date;
    window.korvelUpdates++;
    set('updated', clock(s.generated_at));
  }
  function poll() {
    fetch('/api/v1/status', {credentials: 'same-origin', cache: 'no-store'})
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(apply)
      .catch(function () {
        set('updated', 'no answer from the service');
        var bandEl = document.getElementById('band');
        bandEl.className = 'band red'; set('band-text', 'no answer from the service');
        stale(true);
      })
      .finally(function () { setTimeout(poll, 500); });
  }
  window.addEventListener('load', function () { fitAll(); poll(); });
  window.addEventListener('resize', fitAll);
})();
