// What the web tests share: the page served on 127.0.0.1, Debian's chromium through
// puppeteer-core, screenshots as pixels, and the desktop capture to compare with.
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

module.exports = { dist, serve, launch, openPage, status, waitFor, sleep, screenshot, meanColour, near,
                   decodePng, withDesktopCapture };
