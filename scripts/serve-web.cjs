#!/usr/bin/env node
// A static file server for the web page on this machine only (127.0.0.1): GET and HEAD of the
// files under one folder, gzip when the browser accepts it, no special headers.
//
//   node scripts/serve-web.cjs [--no-gzip] FOLDER [PORT]      (PORT 0: any free port)
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const zlib = require('zlib');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.wasm': 'application/wasm',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.webmanifest': 'application/manifest+json',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
};

// Resolves a request path to a file under `root`, or null: no way out of the folder, by ".."
// or by a symbolic link.
function fileFor(root, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch (e) {
    return null;
  }
  if (decoded.includes('\0')) return null;
  if (decoded.endsWith('/')) decoded += 'index.html';
  const candidate = path.resolve(root, '.' + path.posix.normalize('/' + decoded));
  let real;
  try {
    real = fs.realpathSync(candidate);
  } catch (e) {
    return null;
  }
  if (real !== root && !real.startsWith(root + path.sep)) return null;
  try {
    return fs.statSync(real).isFile() ? real : null;
  } catch (e) {
    return null;
  }
}

function start({ root, port = 8000, gzip = true, host = '127.0.0.1' }) {
  root = fs.realpathSync(root);
  const compressed = new Map();  // file → { mtimeMs, size, data }
  // Long URLs are welcome (a capture's keys, a test's query): headers up to 1 MiB, not node's 16 KiB.
  const server = http.createServer({ maxHeaderSize: 1 << 20 }, (req, res) => {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD' });
      res.end();
      return;
    }
    const file = fileFor(root, new URL(req.url, 'http://localhost').pathname);
    if (!file) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('not found\n');
      return;
    }
    let data;
    try {
      data = fs.readFileSync(file);
    } catch (e) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('not found\n');
      return;
    }
    const headers = {
      'Content-Type': types[path.extname(file).toLowerCase()] || 'application/octet-stream',
      'Cache-Control': 'no-cache',
    };
    if (gzip && /\bgzip\b/.test(req.headers['accept-encoding'] || '')) {
      const stat = fs.statSync(file);
      let entry = compressed.get(file);
      if (!entry || entry.mtimeMs !== stat.mtimeMs || entry.size !== stat.size) {
        entry = { mtimeMs: stat.mtimeMs, size: stat.size, data: zlib.gzipSync(data, { level: 9 }) };
        compressed.set(file, entry);
      }
      data = entry.data;
      headers['Content-Encoding'] = 'gzip';
      headers.Vary = 'Accept-Encoding';
    }
    headers['Content-Length'] = data.length;
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : data);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

module.exports = { start, fileFor };

if (require.main === module) {
  const args = process.argv.slice(2);
  let gzip = true;
  if (args[0] === '--no-gzip') {
    gzip = false;
    args.shift();
  }
  if (args.length < 1 || args.length > 2 || !/^\d{0,5}$/.test(args[1] || '')) {
    console.error('usage: serve-web.cjs [--no-gzip] FOLDER [PORT]');
    process.exit(2);
  }
  const port = args[1] === undefined ? 8000 : Number(args[1]);
  if (!fs.existsSync(args[0]) || !fs.statSync(args[0]).isDirectory()) {
    console.error('serve-web: no such folder: ' + args[0]);
    process.exit(2);
  }
  start({ root: args[0], port, gzip }).then((server) => {
    console.log('Serving ' + args[0] + ' on http://127.0.0.1:' + server.address().port + '/  (Ctrl+C stops)');
    const stop = () => {
      server.close(() => process.exit(0));
      if (server.closeAllConnections) server.closeAllConnections();
    };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
  }, (e) => {
    console.error('serve-web: ' + e.message);
    process.exit(1);
  });
}
