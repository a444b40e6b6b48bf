// What the web tests share: the page served on 127.0.0.1; the three browser engines (Debian's
// chromium and Firefox ESR through puppeteer-core, WebKitGTK's MiniBrowser through its WebDriver
// and selenium-webdriver) behind one small page interface; X and sound servers of a test's own;
// screenshots as pixels; and the desktop capture to compare with.
'use strict';

const assert = require('node:assert');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const puppeteer = require('puppeteer-core');
const { start } = require('../../scripts/serve-web.cjs');

const dist = process.env.RETRACE_WEB_DIST || path.join(__dirname, '../../dist/web');
const chromium = process.env.RETRACE_CHROMIUM || '/usr/bin/chromium';
const shots = process.env.RETRACE_WEB_SHOTS || path.join(os.tmpdir(), 'retrace-web-shots');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Serves `root` on a free port of 127.0.0.1; returns { url, close }.
async function serve(root = dist) {
  const server = await start({ root, port: 0 });
  const url = 'http://127.0.0.1:' + server.address().port + '/';
  return {
    url,
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

// `gpu`: composite on the GPU, as a browser on a machine with a graphics card does; here the
// GPU is SwiftShader, in the GPU process. Without it headless chromium composites in software
// and reads every WebGL frame back on the page's main thread.
async function launch({ gpu = false } = {}) {
  const args = ['--no-first-run', '--no-default-browser-check'];
  if (gpu) args.push('--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist');
  // Chromium's sandbox cannot start for root; the pages are our own, served on this machine.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath: chromium, headless: true, args });
}

// A page that reports its errors; `errors` collects uncaught exceptions.
async function openPage(browser, { width = 960, height = 720 } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height, deviceScaleFactor: 1 });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

const status = (page) => page.evaluate(() => window.retraceStatus());

async function waitFor(page, predicate, arg, timeout = 20000) {
  await page.waitForFunction(predicate, { timeout, polling: 50 }, arg);
}

// ---- Screenshots as pixels (PNG: 8-bit RGB or RGBA, not interlaced) ---------------------------

function decodePng(buffer) {
  assert.strictEqual(buffer.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'a PNG');
  let at = 8, width = 0, height = 0, channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.strictEqual(body[8], 8, '8-bit PNG');
      assert.strictEqual(body[12], 0, 'not interlaced');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, 'RGB or RGBA PNG');
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(width * height * 3);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? line[i - channels] : 0, b = previous[i], c = i >= channels ? previous[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; ++x) line.copy(pixels, (y * width + x) * 3, x * channels, x * channels + 3);
    previous = line;
  }
  return { width, height, at: (x, y) => Array.from(pixels.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)), pixels };
}

// Takes a screenshot, keeps it under `shots` for a person to look at, and returns its pixels.
async function screenshot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  const file = path.join(shots, name + '.png');
  const png = await page.screenshot({ type: 'png' });
  fs.writeFileSync(file, png);
  return decodePng(Buffer.from(png));
}

// Mean colour of a rectangle of a decoded screenshot.
function meanColour(image, x0, y0, x1, y1) {
  const sum = [0, 0, 0];
  let n = 0;
  for (let y = y0; y < y1; ++y)
    for (let x = x0; x < x1; ++x, ++n) {
      const p = image.at(x, y);
      for (let k = 0; k < 3; ++k) sum[k] += p[k];
    }
  return sum.map((s) => s / n);
}

function near(actual, expected, tolerance, what) {
  for (let k = 0; k < 3; ++k)
    assert.ok(Math.abs(actual[k] - expected[k]) <= tolerance,
              `${what}: ${JSON.stringify(actual)} is not within ${tolerance} of ${JSON.stringify(expected)}`);
}

// ---- The desktop's capture -------------------------------------------------------------------

