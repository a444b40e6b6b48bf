// Keeps one build of the page (the files below, each checked against its SHA-256) in a cache
// named by that build, and answers the page's requests for them from it, so that a visit without
// a network plays as one with. A new build is a new worker: it fills a cache of its own while the
// page that found it plays on, takes over once that page has all it needs (the page says so), and
// the next visit opens it. Everything is relative to this file, so the page can live at any path.
'use strict';

const BUILD = '@BUILD@';
const FILES = @FILES_JSON@;

const base = new URL('./', self.location);
const prefix = 'retrace ' + base.pathname + ' ';  // caches are per origin: one set per folder
const cacheName = prefix + BUILD;
const names = new Set(FILES.map((f) => f.name));

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

// The file's bytes as this build made them, or null (an HTTP cache may hold another build's).
async function fetchChecked(file, cache) {
  const response = await fetch(new URL(file.name, base), { cache });
  if (!response.ok) return null;
  const bytes = await response.arrayBuffer();
  if (hex(await crypto.subtle.digest('SHA-256', bytes)) !== file.sha256) return null;
  return new Response(bytes, { headers: { 'Content-Type': response.headers.get('Content-Type') || 'application/octet-stream' } });
}

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(cacheName);
    for (const file of FILES) {
      // The browser's HTTP cache first (the page has just loaded these), then the server.
      const response = (await fetchChecked(file, 'default')) || (await fetchChecked(file, 'reload'));
      // The server has another build than this worker's: install nothing; the old one stays.
      if (!response) throw new Error(file.name + ' is not the one of build ' + BUILD);
      await cache.put(new URL(file.name, base), response);
    }
  })().catch(async (e) => {
    await caches.delete(cacheName);
    throw e;
  }));
});

self.addEventListener('message', (event) => {
  if (event.data === 'retrace: take over') self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys())
      if (name.startsWith(prefix) && name !== cacheName) await caches.delete(name);
    await self.clients.claim();
  })());
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== base.origin || !url.pathname.startsWith(base.pathname)) return;
  let name = url.pathname.slice(base.pathname.length);
  if (name === '') name = 'index.html';
  if (!names.has(name)) return;
  event.respondWith((async () => {
    const cached = await (await caches.open(cacheName)).match(new URL(name, base));
    return cached || fetch(request);
  })());
});
