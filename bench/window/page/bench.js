// The page that both window programs show: it notes when its load event fires (on the clock of
// the harness, which noted the exec), then times sequential greet calls through the bridge, and
// reports both as one command whose name carries the figures.
(function () {
  'use strict';
  var calls = Number(new URLSearchParams(location.search).get('calls')) || 1000;
  window.addEventListener('load', function () {
    var loaded = performance.timeOrigin + performance.now();
    var bridge = window.__KELMO__;
    var start = performance.now();
    var chain = Promise.resolve();
    for (var i = 0; i < calls; i++) {
      chain = chain.then(function () { return bridge.invoke('greet', { name: 'Ada' }); });
    }
    chain.then(function (answer) {
      var report = { load_epoch_ms: loaded, calls: calls, round_trips_ms: performance.now() - start,
                     answer: answer };
      document.getElementById('state').textContent = 'done';
      bridge.invoke('bench_report:' + JSON.stringify(report)).catch(function () {});
    }, function (error) {
      bridge.invoke('bench_report:' + JSON.stringify({ error: String(error) })).catch(function () {});
    });
  });
})();
