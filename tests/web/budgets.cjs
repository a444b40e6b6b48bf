// Measures the web page's budgets in headless chromium (a measurement, not a test):
//   - bytes on the wire for everything the page loads, served gzipped (budget: 1 MB),
//   - the setup screen's first drawing after navigation (budget: 1 s),
//   - the main thread's busy share during the scenes with a 1920 x 1080 canvas (budget: 10 %),
//     from a performance trace: the union of the renderer main thread's top-level tasks.
//
//   NODE_PATH=build/node/node_modules node tests/web/budgets.cjs [SECONDS]
'use strict';

const h = require('./harness.cjs');

async function transfer(browser, url) {
  const page = await h.openPage(browser);
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const sizes = new Map();
  const urls = new Map();
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  cdp.on('Network.loadingFinished', (e) => sizes.set(e.requestId, e.encodedDataLength));
  await page.goto(url);
  await h.waitFor(page, () => window.retraceStatus && window.retraceStatus().phase === 1);
  await h.sleep(500);
  let total = 0;
  const files = [];
  for (const [id, bytes] of sizes) {
    total += bytes;
    files.push(`${new URL(urls.get(id)).pathname} ${bytes}`);
  }
  await page.close();
  return { total, files };
}

async function setupTime(browser, url) {
  const times = [];
  for (let i = 0; i < 5; ++i) {
    const page = await h.openPage(browser);
    await page.setCacheEnabled(false);
    await page.goto(url);
    await h.waitFor(page, () => window.retraceStatus && window.retraceStatus().setupShownAt >= 0);
    times.push((await h.status(page)).setupShownAt);
    await page.close();
  }
  times.sort((a, b) => a - b);
  return times;
}

async function mainThreadBusy(browser, url, seconds) {
  const page = await h.openPage(browser, { width: 1920, height: 1080 });
  await page.goto(url);
  await h.waitFor(page, () => window.retraceStatus && window.retraceStatus().phase === 1);
  await page.keyboard.press('Enter');
  await h.waitFor(page, () => window.retraceStatus().phase === 2);
  await h.sleep(3000);
  const { canvas, offscreen } = await h.status(page);
  await page.tracing.start({ categories: ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  const before = await h.status(page);
  await h.sleep(seconds * 1000);
  const after = await h.status(page);
  const trace = JSON.parse(Buffer.from(await page.tracing.stop()).toString('utf8'));
  await page.close();

  const events = trace.traceEvents;
  const main = new Set();
  for (const e of events)
    if (e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain') main.add(e.pid + ':' + e.tid);
  // The page's renderer: the main thread with the most tasks.
  const tasks = new Map();
  for (const e of events) {
    const key = e.pid + ':' + e.tid;
    if (!main.has(key) || e.ph !== 'X' || !(e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask')) continue;
    if (!tasks.has(key)) tasks.set(key, []);
    tasks.get(key).push([e.ts, e.ts + (e.dur || 0)]);
  }
  let busiest = [];
  for (const list of tasks.values()) if (list.length > busiest.length) busiest = list;
  busiest.sort((a, b) => a[0] - b[0]);
  const first = busiest.length ? busiest[0][0] : 0;
  const last = busiest.length ? Math.max(...busiest.map((t) => t[1])) : 0;
  let busy = 0, end = -Infinity;
  for (const [s, e] of busiest) {
    if (s > end) {
      busy += e - s;
      end = e;
    } else if (e > end) {
      busy += e - end;
      end = e;
    }
  }
  const marks = { show: (after.busy.show - before.busy.show) / 1000, frames: (after.busy.frames - before.busy.frames) / 1000 };
  return { canvas, offscreen, marks, window: (last - first) / 1e6, busy: busy / 1e6, share: busy / Math.max(1, last - first),
           tasks: busiest.length, ticks: after.ticks - before.ticks, position: after.song };
}

(async () => {
  const seconds = Number(process.argv[2] || 10);
  const server = await h.serve();
  const browser = await h.launch();
  const gpuBrowser = await h.launch({ gpu: true });
  try {
    const t = await transfer(browser, server.url);
    console.log(`transfer, gzipped: ${t.total} bytes (${t.files.join(', ')})`);
    const s = await setupTime(browser, server.url);
    console.log(`setup screen drawn after navigation: median ${s[2].toFixed(0)} ms (of ${s.map((x) => x.toFixed(0)).join(', ')})`);
    for (const [what, on] of [['GPU compositing (SwiftShader)', gpuBrowser], ['software compositing', browser]]) {
      const b = await mainThreadBusy(on, server.url, seconds);
      console.log(`main thread busy during the scenes, canvas ${b.canvas.join(' x ')}` +
                  `${b.offscreen ? ' (drawn by a worker)' : ''}, ${what}: ` +
                  `${(100 * b.share).toFixed(1)} % (${b.busy.toFixed(2)} s of ${b.window.toFixed(2)} s, ${b.tasks} tasks, ` +
                  `${b.ticks} ticks, song at ${JSON.stringify(b.position)}); of it the show between halts ` +
                  `${b.marks.show.toFixed(2)} s, animation frames (presenting) ${b.marks.frames.toFixed(2)} s`);
    }
  } finally {
    await gpuBrowser.close();
    await browser.close();
    await server.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
