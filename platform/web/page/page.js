// The page around the show (bundled ahead of the compiled program, after gl_presenter.js and
// audio.js): the picture on a canvas, keys, clicks and touches, full screen, the console text,
// the sound, the hidden-tab pause and the virtual-clock capture mode for tests. The back end
// (platform/web/web_backend.cpp) calls the functions of Module.retrace; nothing here runs the
// show itself.
'use strict';

Module.retrace = (function () {
  const page = {};
  const byId = (id) => document.getElementById(id);
  const canvas = byId('screen');
  const status = byId('status');
  const consoleText = byId('console');
  const fullscreenButton = byId('fullscreen');
  const escButton = byId('esc');

  // ---- Failing to start: one clear line on the page ------------------------------------------

  let failed = false;
  page.fail = function (line) {
    if (failed) return;
    failed = true;
    status.textContent = line;
    status.hidden = false;
    status.className = 'failed';
    canvas.hidden = true;
    byId('controls').hidden = true;
  };

  Module.locateFile = (name) => name;
  Module.print = (text) => console.log(text);
  Module.printErr = (text) => console.warn(text);
  Module.onAbort = (what) => {
    if (!Module.calledRun) page.fail('The show cannot start: its program file retrace.wasm is damaged or incomplete.');
    else page.fail('The show stopped with an internal error.');
  };
  if (typeof WebAssembly !== 'object') {
    page.fail('The show cannot start: this browser has no WebAssembly.');
  }
  // Opened as a file, the browser fetches nothing beside it.
  const fromFile = location.protocol === 'file:';
  if (fromFile) page.fail('The show cannot run from a file: serve this folder over http, e.g. python3 -m http.server');

  // The program file is fetched here, so that every way it can fail ends in one line: a
  // refused or broken connection, an HTTP error, a file that does not compile.
  Module.instantiateWasm = function (imports, receive) {
    if (failed) return {};
    const connection = () => {
      throw { line: 'The show cannot start: retrace.wasm could not be loaded (the connection failed); reload the page.' };
    };
    fetch('retrace.wasm', { credentials: 'same-origin' }).catch(connection).then((response) => {
      if (!response.ok)
        throw { line: `The show cannot start: its program file retrace.wasm could not be loaded (HTTP ${response.status}).` };
      // All bytes first, then the compile: a connection that breaks is told from a file that is
      // damaged in every engine.
      return response.arrayBuffer().catch(connection).then((bytes) => WebAssembly.instantiate(bytes, imports).catch(() => {
        throw { line: 'The show cannot start: its program file retrace.wasm is damaged or incomplete.' };
      }));
    }).then((result) => result, (e) => {
      if (e && e.line) page.fail(e.line);
      else page.fail('The show cannot start: retrace.wasm could not be loaded (the connection failed); reload the page.');
      return null;
    }).then((result) => {
      if (result) receive(result.instance, result.module);
    });
    return {};
  };

  // Uncaught errors, for a test or a curious person (the same in every engine).
  const errors = [];
  window.addEventListener('error', (e) => { if (errors.length < 20) errors.push(String(e.message || e.error)); });
  window.addEventListener('unhandledrejection', (e) => { if (errors.length < 20) errors.push('unhandled: ' + String(e.reason)); });

  // A line about what the page cannot do (sound), shown over the picture for a while.
  const noticeLine = byId('notice');
  let noticeUntil = 0, noticeTimer = 0;
  page.notice = function (line) {
    noticeLine.textContent = line;
    noticeLine.hidden = false;
    keepNotice(10000);
    notices.push(line);
  };
  const notices = [];
  function keepNotice(ms) {
    if (noticeLine.hidden) return;
    noticeUntil = Math.max(noticeUntil, performance.now() + ms);
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(function check() {
      const left = noticeUntil - performance.now();
      if (left > 0) noticeTimer = setTimeout(check, left);
      else noticeLine.hidden = true;
    }, ms);
  }

  // ---- The show's clock: real time that stands still while the page is hidden -----------------

  let hiddenSince = document.hidden ? performance.now() : -1;
  let hiddenTotal = 0;
  page.clock = function () {
    const now = performance.now();
    return (hiddenSince >= 0 ? hiddenSince : now) - hiddenTotal;
  };
  page.hidden = () => hiddenSince >= 0;

  // Wakes a halted show early: a key, a visibility change, sound that became ready.
  let wake = null;
  function wakeShow() {
    if (wake) {
      const w = wake;
      wake = null;
      w();
    }
  }
  // Yields to the browser for up to `ms` milliseconds (0: one turn of the event loop).
  const channel = new MessageChannel();
  let turn = null;
  channel.port1.onmessage = () => {
    const t = turn;
    turn = null;
    if (t) t();
  };
  // Time the show spends running between its halts, and in animation frames, a presenter on the
  // main thread drawing, and the show's longest run without a turn for the browser (milliseconds).
  const busy = { show: 0, frames: 0, present: 0, since: -1, longest: 0 };
  page.wait = function (ms) {
    if (busy.since >= 0) {
      const ran = performance.now() - busy.since;
      busy.show += ran;
      busy.longest = Math.max(busy.longest, ran);
    }
    return new Promise((resolve) => {
      let timer = 0;
      const done = () => {
        if (timer) clearTimeout(timer);
        wake = null;
        busy.since = performance.now();
        resolve();
      };
      wake = done;
      if (ms <= 0) {
        turn = done;
        channel.port2.postMessage(0);
      } else {
        // Timers count whole milliseconds: round up, so that the show wakes when its tick is due
        // rather than just before it (which would cost a second wake).
        timer = setTimeout(done, Math.ceil(ms));
      }
    });
  };

  document.addEventListener('visibilitychange', () => {
    const now = performance.now();
    if (document.hidden) {
      if (hiddenSince < 0) hiddenSince = now;
      audio.suspend();
    } else if (hiddenSince >= 0) {
      hiddenTotal += now - hiddenSince;
      hiddenSince = -1;
      audio.resume();
    }
    wakeShow();
  });

  // ---- Phases (PagePhase…, platform/web/page_names.hpp) -------------------------------------------

  let phase = PagePhaseNone;
  page.phase = function (p) {
    phase = p;
    if (p === PagePhaseEnded) {
      consoleText.classList.add('ended');
      escButton.hidden = true;  // Esc does nothing on the credits
    }
    keepNotice(10000);
  };

  // ---- Keys: KeyboardEvent.code → USB HID usage; the back end turns usages into scan codes -------

  const usages = {
    Enter: 40, Escape: 41, Backspace: 42, Tab: 43, Space: 44, Minus: 45, Equal: 46,
    BracketLeft: 47, BracketRight: 48, Backslash: 49, Semicolon: 51, Quote: 52, Backquote: 53,
    Comma: 54, Period: 55, Slash: 56, CapsLock: 57, PrintScreen: 70, ScrollLock: 71, Pause: 72,
    Insert: 73, Home: 74, PageUp: 75, Delete: 76, End: 77, PageDown: 78, ArrowRight: 79,
    ArrowLeft: 80, ArrowDown: 81, ArrowUp: 82, NumLock: 83, NumpadDivide: 84, NumpadMultiply: 85,
    NumpadSubtract: 86, NumpadAdd: 87, NumpadEnter: 88, Numpad0: 98, NumpadDecimal: 99,
    IntlBackslash: 100, ContextMenu: 101, ControlLeft: 224, ShiftLeft: 225, AltLeft: 226,
    MetaLeft: 227, ControlRight: 228, ShiftRight: 229, AltRight: 230, MetaRight: 231,
  };
  for (let i = 0; i < 26; ++i) usages['Key' + String.fromCharCode(65 + i)] = 4 + i;
  for (let i = 1; i <= 9; ++i) usages['Digit' + i] = 29 + i;
  usages.Digit0 = 39;
  for (let i = 1; i <= 12; ++i) usages['F' + i] = 57 + i;
  for (let i = 1; i <= 9; ++i) usages['Numpad' + i] = 88 + i;
  page.usageOf = (code) => usages[code] || 0;

  const input = [];  // usage << 1 | down
  function queueKey(usage, down) {
    if (capture.on || phase === PagePhaseEnded || !usage) return;
    input.push(usage << 1 | (down ? 1 : 0));
    wakeShow();
  }
  page.peekInput = () => (input.length ? input[0] : -1);
  page.takeInput = () => (input.length ? input.shift() : -1);

  window.addEventListener('keydown', (e) => {
    audio.gesture();
    if (e.code === 'F11' || (e.code === 'Enter' && e.altKey)) {
      e.preventDefault();
      if (!e.repeat) toggleFullscreen();
      return;
    }
    if (e.ctrlKey || e.metaKey) return;  // the browser's own shortcuts
    const usage = page.usageOf(e.code);
    if (!usage) return;
    e.preventDefault();
    queueKey(usage, true);
  });
  window.addEventListener('keyup', (e) => {
    if (e.code === 'F11' || (e.code === 'Enter' && e.altKey)) return;
    const usage = page.usageOf(e.code);
    if (!usage) return;
    e.preventDefault();
    queueKey(usage, false);
  });

  // A click or tap on the setup screen is Enter (and the gesture that lets sound start).
  canvas.addEventListener('click', () => {
    audio.gesture();
    if (phase === PagePhaseSetup) {
      queueKey(40, true);
      queueKey(40, false);
    }
  });
  canvas.addEventListener('dblclick', (e) => {
    e.preventDefault();
    if (phase !== PagePhaseSetup) toggleFullscreen();
  });

  // On touch screens a small control does what Esc does.
  function showTouchControls() {
    if (phase !== PagePhaseEnded) escButton.hidden = false;
  }
  if (window.matchMedia && window.matchMedia('(pointer: coarse)').matches) showTouchControls();
  window.addEventListener('touchstart', showTouchControls, { passive: true, once: true });
  escButton.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    audio.gesture();
    queueKey(41, true);
  });
  for (const type of ['pointerup', 'pointercancel', 'pointerleave']) {
    escButton.addEventListener(type, () => {
      if (escButton.dataset.down === '1') queueKey(41, false);
      escButton.dataset.down = '0';
    });
  }
  escButton.addEventListener('pointerdown', () => { escButton.dataset.down = '1'; });

  // ---- Full screen, and the pointer hidden while it rests there --------------------------------

  function isFullscreen() {
    return !!(document.fullscreenElement || document.webkitFullscreenElement);
  }
  function toggleFullscreen() {
    const root = document.documentElement;
    if (isFullscreen()) {
      (document.exitFullscreen || document.webkitExitFullscreen).call(document);
      return;
    }
    const request = root.requestFullscreen || root.webkitRequestFullscreen;
    if (!request) return;
    const result = request.call(root);
    // In full screen Esc belongs to the show where the browser allows it.
    if (result && result.then) {
      result.then(() => {
        if (navigator.keyboard && navigator.keyboard.lock) navigator.keyboard.lock(['Escape']).catch(() => {});
      }).catch(() => {});
    }
  }
  fullscreenButton.addEventListener('click', (e) => {
    e.stopPropagation();
    toggleFullscreen();
  });
  let restTimer = 0;
  function stir() {
    document.body.classList.remove('resting');
    clearTimeout(restTimer);
    restTimer = setTimeout(() => {
      if (isFullscreen()) document.body.classList.add('resting');
    }, 2000);
  }
  window.addEventListener('pointermove', stir);
  window.addEventListener('pointerdown', stir);
  document.addEventListener('fullscreenchange', () => {
    stir();
    if (!isFullscreen() && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
  });

  // ---- The picture ----------------------------------------------------------------------------

  // The canvas covers the window in device pixels; the back end lays the 4:3 picture out in it
  // (the same layout as the desktop window) and hands over the screen's pixels.
  let resized = true;
  let deviceWidth = 0, deviceHeight = 0;
  let offscreenCanvas = false;  // the canvas belongs to the presenter's worker
  function fitCanvas() {
    const ratio = window.devicePixelRatio || 1;
    const rect = canvas.getBoundingClientRect();
    const w = Math.max(1, Math.round(rect.width * ratio));
    const h = Math.max(1, Math.round(rect.height * ratio));
    if (w !== deviceWidth || h !== deviceHeight) {
      deviceWidth = w;
      deviceHeight = h;
      if (!offscreenCanvas) {
        canvas.width = w;
        canvas.height = h;
      }
      resized = true;
    }
  }
  window.addEventListener('resize', fitCanvas);
  if (window.ResizeObserver) new ResizeObserver(fitCanvas).observe(canvas);
  fitCanvas();
  page.canvasWidth = () => deviceWidth;
  page.canvasHeight = () => deviceHeight;
  page.takeResized = () => {
    const r = resized;
    resized = false;
    return r;
  };

  // Mean green (0-255) of the middle third of a screen, palette indices or BGRA pixels.
  function centreGreen(screen, w, h) {
    let sum = 0, n = 0;
    for (let y = Math.floor(h / 3); y < Math.floor(2 * h / 3); ++y)
      for (let x = Math.floor(w / 3); x < Math.floor(2 * w / 3); ++x, ++n)
        sum += screen.indices ? screen.palette[screen.indices[y * w + x] * 4 + 1] : screen.pixels[(y * w + x) * 4 + 1];
    return n ? Math.round(sum / n * 10) / 10 : 0;
  }

  // The presenter is chosen at the first present, each way probed where it would run before the
  // canvas is given to it: WebGL in a worker that owns the canvas, else WebGL on the page, else
  // Canvas 2D. Until the worker has answered, the newest screen waits (a copy of it).
  let presenter = null, presenterKind = '', waiting = null, choosing = false;
  page.present = function (ptr, palettePtr, w, h, x, y, width, height, factor) {
    const screen = palettePtr
      ? { indices: new Uint8Array(HEAPU8.buffer, ptr, w * h), palette: new Uint8Array(HEAPU8.buffer, palettePtr, 1024) }
      : { pixels: new Uint8Array(HEAPU8.buffer, ptr, w * h * 4) };
    placeConsole(x, y, width, height);
    ++presents;
    if (phase === PagePhaseSetup && setupShownAt < 0) setupShownAt = performance.now();
    if (presenter) {
      presenter(screen, w, h, x, y, width, height, factor);
      return;
    }
    const copy = screen.indices ? { indices: screen.indices.slice(), palette: screen.palette.slice() }
                                : { pixels: screen.pixels.slice() };
    waiting = [copy, w, h, x, y, width, height, factor];
    if (choosing) return;
    choosing = true;
    probeWorker().then((worker) => {
      if (worker) {
        presenter = makeWorkerPresenter(worker);
        presenterKind = 'worker-webgl';
      } else if (makeGlPresenter(document.createElement('canvas')) && (presenter = makeGlPresenter(canvas))) {
        presenter = onAnimationFrames(presenter);
        presenterKind = 'webgl';
      } else {
        presenter = onAnimationFrames(make2dPresenter());
        presenterKind = '2d';
      }
      const args = waiting;
      waiting = null;
      if (args) presenter(...args);
    });
  };
  let presents = 0;
  let setupShownAt = -1;  // milliseconds after navigation

  // When each picture was drawn (milliseconds since the epoch, as the page's clock says) and the
  // mean green of its middle, the newest 20,000: what the page itself did, for a test to hold
  // against what a camera saw.
  const draws = [];
  function logDraw(at, green) {
    if (draws.length >= 20000) draws.splice(0, 1000);
    draws.push([Math.round(at * 100) / 100, green]);
  }
  window.retraceDraws = () => draws.slice();

  // Milliseconds from a present to its picture on the screen: the worker's wait for its next
  // animation frame as it measures it (half a refresh on average where the page draws itself),
  // then the refreshes from the draw to the screen (`refreshesToScreen`).
  let drawWait = -1;
  // Refreshes from a draw to the screen. Two where the compositor takes the frame in at one and
  // shows it at the next (measured end to end in chromium: 1, 2 and 3 refreshes gave -14, about
  // 0 and +14 ms; WebKit's WebGL on the main thread is right with two as well). Firefox's worker
  // canvas is on the screen sooner: from the worker's draw to a recording of the screen took
  // 20-22 ms (median of a run; 11-45 per beat) in each of 13 runs at 60 Hz, against 26-32 ms for
  // chromium's at the same load; end to end, each run levelled to the mean of the sound delays
  // reported, the offset was +6 ms with two refreshes and -7 ms with 1.3, so there it is 1.6
  // (-2 ms in three runs after). Nothing the page can observe tells the two paths apart (no
  // engine reports when a frame reaches the screen): this is the one place that asks which
  // engine runs.
  function refreshesToScreen() {
    return presenterKind === 'worker-webgl' && /\bFirefox\//.test(navigator.userAgent) ? 1.6 : 2;
  }
  // A present's wait for its draw, averaged over about twenty presents.
  function noteDrawWait(ms) {
    const wait = Math.min(100, Math.max(0, ms));
    drawWait = drawWait < 0 ? wait : drawWait * 0.95 + wait * 0.05;
  }
  page.pictureDelay = function () {
    const refresh = 1000 / (refreshHz > 0 ? refreshHz : 60);
    return (drawWait >= 0 ? drawWait : refresh / 2) + refreshesToScreen() * refresh;
  };

  // The worker's side: it answers whether WebGL works there (the presenter built on a canvas of
  // its own), then draws on the canvas it is given.
  const workerSource = 'const makeGlPresenter = ' + makeGlPresenter.toString() + ';\nconst centreGreen = ' +
                       centreGreen.toString() + ';\n' + `
    let target = null, present = null, latest = null, scheduled = false;
    try {
      postMessage({ webgl: typeof OffscreenCanvas === 'function' && !!makeGlPresenter(new OffscreenCanvas(4, 4)) });
    } catch (e) {
      postMessage({ webgl: false });
    }
    // Only the newest screen is drawn, once per display refresh: a busy moment cannot queue
    // up old pictures.
    function draw() {
      scheduled = false;
      const m = latest;
      latest = null;
      if (!m || !present) return;
      if (target.width !== m.canvasWidth || target.height !== m.canvasHeight) {
        target.width = m.canvasWidth;
        target.height = m.canvasHeight;
      }
      present(m.screen, m.w, m.h, m.x, m.y, m.width, m.height, m.factor);
      postMessage({ sent: m.sent, drawn: performance.timeOrigin + performance.now(), green: centreGreen(m.screen, m.w, m.h) });
    }
    onmessage = (e) => {
      if (e.data.canvas) {
        target = e.data.canvas;
        present = makeGlPresenter(target);
        return;
      }
      latest = e.data;
      if (scheduled) return;
      scheduled = true;
      if (typeof requestAnimationFrame === 'function') requestAnimationFrame(draw);
      else setTimeout(draw, 0);
    };`;

  // A worker where WebGL works in it, or null (no OffscreenCanvas, no WebGL there, no answer
  // within 3 s).
  function probeWorker() {
    if (!canvas.transferControlToOffscreen || typeof OffscreenCanvas !== 'function' || typeof Worker !== 'function')
      return Promise.resolve(null);
    let worker;
    try {
      const url = URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));
      worker = new Worker(url);
      URL.revokeObjectURL(url);
    } catch (e) {
      return Promise.resolve(null);
    }
    return new Promise((resolve) => {
      const timer = setTimeout(() => answer(false), 3000);
      function answer(ok) {
        clearTimeout(timer);
        worker.onmessage = worker.onerror = null;
        if (!ok) worker.terminate();
        resolve(ok ? worker : null);
      }
      worker.onmessage = (e) => answer(!!e.data.webgl);
      worker.onerror = (e) => {
        if (e.preventDefault) e.preventDefault();
        answer(false);
      };
    });
  }

  // The WebGL presenter in a worker that owns the canvas: drawing and handing the picture to the
  // compositor (which, compositing in software, reads every frame back) stay off the page's main
  // thread. Each present sends a copy of the screen.
  function makeWorkerPresenter(worker) {
    const offscreen = canvas.transferControlToOffscreen();
    offscreenCanvas = true;
    worker.postMessage({ canvas: offscreen }, [offscreen]);
    worker.onmessage = (e) => {
      if (e.data.drawn === undefined) return;
      logDraw(e.data.drawn, e.data.green);
      noteDrawWait(e.data.drawn - e.data.sent);
    };
    return function (screen, w, h, x, y, width, height, factor) {
      const copy = screen.indices
        ? { indices: screen.indices.slice(), palette: screen.palette.slice() }
        : { pixels: screen.pixels.slice() };
      const transfer = copy.indices ? [copy.indices.buffer, copy.palette.buffer] : [copy.pixels.buffer];
      worker.postMessage({ screen: copy, w, h, x, y, width, height, factor, canvasWidth: deviceWidth,
                           canvasHeight: deviceHeight, sent: performance.timeOrigin + performance.now() }, transfer);
    };
  }

  // A presenter on the page's main thread draws only the newest screen, once per display
  // refresh, as the worker does: a show ticking faster than the display (70 against 60 Hz)
  // would otherwise draw pictures that are never shown, on the thread the show itself needs.
  // The screen is read from the program's memory when drawn (the back end keeps it unchanged
  // until its next present); the wait for the frame is measured as the worker's is.
  function onAnimationFrames(draw) {
    let latest = null;
    return function (screen, ...rest) {
      const pending = latest !== null;
      const data = screen.indices || screen.pixels;
      latest = { screen, rest, sent: performance.now(), heap: data.buffer === HEAPU8.buffer };
      if (pending) return;
      requestAnimationFrame(() => {
        const m = latest;
        latest = null;
        // A screen in the program's memory is viewed afresh: the memory may have grown since.
        const view = !m.heap ? m.screen : m.screen.indices
          ? { indices: new Uint8Array(HEAPU8.buffer, m.screen.indices.byteOffset, m.screen.indices.length),
              palette: new Uint8Array(HEAPU8.buffer, m.screen.palette.byteOffset, 1024) }
          : { pixels: new Uint8Array(HEAPU8.buffer, m.screen.pixels.byteOffset, m.screen.pixels.length) };
        const begun = performance.now();
        draw(view, ...m.rest);
        busy.present += performance.now() - begun;
        logDraw(performance.timeOrigin + performance.now(), centreGreen(view, m.rest[0], m.rest[1]));
        noteDrawWait(begun - m.sent);
      });
    };
  }

  // Without WebGL: the enlargement on a second canvas with smoothing off, then a smooth draw.
  function make2dPresenter() {
    const out = canvas.getContext('2d', { alpha: false });
    const source = document.createElement('canvas');
    const enlarged = document.createElement('canvas');
    const sctx = source.getContext('2d');
    const ectx = enlarged.getContext('2d');
    let image = null;
    return function (screen, w, h, x, y, width, height, factor) {
      if (!image || image.width !== w || image.height !== h) {
        source.width = w;
        source.height = h;
        image = sctx.createImageData(w, h);
      }
      const d = image.data;
      if (screen.indices) {
        const words = new Uint32Array(d.buffer);
        const colours = new Uint32Array(screen.palette.slice().buffer);  // RGBA bytes, as ImageData holds them
        for (let i = 0; i < w * h; ++i) words[i] = colours[screen.indices[i]];
      } else {
        const pixels = screen.pixels;
        for (let i = 0; i < w * h * 4; i += 4) {
          d[i] = pixels[i + 2];
          d[i + 1] = pixels[i + 1];
          d[i + 2] = pixels[i];
          d[i + 3] = 255;
        }
      }
      sctx.putImageData(image, 0, 0);
      if (enlarged.width !== w * factor || enlarged.height !== h * factor) {
        enlarged.width = w * factor;
        enlarged.height = h * factor;
      }
      ectx.imageSmoothingEnabled = false;
      ectx.drawImage(source, 0, 0, w * factor, h * factor);
      out.fillStyle = '#000';
      out.fillRect(0, 0, canvas.width, canvas.height);
      out.imageSmoothingEnabled = true;
      out.imageSmoothingQuality = 'low';
      out.drawImage(enlarged, x, y, width, height);
    };
  }

  // The console text lies over the picture as selectable (otherwise invisible) text, one line
  // per text row, as a terminal would show it.
  let consoleRect = '';
  function placeConsole(x, y, width, height) {
    const key = [x, y, width, height, deviceWidth].join(',');
    if (key === consoleRect) return;
    consoleRect = key;
    const ratio = deviceWidth / Math.max(1, canvas.getBoundingClientRect().width);
    const cellHeight = height / ratio / 25;
    consoleText.style.left = (x / ratio) + 'px';
    consoleText.style.top = (y / ratio) + 'px';
    consoleText.style.fontSize = cellHeight + 'px';
    consoleText.style.lineHeight = cellHeight + 'px';
    // Eighty columns across the picture.
    const probe = document.createElement('span');
    probe.textContent = 'M'.repeat(80);
    probe.style.font = getComputedStyle(consoleText).font;
    probe.style.position = 'absolute';
    probe.style.visibility = 'hidden';
    probe.style.whiteSpace = 'pre';
    document.body.appendChild(probe);
    const natural = probe.getBoundingClientRect().width || 1;
    probe.remove();
    consoleText.style.transform = 'scaleX(' + (width / ratio / natural) + ')';
  }

  // What the program writes to its console, as UTF-8: a bell rings, a backspace steps back.
  const decoder = new TextDecoder('utf-8');
  let consoleBytes = [];
  page.consoleWrite = function (ptr, length) {
    for (const b of HEAPU8.subarray(ptr, ptr + length)) consoleBytes.push(b);
    let text = decoder.decode(new Uint8Array(consoleBytes), { stream: false });
    let shown = '';
    for (const ch of text) {
      if (ch === '\x07') continue;
      if (ch === '\b') shown = shown.slice(0, -1);
      else shown += ch;
    }
    consoleText.textContent = shown;
  };

  // ---- Animation frames: the presenter and the "monitor refresh" clock -------------------------

  let frameTimes = [];
  let refreshHz = 0;
  page.refreshHz = () => refreshHz;
  // Frames run while the back end wants them and until the refresh is measured.
  let framesWanted = true, framePending = false;
  page.wantFrames = function (on) {
    framesWanted = !!on;
    if (framesWanted && !framePending) {
      framePending = true;
      requestAnimationFrame(animationFrame);
    }
  };
  function animationFrame(now) {
    framePending = false;
    if (framesWanted || frameTimes.length < 61) {
      framePending = true;
      requestAnimationFrame(animationFrame);
    }
    if (frameTimes.length < 61) {
      frameTimes.push(now);
      if (frameTimes.length === 61) {
        const gaps = [];
        for (let i = 1; i < frameTimes.length; ++i) gaps.push(frameTimes[i] - frameTimes[i - 1]);
        gaps.sort((a, b) => a - b);
        refreshHz = 1000 / gaps[30];
      }
    }
    const begun = performance.now();
    if (Module.calledRun && !failed && Module._retrace_animation_frame && Module._retrace_animation_frame()) wakeShow();
    busy.frames += performance.now() - begun;
  }
  framePending = true;
  requestAnimationFrame(animationFrame);

  Module.onRuntimeInitialized = () => {
    if (!failed) status.hidden = true;
  };

  // ---- Sound (audio.js) ------------------------------------------------------------------------

  const audio = makePageAudio(wakeShow, () => hiddenSince >= 0);
  page.audio = audio;
  // Browsers give sound only to secure pages (https://, or this machine's own addresses).
  if (window.isSecureContext === false && !fromFile)
    page.notice('Sound needs a secure page (https://): this one is not, so the show runs silently.');

  // ---- Capture mode (?capture&time=HH:MM:SS.hh&keys=esc@N,...) --------------------------------

  const capture = { on: false, time: -1, keys: [], frames: [], audioHash: '', audioFrames: 0, ticks: 0,
                    done: false, exitCode: null, error: '' };
  (function parseQuery() {
    const query = new URLSearchParams(location.search);
    // ?capture and ?capture=1 turn it on; ?capture=0 (or false, no, off) leaves it off.
    if (!query.has('capture') || /^(0|false|no|off)$/i.test(query.get('capture'))) return;
    capture.on = true;
    const time = query.get('time');
    if (time !== null) {
      const m = /^(\d\d):(\d\d):(\d\d)\.(\d\d)$/.exec(time);
      if (!m || +m[1] > 23 || +m[2] > 59 || +m[3] > 59) {
        capture.error = 'time: expected HH:MM:SS.hh';
      } else {
        capture.time = ((+m[1] * 60 + +m[2]) * 60 + +m[3]) * 100 + +m[4];
      }
    }
    const keys = query.get('keys');
    if (keys) {
      for (const item of keys.split(',')) {
        const m = /^esc@([1-9]\d{0,8})$/.exec(item);
        if (!m) {
          capture.error = 'keys: expected esc@N,...';
          break;
        }
        capture.keys.push(+m[1]);
      }
    }
    if (capture.error) {
      page.fail('Capture: ' + capture.error);
      Module.noInitialRun = true;
    }
  })();
  window.retraceCapture = capture;
  page.captureOn = () => capture.on && !capture.error;
  page.captureTime = () => capture.time;
  page.captureKeyCount = () => capture.keys.length;
  page.captureKey = (i) => capture.keys[i];
  const hex = (ptr) => Array.from(HEAPU8.subarray(ptr, ptr + 32), (b) => b.toString(16).padStart(2, '0')).join('');
  page.captureFrame = function (frame, tick, hashPtr) {
    const entry = { frame, tick, hash: hex(hashPtr) };
    capture.frames.push(entry);
    window.postMessage(Object.assign({ retrace: 'frame' }, entry), '*');
  };
  page.captureTick = (tick) => { capture.ticks = tick; };
  page.captureEnd = function (exitCode, audioHashPtr, audioFrames) {
    capture.exitCode = exitCode;
    capture.audioHash = hex(audioHashPtr);
    capture.audioFrames = audioFrames;
    capture.done = true;
    window.postMessage({ retrace: 'end', exitCode, audioHash: capture.audioHash, audioFrames }, '*');
  };

  // ---- What a test or a curious person can read ------------------------------------------------

  let ticks = 0;
  page.countTick = () => { ++ticks; };
  let song = { position: -1, row: -1 };
  page.song = (position, row) => { song = { position, row }; };
  let sync = 0, drawing = 0;  // milliseconds the display clock is ahead of the sound; the show's drawing
  page.sync = (ms, drawMs) => { sync = ms; drawing = drawMs; };
  window.retraceStatus = () => ({
    phase, ticks, presents, setupShownAt, pictureDelay: page.pictureDelay(), errors: errors.slice(), notices: notices.slice(), presenter: presenterKind, canvas: [deviceWidth, deviceHeight], offscreen: offscreenCanvas, busy: { show: busy.show, frames: busy.frames, present: busy.present, longest: busy.longest }, clock: page.clock(), hidden: page.hidden(), refreshHz,
    audio: { state: audio.state(), context: audio.contextState(), time: audio.contextTime(), played: audio.played(), heard: audio.heard(),
             queued: audio.queued(), underruns: audio.underruns(), latency: audio.latency(),
             unreported: audio.unreported() },
    song, sync, drawing,
  });

  return page;
})();
