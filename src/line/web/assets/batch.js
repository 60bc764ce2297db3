(function () {
  var player = document.getElementById('player');
  var caption = document.getElementById('player-caption');
  window.korvelVideo = {ready: false, error: null};
  if (!player) return;
  player.addEventListener('loadedmetadata', function () { window.korvelVideo.ready = true; });
  player.addEventListener('error', function () {
    window.korvelVideo.error = player.error ? player.error.code : -1;
  });
  function watch(src, t, label) {
    var seek = function () {
      player.removeEventListener('loadedmetadata', seek);
      player.currentTime = t;
    };
    if (player.getAttribute('src') !== src) {
      window.korvelVideo.ready = false;
      player.addEventListener('loadedmetadata', seek);
      player.setAttribute('src', src);
      player.load();
    } else {
      player.currentTime = t;
    }
    caption.textContent = label;
    player.play().catch(function () {});
  }
  document.querySelectorAll('button.watch').forEach(function (b) {
    b.addEventListener('click', function () {
      watch(b.dataset.src, Number(b.dataset.t), b.dataset.label);
    });
  });
  var first = document.querySelector('button.watch');
  if (first) {
    player.addEventListener('loadedmetadata', function once() {
      player.removeEventListener('loadedmetadata', once);
      player.currentTime = Number(first.dataset.t);
    });
    caption.textContent = first.dataset.label;
  }
})();
