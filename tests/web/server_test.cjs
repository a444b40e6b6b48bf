// The local server that ./web.sh runs (scripts/serve-web.cjs): files under its folder only,
// gzip when asked, and long URLs.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { start } = require('../../scripts/serve-web.cjs');

function get(port, urlPath, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: urlPath, headers, maxHeaderSize: 1 << 20 }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
  });
}

test('the local server', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'retrace-serve-'));
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'retrace-serve-outside-'));
  fs.writeFileSync(path.join(folder, 'index.html'), '<p>page</p>\n');
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'not to be served\n');
  fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(folder, 'link.txt'));
  const server = await start({ root: folder, port: 0 });
  const port = server.address().port;
  try {
    const cases = [
      { name: 'the page', path: '/', status: 200, body: '<p>page</p>\n' },
      { name: 'a URL of 100,000 characters', path: '/?capture&keys=' + 'esc@1,'.repeat(16666) + 'esc@2', status: 200,
        body: '<p>page</p>\n' },
      { name: 'a missing file', path: '/nothing.wasm', status: 404 },
      { name: 'a way out by ..', path: '/../' + path.basename(outside) + '/secret.txt', status: 404 },
      { name: 'a way out by an encoded ..', path: '/%2e%2e/' + path.basename(outside) + '/secret.txt', status: 404 },
      { name: 'a way out by a symbolic link', path: '/link.txt', status: 404 },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const r = await get(port, c.path);
        assert.strictEqual(r.status, c.status);
        if (c.body !== undefined) assert.strictEqual(r.body.toString(), c.body);
      });
    }
  } finally {
    await new Promise((resolve) => { server.close(resolve); server.closeAllConnections(); });
    fs.rmSync(folder, { recursive: true, force: true });
    fs.rmSync(outside, { recursive: true, force: true });
  }
});
