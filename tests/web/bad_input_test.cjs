// A page that cannot start says so in one clear line instead of staying blank, in one engine
// (RETRACE_WEB_ENGINE): served without retrace.wasm, with a truncated one, with the connection
// reset when retrace.wasm is asked for or cut in the middle of it, opened as a file, or with a
// capture query it cannot read; a page that is not secure says why it has no sound; a picture
// path that fails gives way to one that works. And the page is small: what it loads gzips to at
// most 1 MB.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const zlib = require('node:zlib');
const h = require('./harness.cjs');

// The page's files from `root`, but retrace.wasm's connection reset before any byte of it
// (`cut` 0) or after `cut` bytes of its body.
async function breakingServer(root, cut) {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://localhost').pathname.replace(/^\/$/, '/index.html').slice(1);
    if (!['index.html', 'retrace.js', 'retrace.wasm'].includes(name)) {
      res.writeHead(404);
      res.end();
      return;
    }
    const data = fs.readFileSync(path.join(root, name));
    if (name === 'retrace.wasm' && cut === 0) {
      req.socket.destroy();
      return;
    }
    const type = { html: 'text/html', js: 'text/javascript', wasm: 'application/wasm' }[name.split('.').pop()];
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': data.length, 'Cache-Control': 'no-store' });
    if (name === 'retrace.wasm') {
      res.write(data.subarray(0, cut), () => setTimeout(() => req.socket.destroy(), 100));
      return;
    }
    res.end(data);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`,
           close: () => new Promise((resolve) => { server.close(resolve); server.closeAllConnections(); }) };
}

// A copy of the page with its program file missing or cut short (or without its script).
function brokenCopy(wasm, names = ['index.html', 'retrace.js']) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'retrace-web-bad-'));
  for (const name of names) fs.copyFileSync(path.join(h.dist, name), path.join(folder, name));
  if (wasm) fs.writeFileSync(path.join(folder, 'retrace.wasm'), wasm(fs.readFileSync(path.join(h.dist, 'retrace.wasm'))));
  return folder;
}

async function statusLine(page) {
  await h.waitIn(page, () => {
    const s = document.getElementById('status');
    return s && s.className === 'failed';
  }, undefined, 15000, () => document.getElementById('status') && document.getElementById('status').textContent);
  return page.evaluate(() => {
    const s = document.getElementById('status');
    return { text: s.textContent, shown: !s.hidden && s.getBoundingClientRect().height > 0,
             canvasHidden: document.getElementById('screen').hidden };
  });
}

const fileLine = /^The show cannot run from a file: serve this folder over http, e\.g\. python3 -m http\.server$/;
const cases = [
  { name: 'no retrace.wasm', folder: () => brokenCopy(null), query: '', line: /retrace\.wasm could not be loaded \(HTTP 404\)/ },
  { name: 'a truncated retrace.wasm', folder: () => brokenCopy((w) => w.subarray(0, 100000)), query: '',
    line: /retrace\.wasm is damaged or incomplete/ },
  { name: 'an empty retrace.wasm', folder: () => brokenCopy(() => Buffer.alloc(0)), query: '',
    line: /retrace\.wasm is damaged or incomplete/ },
  { name: 'no retrace.js', folder: () => brokenCopy(null, ['index.html']), query: '',
    line: /retrace\.js could not be loaded/ },
  { name: 'the connection reset when retrace.wasm is asked for', server: () => breakingServer(h.dist, 0), query: '',
    line: /retrace\.wasm could not be loaded \(the connection failed\); reload the page/ },
  { name: 'the connection cut in the middle of retrace.wasm', server: () => breakingServer(h.dist, 300000), query: '',
    line: /retrace\.wasm could not be loaded \(the connection failed\); reload the page/ },
  { name: 'opened as a file', file: true, query: '', line: fileLine },
  { name: 'a capture time out of range', folder: null, query: '?capture&time=24:00:00.00', line: /^Capture: time/ },
  { name: 'capture keys it cannot read', folder: null, query: '?capture&keys=esc@0', line: /^Capture: keys/ },
];

test(`a page that cannot start shows one clear line (${h.engine})`, async (t) => {
  const x = h.engine === 'webkit' ? await h.startX() : null;
  let browser = null;
  try {
    browser = await h.launchEngine(h.engine, { display: x && x.display, testHost: true });
    for (const c of cases) {
      await t.test(c.name, async () => {
        const folder = c.folder ? c.folder() : h.dist;
        const server = c.server ? await c.server() : c.file ? null : await h.serve(folder);
        try {
          const page = await browser.newPage();
          await page.goto(c.file ? 'file://' + path.join(fs.realpathSync(h.dist), 'index.html') : server.url + c.query);
          const status = await statusLine(page);
          t.diagnostic(`${h.engine}, ${c.name}: ${status.text}`);
          assert.match(status.text, c.line);
          assert.ok(!status.text.includes('\n') && status.text.length < 120, `one line: ${status.text}`);
          assert.ok(status.shown, 'the line is on the page');
          assert.ok(status.canvasHidden, 'no blank picture beside it');
          await page.close();
        } finally {
          if (server) await server.close();
          if (c.folder) fs.rmSync(folder, { recursive: true, force: true });
        }
      });
    }
    await t.test('?capture=0 leaves the capture mode off', async () => {
      const server = await h.serve();
      try {
        const page = await browser.newPage();
        await page.goto(server.url + '?capture=0');
        await h.waitIn(page, () => window.retraceStatus && window.retraceStatus().phase === 1);
        assert.strictEqual(await page.evaluate(() => window.retraceCapture.on), false);
        await page.close();
      } finally {
        await server.close();
      }
    });
    // Picture paths that fail, made so before the page's own script runs (a copy of the page
    // whose index.html runs the fixture first): the page falls back to one that works, and the
    // setup screen is on the canvas. Where each engine lands: chromium has WebGL in workers,
    // headless Firefox no WebGL at all, WebKit WebGL only on the page.
    const paths = [
      { name: 'WebGL refused in the worker', kind: { chromium: 'webgl', firefox: '2d', webkit: 'webgl' }, script: () => {
        const Original = window.Blob;
        window.Blob = function (parts, options) {
          if (options && options.type === 'text/javascript' && String(parts[0]).includes('makeGlPresenter = '))
            parts = ['OffscreenCanvas.prototype.getContext = function () { return null; };\n', ...parts];
          return new Original(parts, options);
        };
      } },
      { name: 'no OffscreenCanvas', kind: { chromium: 'webgl', firefox: '2d', webkit: 'webgl' }, script: () => {
        delete window.OffscreenCanvas;
        HTMLCanvasElement.prototype.transferControlToOffscreen = undefined;
      } },
      { name: 'no WebGL anywhere', kind: { chromium: '2d', firefox: '2d', webkit: '2d' }, script: () => {
        delete window.OffscreenCanvas;
        const getContext = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (type, options) {
          return /webgl/.test(type) ? null : getContext.call(this, type, options);
        };
      } },
    ];
    for (const p of paths) {
      await t.test('picture path: ' + p.name, async () => {
        const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'retrace-web-path-'));
        fs.cpSync(h.dist, folder, { recursive: true });
        const index = fs.readFileSync(path.join(folder, 'index.html'), 'utf8');
        assert.ok(index.includes('<script'), 'the page has a script');
        fs.writeFileSync(path.join(folder, 'index.html'), index.replace('<script', `<script>(${p.script})();</script><script`));
        const server = await h.serve(folder);
        try {
          const page = await browser.newPage({ width: 1280, height: 720 });
          await page.goto(server.url);
          await h.waitIn(page, () => window.retraceStatus && window.retraceStatus().phase === 1 &&
                                     window.retraceStatus().presenter !== '');
          const s = await page.evaluate(() => window.retraceStatus());
          assert.strictEqual(s.presenter, p.kind[h.engine]);
          // The setup box's interior (blue) at text cell 40, 9 of the 960 x 720 picture, once the
          // presenter has drawn it (within 10 s).
          const box = (image) => h.meanColour(image, 160 + 40 * 12 + 2, 9 * 28.8 + 8, 160 + 40 * 12 + 10, 9 * 28.8 + 20);
          const name = `${h.engine}-presenter-${s.presenter}-${p.name.replace(/\W+/g, '-')}`;
          let image = await h.shot(page, name);
          for (const end = Date.now() + 10000; Date.now() < end && !box(image).every((c, i) => Math.abs(c - [0, 0, 170][i]) <= 16);)
            image = await h.shot(page, name);
          h.near(box(image), [0, 0, 170], 16, 'the setup box on the canvas');
          assert.deepStrictEqual(s.errors, []);
          await page.close();
        } finally {
          await server.close();
          fs.rmSync(folder, { recursive: true, force: true });
        }
      });
    }
    // Not secure (plain http from a name that is not this machine's): no sound, and it says why.
    await t.test('a page that is not secure', async () => {
      const server = await h.serve();
      try {
        const page = await browser.newPage();
        await page.goto(server.url.replace('127.0.0.1', 'retrace.test'));
        await h.waitIn(page, () => window.retraceStatus && window.retraceStatus().phase === 1);
        const s = await page.evaluate(() => ({ secure: window.isSecureContext, status: window.retraceStatus(),
                                               shown: !document.getElementById('notice').hidden }));
        assert.strictEqual(s.secure, false, 'the page is not secure');
        assert.deepStrictEqual(s.status.notices, ['Sound needs a secure page (https://): this one is not, so the show runs silently.']);
        assert.ok(s.shown, 'the notice is on the page');
        await page.close();
      } finally {
        await server.close();
      }
    });
  } finally {
    if (browser) await browser.close();
    if (x) await x.stop();
  }
});

test('everything the page loads gzips to at most 1 MB', () => {
  let total = 0;
  for (const name of ['index.html', 'retrace.js', 'retrace.wasm'])
    total += zlib.gzipSync(fs.readFileSync(path.join(h.dist, name)), { level: 9 }).length;
  assert.ok(total <= 1000000, `${total} bytes gzipped`);
});