// Runs retrace-capture with `args` in a temporary folder given to `use(folder)`; the folder is
// removed afterwards, whatever happens.
async function withDesktopCapture(args, use) {
  const capture = process.env.RETRACE_CAPTURE;
  assert.ok(capture && fs.existsSync(capture), 'RETRACE_CAPTURE names the desktop retrace-capture');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'retrace-web-'));
  try {
    fs.mkdirSync(path.join(folder, 'raw'));
    const run = childProcess.spawnSync(capture, [...args, '--raw', path.join(folder, 'raw'),
                                                 '--wav', path.join(folder, 'run.wav')],
                                       { stdio: ['ignore', 'ignore', 'inherit'] });
    assert.strictEqual(run.status, 0, 'retrace-capture exit code');
    return await use(folder);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// ---- Servers of a test's own: an X server, a PulseAudio server with a null sink -----------------

// Waits for `ready()` (polled every 50 ms) for up to `ms`; throws `what` with what it saw.
async function until(ready, ms, what) {
  const end = Date.now() + ms;
  let seen;
  for (;;) {
    seen = await ready();
    if (seen) return seen;
    if (Date.now() > end) throw new Error(what);
    await sleep(50);
  }
}

// An Xvfb on a free display (it picks one itself: -displayfd); { display, stop }.
async function startX(size = '1280x800') {
  const child = childProcess.spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size + 'x24', '-nolisten', 'tcp'],
                                   { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let text = '', errors = '';
  child.stdio[3].on('data', (d) => { text += d; });
  child.stderr.on('data', (d) => { errors += d; });
  let exited = null;
  child.on('exit', (code) => { exited = code; });
  child.on('error', (e) => { exited = e.message; });
  await until(() => exited !== null || /\d+\n/.test(text), 20000, 'Xvfb gave no display within 20 s');
  if (exited !== null) throw new Error(`Xvfb did not start (${exited}): ${errors.trim().split('\n').pop()}`);
  const display = ':' + text.trim();
  return { display, stop: () => stopChild(child) };
}

function stopChild(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    child.kill(signal);
  });
}

// A user-mode PulseAudio in a scratch folder with one null sink "cap", reached only through
// PULSE_SERVER; record() gathers what the sink plays (44.1 kHz, 16-bit stereo) from its monitor.
async function startPulse() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'retrace-web-pulse-'));
  fs.mkdirSync(path.join(folder, 'home'));
  fs.mkdirSync(path.join(folder, 'run'), { mode: 0o700 });
  const socket = path.join(folder, 'native');
  const env = { PATH: process.env.PATH, HOME: path.join(folder, 'home'), XDG_RUNTIME_DIR: path.join(folder, 'run') };
  const log = fs.openSync(path.join(folder, 'pulse.log'), 'w');
  const child = childProcess.spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
    '--use-pid-file=no', '--disable-shm=yes', '-L', `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    '-L', 'module-null-sink sink_name=cap rate=44100'], { env, stdio: ['ignore', 'ignore', log] });
  fs.closeSync(log);
  let exited = null;
  child.on('exit', (code) => { exited = code; });
  child.on('error', (e) => { exited = e.message; });
  const server = 'unix:' + socket;
  const clientEnv = { ...process.env, PULSE_SERVER: server };
  try {
    await until(() => exited !== null ||
                       childProcess.spawnSync('pactl', ['info'], { env: clientEnv, stdio: 'ignore' }).status === 0,
                20000, 'pulseaudio did not answer within 20 s');
    if (exited !== null) throw new Error(`pulseaudio did not start (${exited}): ` + fs.readFileSync(path.join(folder, 'pulse.log'), 'utf8').trim().split('\n').pop());
  } catch (e) {
    await stopChild(child);
    fs.rmSync(folder, { recursive: true, force: true });
    throw e;
  }
  return {
    server,
    folder,
    record() {
      const rec = childProcess.spawn('parec', ['-d', 'cap.monitor', '--format=s16le', '--rate=44100', '--channels=2', '--raw'],
                                     { env: clientEnv, stdio: ['ignore', 'pipe', 'ignore'] });
      const chunks = [];
      rec.stdout.on('data', (d) => chunks.push(d));
      return {
        async stop() {
          await stopChild(rec, 'SIGINT');
          const all = Buffer.concat(chunks);
          return new Int16Array(all.buffer, all.byteOffset, Math.floor(all.length / 2));
        },
      };
    },
    async stop() {
      await stopChild(child);
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

// ---- The three engines behind one page interface ------------------------------------------------

const engines = ['chromium', 'firefox', 'webkit'];
const engine = process.env.RETRACE_WEB_ENGINE || 'chromium';
const firefox = process.env.RETRACE_FIREFOX || '/usr/bin/firefox-esr';
const miniBrowser = process.env.RETRACE_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// A page call that takes longer than `ms` fails with `what`: a page that stops answering fails
// the test in seconds instead of hanging it.
function limit(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  })]).finally(() => clearTimeout(timer));
}

const keyNames = { Enter: 'Enter', Escape: 'Escape', ArrowRight: 'ArrowRight', ArrowDown: 'ArrowDown', ArrowLeft: 'ArrowLeft',
                   ArrowUp: 'ArrowUp' };

// An HTTP proxy on 127.0.0.1 that takes requests for retrace.test:PORT to 127.0.0.1:PORT and
// refuses every other host: WebKitGTK has no host resolver rules, but follows http_proxy.
async function testHostProxy() {
  const http = require('node:http');
  const proxy = http.createServer((req, res) => {
    let target = null;
    try { target = new URL(req.url); } catch (e) { /* not a proxy request */ }
    if (!target || target.hostname !== 'retrace.test' || target.protocol !== 'http:') {
      res.writeHead(502);
      res.end();
      return;
    }
    const forward = http.request({ host: '127.0.0.1', port: target.port || 80, path: target.pathname + target.search,
                                   method: req.method, headers: { ...req.headers, host: target.host } }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    forward.on('error', () => { res.destroy(); });
    req.pipe(forward);
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${proxy.address().port}/`,
           close: () => new Promise((resolve) => { proxy.close(resolve); proxy.closeAllConnections(); }) };
}

