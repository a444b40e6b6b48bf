// The page as an installed app, served from a subpath: after one visit, a visit with the server
// gone plays the setup screen and the show from the service worker's cache; a new build found on
// a later visit replaces the cache (the visit that found it still plays the build it started
// with) and is what the next visit opens, again without a network.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness.cjs');
const { start } = require('../../scripts/serve-web.cjs');

const source = path.join(__dirname, '../..');
const subpath = 'shows/2026/retrace/';
const viewport = { width: 1280, height: 720 };
// A text cell of the setup screen in a 1280 x 720 page (the picture is 960 x 720 from x = 160).
const cell = (column, row) => [160 + Math.round(column * 12 + 6), Math.round(row * 28.8 + 14)];

// The files the worker keeps, as its build lists them.
function offlineFiles(folder) {
  const worker = fs.readFileSync(path.join(folder, 'service-worker.js'), 'utf8');
  return Array.from(worker.matchAll(/"name": "([^"]+)"/g), (m) => m[1]);
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// Serves `root` on `port` of 127.0.0.1; close() ends every connection: the network is cut.
async function serveOn(root, port) {
  const server = await start({ root, port });
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

// The caches of this page's folder: name → { file: SHA-256 of the cached bytes }.
async function cachedBuilds(page) {
  return page.evaluate(async (subpath) => {
    const result = {};
    for (const name of await caches.keys()) {
      if (!name.startsWith('retrace /' + subpath + ' ')) continue;
      const cache = await caches.open(name);
      result[name] = {};
      for (const request of await cache.keys()) {
        const bytes = await (await cache.match(request)).arrayBuffer();
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        const file = new URL(request.url).pathname.slice(('/' + subpath).length);
        result[name][file] = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
      }
    }
    return result;
  }, subpath);
}

// Waits until this folder has exactly one cache, other than `not`, that holds `folder`'s files as
// they are, its worker active and none waiting; returns the cache's name.
async function waitForOneBuild(page, folder, not) {
  const expected = {};
  for (const file of offlineFiles(folder)) expected[file] = sha256(path.join(folder, file));
  let seen = null;
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const state = await page.evaluate(async () => {
      const registration = await navigator.serviceWorker.getRegistration();
      return { active: registration && registration.active ? registration.active.state : null,
               waiting: !!(registration && registration.waiting),
               controlled: !!navigator.serviceWorker.controller };
    });
    seen = { state, caches: await cachedBuilds(page) };
    const names = Object.keys(seen.caches);
    if (state.active === 'activated' && !state.waiting && state.controlled && names.length === 1 &&
        names[0] !== not && JSON.stringify(seen.caches[names[0]], Object.keys(expected).sort()) ===
                            JSON.stringify(expected, Object.keys(expected).sort()))
      return names[0];
    await h.sleep(200);
  }
  assert.fail('no single complete offline copy of ' + folder + ': ' + JSON.stringify(seen));
}

// The setup screen, then Enter and a second of the show; screenshots of both.
async function playsSetupAndShow(page, name) {
  await h.waitFor(page, () => window.retraceStatus && window.retraceStatus().phase === 1 &&
                              window.retraceStatus().presents > 0, undefined, 30000);
  // The picture reaches the screen with the next display refresh: wait for the box's blue.
  let box = null;
  const deadline = Date.now() + 20000;
  do {
    box = (await h.screenshot(page, name + '-setup')).at(...cell(40, 9));
    if (Math.abs(box[0]) <= 12 && Math.abs(box[1]) <= 12 && Math.abs(box[2] - 170) <= 12) break;
    await h.sleep(200);
  } while (Date.now() < deadline);
  h.near(box, [0, 0, 170], 12, name + ': the setup box');
  await page.keyboard.press('Enter');
  await h.waitFor(page, () => window.retraceStatus().phase === 2, undefined, 30000);
  const first = (await h.status(page)).presents;
  await h.waitFor(page, (n) => window.retraceStatus().presents >= n + 70, first, 60000);
  const show = await h.screenshot(page, name + '-show');
  const mean = h.meanColour(show, 160, 0, 1120, 720);
  assert.ok(mean[1] > mean[0] && mean[1] > mean[2] && mean[1] > 8, `${name}: scene 1's green picture: ${mean}`);
  assert.deepStrictEqual(page.errors, [], name + ': no page errors');
}

async function visit(browser, url) {
  const page = await h.openPage(browser, viewport);
  await page.goto(url);
  return page;
}

test('a visit without a network plays from the offline copy; a new build replaces it', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'retrace-web-offline-'));
  const folder = path.join(root, subpath);
  fs.cpSync(h.dist, folder, { recursive: true });
  for (const file of ['manifest.webmanifest', 'service-worker.js', 'icons/retrace-192.png', 'icons/retrace-512.png'])
    assert.ok(fs.existsSync(path.join(folder, file)), 'the build has ' + file);
  const licences = fs.readFileSync(path.join(folder, 'LICENSES.txt'), 'utf8');
  assert.match(licences, /^MIT License$/m, 'LICENSES.txt: the project\'s licence');
  assert.match(licences, /OpenMPT contributors[\s\S]*Redistributions in binary form must reproduce/,
               'LICENSES.txt: libopenmpt\'s notice, compiled into retrace.wasm');
  let server = await serveOn(root, 0);
  const port = server.port;
  const url = `http://127.0.0.1:${port}/${subpath}`;
  const browser = await h.launch();
  try {
    let firstBuild;
    await t.test('first visit: the page plays and keeps its files', async () => {
      const page = await visit(browser, url);
      await h.waitFor(page, () => window.retraceStatus && window.retraceStatus().phase === 1, undefined, 30000);
      const manifest = await page.evaluate(async () => {
        const link = document.querySelector('link[rel="manifest"]');
        return { href: link.href, json: await (await fetch(link.href)).json() };
      });
      assert.strictEqual(manifest.href, url + 'manifest.webmanifest', 'the manifest beside the page');
      assert.strictEqual(manifest.json.display, 'fullscreen');
      assert.strictEqual(manifest.json.orientation, 'landscape');
      assert.strictEqual(manifest.json.background_color, '#000000');
      assert.strictEqual(manifest.json.start_url, './');
      assert.deepStrictEqual(manifest.json.icons.map((i) => i.sizes), ['192x192', '512x512']);
      firstBuild = await waitForOneBuild(page, folder, null);
      // What chromium itself says of the page as an app to install.
      const session = await page.createCDPSession();
      assert.deepStrictEqual((await session.send('Page.getInstallabilityErrors')).installabilityErrors, [],
                             'chromium finds the page installable');
      assert.deepStrictEqual((await session.send('Page.getAppManifest')).errors, [], 'the manifest parses cleanly');
      await session.detach();
      await playsSetupAndShow(page, 'online');
      await page.close();
    });

    await t.test('second visit, the server gone: the setup screen and the show', async () => {
      await server.close();
      const page = await visit(browser, url);
      const cut = await page.evaluate(() => fetch('not-kept.txt').then(() => 'answered', (e) => 'failed: ' + e.message));
      assert.match(cut, /^failed/, 'nothing answers beyond the offline copy');
      await playsSetupAndShow(page, 'offline');
      await page.close();
    });

    await t.test('a new build: found on the next visit, opened on the one after', async () => {
      // The new build: another index.html, its worker made as the build makes it.
      const index = path.join(folder, 'index.html');
      fs.writeFileSync(index, fs.readFileSync(index, 'utf8').replace('<head>', '<head>\n<meta name="retrace-test-build" content="2">'));
      const made = childProcess.spawnSync(process.env.RETRACE_CMAKE || 'cmake',
        ['-DDIST=' + folder, '-DTEMPLATE=' + path.join(source, 'platform/web/page/service-worker.js'),
         '-DFILES=' + offlineFiles(folder).join(';'), '-P', path.join(source, 'cmake/web_offline.cmake')],
        { encoding: 'utf8' });
      assert.strictEqual(made.status, 0, made.stderr);
      server = await serveOn(root, port);

      const marker = (page) => page.evaluate(() => !!document.querySelector('meta[name="retrace-test-build"]'));
      const finding = await visit(browser, url);
      await h.waitFor(finding, () => window.retraceStatus && window.retraceStatus().phase === 1, undefined, 30000);
      assert.ok(!(await marker(finding)), 'the visit that finds the new build plays the one it started with');
      const secondBuild = await waitForOneBuild(finding, folder, firstBuild);
      assert.notStrictEqual(secondBuild, firstBuild);
      assert.strictEqual((await h.status(finding)).phase, 1, 'it plays on');
      await finding.close();

      await server.close();
      const page = await visit(browser, url);
      assert.ok(await marker(page), 'the next visit opens the new build');
      await playsSetupAndShow(page, 'updated');
      await page.close();
    });
  } finally {
    await browser.close();
    await server.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
