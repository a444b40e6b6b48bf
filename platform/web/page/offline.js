// The page as an installed app (bundled ahead of the compiled program, after page.js): registers
// service-worker.js, which keeps this build for visits without a network. A newer build's worker
// that finds this page running is told to take over only once the program and its .wasm are
// loaded, so this page never mixes two builds; the next visit opens the new one.
'use strict';

(function () {
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return;
  let loaded = false;
  let waiting = null;
  function handOver() {
    if ((loaded || Module.calledRun) && waiting) {
      waiting.postMessage('retrace: take over');
      waiting = null;
    }
  }
  const initialized = Module.onRuntimeInitialized;
  Module.onRuntimeInitialized = function () {
    if (initialized) initialized();
    loaded = true;
    handOver();
  };
  function watch(worker) {
    if (!worker) return;
    const installed = () => {
      if (worker.state === 'installed' && navigator.serviceWorker.controller) {
        waiting = worker;
        handOver();
      }
    };
    worker.addEventListener('statechange', installed);
    installed();
  }
  navigator.serviceWorker.register('service-worker.js', { updateViaCache: 'none' }).then((registration) => {
    watch(registration.waiting);
    watch(registration.installing);
    registration.addEventListener('updatefound', () => watch(registration.installing));
  }, (e) => console.warn('retrace: the page cannot be kept for offline visits: ' + e.message));
})();