// Starts `name` (chromium, firefox or webkit). Options: `sound` (a PULSE_SERVER address, or
// 'none' for no sound device at all), `display` (an X display; firefox and webkit then run on
// it, not headless), `args` (more chromium arguments). Throws with the reason when the engine
// cannot start. `testHost` makes the name retrace.test reach 127.0.0.1 (a page that is not
// secure): chromium's host resolver rules, Firefox's local domains, a proxy of the test's own for
// WebKit.
async function launchEngine(name = engine, { sound = null, display = null, args = [], testHost = false } = {}) {
  const env = { ...process.env };
  delete env.PULSE_SERVER;
  if (sound === 'none') env.PULSE_SERVER = 'unix:/nonexistent/retrace-no-sound';
  else if (sound) env.PULSE_SERVER = sound;
  if (display) env.DISPLAY = display;
  else delete env.DISPLAY;
  let browser, stop;
  if (name === 'chromium' || name === 'firefox') {
    const options = { env, protocolTimeout: 60000 };
    if (name === 'chromium') {
      const all = ['--no-first-run', '--no-default-browser-check', ...args];
      if (testHost) all.push('--host-resolver-rules=MAP retrace.test 127.0.0.1');
      if (process.getuid && process.getuid() === 0) all.push('--no-sandbox');
      Object.assign(options, { executablePath: chromium, headless: !display, args: all,
                               ignoreDefaultArgs: ['--mute-audio'] });
    } else {
      if (!fs.existsSync(firefox)) throw new Error(`Firefox cannot start: ${firefox} is missing (scripts/setup-web.sh installs firefox-esr)`);
      Object.assign(options, { browser: 'firefox', executablePath: firefox, headless: !display, args,
                               extraPrefsFirefox: testHost ? { 'network.dns.localDomains': 'retrace.test' } : {} });
    }
    try {
      browser = await limit(puppeteer.launch(options), 60000, `${name} start-up`);
    } catch (e) {
      throw new Error(`${name} cannot start: ${e.message.split('\n')[0]}`);
    }
    stop = async () => {
      const proc = browser.process();
      await limit(browser.close(), 10000, `${name} close`).catch(() => { if (proc) proc.kill('SIGKILL'); });
    };
    return {
      name,
      raw: browser,
      async newPage(viewport = { width: 960, height: 720 }) {
        const page = await browser.newPage();
        await page.setViewport({ ...viewport, deviceScaleFactor: 1 });
        return wrapPuppeteer(page);
      },
      close: stop,
    };
  }
  if (name !== 'webkit') throw new Error('no engine ' + name);
  for (const file of ['/usr/bin/WebKitWebDriver', miniBrowser])
    if (!fs.existsSync(file)) throw new Error(`WebKit cannot start: ${file} is missing (scripts/setup-web.sh installs webkit2gtk-driver)`);
  if (!display) throw new Error('WebKit cannot start: MiniBrowser needs an X display');
  const { Builder, Key } = require('selenium-webdriver');
  const proxy = testHost ? await testHostProxy() : null;
  if (proxy) Object.assign(env, { http_proxy: proxy.url, no_proxy: '127.0.0.1,localhost' });
  const port = await freePort();
  const driver = childProcess.spawn('WebKitWebDriver', ['--port=' + port, '--host=local'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let driverErrors = '';
  driver.stderr.on('data', (d) => { driverErrors += d; });
  let session;
  try {
    await driverListening(driver, port, () => driverErrors);
    session = await limit(new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
      browserName: 'MiniBrowser',
      'webkitgtk:browserOptions': { binary: miniBrowser, args: ['--automation'] },
    }).build(), 60000, 'WebKit start-up');
    await session.manage().setTimeouts({ script: 30000, pageLoad: 30000 });
  } catch (e) {
    await stopChild(driver);
    if (proxy) await proxy.close();
    throw new Error(`WebKit cannot start: ${e.message.split('\n')[0]} ${driverErrors.trim().split('\n').pop() || ''}`);
  }
  let opened = false;
  return {
    name,
    raw: session,
    async newPage(viewport = { width: 960, height: 720 }) {
      // One page per session: MiniBrowser's window is the page.
      if (opened) await session.get('about:blank');
      opened = true;
      await session.manage().window().setRect({ x: 0, y: 0, width: viewport.width, height: viewport.height + 38 });
      return wrapSelenium(session, Key);
    },
    async close() {
      await limit(session.quit(), 10000, 'WebKit close').catch(() => {});
      await stopChild(driver);
      if (proxy) await proxy.close();
    },
  };
}

