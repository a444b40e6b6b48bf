// A page that cannot start says so in one clear line instead of staying blank: served without
// retrace.wasm, with a truncated one, or with a capture query it cannot read. And the page is
// small: what it loads gzips to at most 1 MB.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const h = require('./harness.cjs');

// A copy of the page with its program file missing or cut short (or without its script).
function brokenCopy(wasm, names = ['index.html', 'retrace.js']) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'retrace-web-bad-'));
  for (const name of names) fs.copyFileSync(path.join(h.dist, name), path.join(folder, name));
  if (wasm) fs.writeFileSync(path.join(folder, 'retrace.wasm'), wasm(fs.readFileSync(path.join(h.dist, 'retrace.wasm'))));
  return folder;
}

async function statusLine(page) {
  await h.waitFor(page, () => {
    const s = document.getElementById('status');
    return s && s.className === 'failed';
  }, undefined, 15000);
  return page.evaluate(() => {
    const s = document.getElementById('status');
    return { text: s.textContent, shown: !s.hidden && s.getBoundingClientRect().height > 0,
             canvasHidden: document.getElementById('screen').hidden };
  });
}

const cases = [
  { name: 'no retrace.wasm', folder: () => brokenCopy(null), query: '', line: /retrace\.wasm could not be loaded/ },
  { name: 'a truncated retrace.wasm', folder: () => brokenCopy((w) => w.subarray(0, 100000)), query: '',
    line: /retrace\.wasm is damaged or incomplete/ },
  { name: 'an empty retrace.wasm', folder: () => brokenCopy(() => Buffer.alloc(0)), query: '',
    line: /retrace\.wasm is damaged or incomplete/ },
  { name: 'no retrace.js', folder: () => brokenCopy(null, ['index.html']), query: '',
    line: /retrace\.js could not be loaded/ },
  { name: 'a capture time out of range', folder: null, query: '?capture&time=24:00:00.00', line: /^Capture: time/ },
  { name: 'capture keys it cannot read', folder: null, query: '?capture&keys=esc@0', line: /^Capture: keys/ },
];

test('a page that cannot start shows one clear line', async (t) => {
  const browser = await h.launch();
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        const folder = c.folder ? c.folder() : h.dist;
        const server = await h.serve(folder);
        try {
          const page = await h.openPage(browser);
          await page.goto(server.url + c.query);
          const status = await statusLine(page);
          assert.match(status.text, c.line);
          assert.ok(!status.text.includes('\n') && status.text.length < 120, `one line: ${status.text}`);
          assert.ok(status.shown, 'the line is on the page');
          assert.ok(status.canvasHidden, 'no blank picture beside it');
          await page.close();
        } finally {
          await server.close();
          if (c.folder) fs.rmSync(folder, { recursive: true, force: true });
        }
      });
    }
  } finally {
    await browser.close();
  }
});

test('everything the page loads gzips to at most 1 MB', () => {
  let total = 0;
  for (const name of ['index.html', 'retrace.js', 'retrace.wasm'])
    total += zlib.gzipSync(fs.readFileSync(path.join(h.dist, name)), { level: 9 }).length;
  assert.ok(total <= 1000000, `${total} bytes gzipped`);
});
