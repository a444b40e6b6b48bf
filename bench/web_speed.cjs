// The page's speed, one build against another, in headless chromium: the virtual-clock run with
// four Esc presses (2,700 frames, every frame hashed), as fast as the page can go. Runs A and B in
// turn and prints, per build, the median wall time of the run and of the show between its halts,
// and the median of the pairs' ratios A/B (a ratio above 1: A is slower).
//   NODE_PATH=build/node/node_modules node bench/web_speed.cjs DIST_A DIST_B [PAIRS]
'use strict';

const path = require('node:path');
const h = require('../tests/web/harness.cjs');

const query = '?capture&time=12:00:00.00&keys=esc@600,esc@1300,esc@2000,esc@2700';

async function once(browser, url) {
  const page = await h.openPage(browser);
  const begun = Date.now();
  await page.goto(url + query);
  await h.waitFor(page, () => window.retraceCapture && window.retraceCapture.done, undefined, 300000);
  const wall = Date.now() - begun;
  const s = await h.status(page);
  const frames = await page.evaluate(() => window.retraceCapture.frames.length);
  await page.close();
  if (frames !== 2700) throw new Error(`${frames} frames, not 2700`);
  return { wall, show: s.busy.show };
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

(async () => {
  const [a, b] = [process.argv[2], process.argv[3]].map((d) => path.resolve(d));
  const pairs = Number(process.argv[4] || 5);
  const servers = [await h.serve(a), await h.serve(b)];
  const browser = await h.launch();
  const runs = [[], []];
  try {
    await once(browser, servers[0].url);  // warm-up, not counted
    for (let i = 0; i < pairs; ++i)
      for (const k of [0, 1]) runs[k].push(await once(browser, servers[k].url));
  } finally {
    await browser.close();
    for (const s of servers) await s.close();
  }
  for (const [k, name] of [[0, 'A ' + a], [1, 'B ' + b]])
    console.log(`${name}: wall ${median(runs[k].map((r) => r.wall)).toFixed(0)} ms, show between halts ` +
                `${median(runs[k].map((r) => r.show)).toFixed(0)} ms (${runs[k].map((r) => r.show.toFixed(0)).join(' ')})`);
  const ratio = (f) => median(runs[0].map((r, i) => f(r) / f(runs[1][i])));
  console.log(`A/B, median of ${pairs} pairs: wall ${ratio((r) => r.wall).toFixed(3)}, show ${ratio((r) => r.show).toFixed(3)}`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