// Waits until WebKitWebDriver accepts connections on `port` (it binds some time after it starts,
// later on a busy machine); throws when it exits first or does not listen within a minute.
async function driverListening(driver, port, errors) {
  const net = require('node:net');
  const deadline = Date.now() + 60000;
  for (;;) {
    if (driver.exitCode !== null || driver.signalCode !== null)
      throw new Error(`WebKitWebDriver ended (${driver.exitCode ?? driver.signalCode}) ${errors().trim()}`);
    const up = await new Promise((resolve) => {
      const c = net.connect({ host: '127.0.0.1', port }, () => { c.destroy(); resolve(true); });
      c.once('error', () => resolve(false));
    });
    if (up) return;
    if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not listen on port ${port} within 60 s`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = require('node:net').createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The page interface: goto, evaluate (a function and one argument), waitFor, press, down, up,
// screenshot, close.
function wrapPuppeteer(page) {
  return {
    raw: page,
    goto: (url) => page.goto(url),
    evaluate: (fn, arg) => limit(page.evaluate(fn, arg), 30000, 'page call'),
    press: (key) => page.keyboard.press(keyNames[key] || key),
    down: (key) => page.keyboard.down(keyNames[key] || key),
    up: (key) => page.keyboard.up(keyNames[key] || key),
    async png() { return Buffer.from(await page.screenshot({ type: 'png' })); },
    close: () => limit(page.close(), 10000, 'page close').catch(() => {}),
  };
}

function wrapSelenium(driver, Key) {
  const keys = { Enter: Key.ENTER, Escape: Key.ESCAPE, ArrowRight: Key.ARROW_RIGHT, ArrowDown: Key.ARROW_DOWN,
                 ArrowLeft: Key.ARROW_LEFT, ArrowUp: Key.ARROW_UP };
  const k = (key) => keys[key] || key;
  return {
    raw: driver,
    goto: (url) => driver.get(url),
    evaluate: (fn, arg) => limit(driver.executeScript('return (' + fn.toString() + ')(arguments[0]);', arg === undefined ? null : arg),
                                 30000, 'page call'),
    press: (key) => driver.actions({ async: true }).keyDown(k(key)).keyUp(k(key)).perform(),
    down: (key) => driver.actions({ async: true }).keyDown(k(key)).perform(),
    up: (key) => driver.actions({ async: true }).keyUp(k(key)).perform(),
    async png() { return Buffer.from(await driver.takeScreenshot(), 'base64'); },
    close: async () => { await driver.get('about:blank').catch(() => {}); },
  };
}

// Polls `predicate(arg)` in the page every 50 ms until it is true; fails after `timeout` with
// the last thing `describe()` (the page's status by default) said.
async function waitIn(page, predicate, arg, timeout = 20000, describe = () => window.retraceStatus && window.retraceStatus()) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(predicate, arg)) return;
    if (Date.now() > end) {
      const seen = await page.evaluate(describe).catch((e) => e.message);
      throw new Error(`waited ${timeout} ms for ${predicate.toString().slice(0, 160)}; the page says ${JSON.stringify(seen).slice(0, 600)}`);
    }
    await sleep(50);
  }
}

// A screenshot of the page interface, kept under `shots` (with the engine's name) and decoded.
async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  const png = await page.png();
  fs.writeFileSync(path.join(shots, name + '.png'), png);
  return decodePng(png);
}

module.exports = { dist, serve, launch, openPage, status, waitFor, sleep, screenshot, meanColour, near,
                   decodePng, withDesktopCapture, engines, engine, launchEngine, waitIn, shot, startX, startPulse,
                   stopChild, until, limit };
