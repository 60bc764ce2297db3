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
  function apply(s) {
    var b = s.open_batch, band = s.health_band;
    set('camera-name', s.camera_name); set('object-label', s.object_label);
    set('counting-date', s.counting_date);
    set('batch-number', b ? '#' + b.batch_number : 'none');
    set('batch-count', b ? b.count : 0);
    set('batch-start', b ? clock(b.start_time) : '-');
    set('batch-duration', b ? dur(b.duration_seconds) : '-');
    set('total-count', s.total_count); set('total-batches', s.total_batches);
    set('display-total', s.display_total);
    set('pace', fixed(s.pace.per_minute, 1)); set('pace-window', s.pace.window);
    var bandEl = document.getElementById('band');
    bandEl.className = 'band ' + band.colour; set('band-text', band.text);
    var st = document.getElementById('source-state');
    st.textContent = s.source.state; st.className = s.health === 'ok' ? 'ok' : 'bad';
    set('health', s.health);
    set('reconnects', s.source.reconnects); set('fps', fixed(s.fps, 1));
    var age = document.getElementById('frame-age');
    age.textContent = s.last_frame_age_seconds === null ? '-' : fixed(s.last_frame_age_seconds, 1) + ' s';
    age.className = band.colour === 'green' ? '' : 'bad';
    set('uptime', dur(s.uptime_seconds)); set('frames', s.frames_processed);
    set('version', s.version); set('viewers', s.live_viewers);
    live(s);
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
      })
      .finally(function () { setTimeout(poll, 500); });
  }
  window.addEventListener('load', poll);
})();
