// A visit in real time in one engine (RETRACE_WEB_ENGINE: chromium, firefox or webkit), with a
// PulseAudio server of the test's own: the setup screen, Enter, the sound starting with the page
// answering every call within a second, the song reaching the server's null sink as the song's
// own samples, scene 1 moving, four Esc to the credits and their text. Then the engine with no
// sound device at all: the show falls back to silence and says so.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.cjs');

const viewport = { width: 1280, height: 720 };
const creditLine = 'minimalistic greetspart: error while using brains.';

// The 4:3 picture inside a screenshot of `image`'s size, and the centre of a text cell in it.
function pictureOf(image) {
  const width = Math.min(image.width, Math.round(image.height * 4 / 3));
  const height = Math.round(width * 3 / 4);
  const x = Math.round((image.width - width) / 2), y = Math.round((image.height - height) / 2);
  return { x, y, width, height,
           cell: (column, row) => [Math.round(x + (column + 0.5) * width / 80), Math.round(y + (row + 0.5) * height / 25)] };
}

// A probe in the page: the longest gap between turns of its main thread's event loop (a timer
// every 5 ms), so that a slow page call can be told from a slow driver.
function startProbe() {
  const probe = { longest: 0, last: performance.now() };
  window.retraceProbe = probe;
  (function turn() {
    const now = performance.now();
    probe.longest = Math.max(probe.longest, now - probe.last);
    probe.last = now;
    setTimeout(turn, 5);
  })();
}

// Every page call made while the sound starts, timed: none may take a second.
async function watchCalls(page, ms) {
  const end = Date.now() + ms;
  let longest = 0, calls = 0, last = null;
  while (Date.now() < end) {
    const begun = Date.now();
    last = await h.limit(page.evaluate(() => window.retraceStatus()), 1000, 'a page call while the sound starts');
    longest = Math.max(longest, Date.now() - begun);
    ++calls;
    await h.sleep(100);
  }
  return { longest, calls, last };
}

// The recorded sound holds a stretch of the song as the capture rendered it: 2,048 frames of the
// capture found in the recording, each sample within 2 of the capture's (an engine's float
// output may round the last bit).
function findSong(recorded, reference) {
  const length = 2048;
  for (let at = 44100 * 3; at + length < reference.length / 2; at += 44100) {
    let loud = 0;
    for (let i = 2 * at; i < 2 * (at + length); ++i) loud = Math.max(loud, Math.abs(reference[i]));
    if (loud < 2000) continue;
    const a = reference[2 * at], b = reference[2 * at + 1];
    for (let p = 0; p + length < recorded.length / 2; ++p) {
      if (Math.abs(recorded[2 * p] - a) > 2 || Math.abs(recorded[2 * p + 1] - b) > 2) continue;
      let same = true;
      for (let i = 0; i < 2 * length && same; ++i) same = Math.abs(recorded[2 * p + i] - reference[2 * at + i]) <= 2;
      if (same) return { captureFrame: at, recordedFrame: p };
    }
  }
  return null;
}

const rms = (samples) => Math.sqrt(samples.reduce((s, v) => s + v * v, 0) / Math.max(1, samples.length));

test(`a visit in ${h.engine}: setup, sound, scene 1, four Esc, credits`, async (t) => {
  const server = await h.serve();
  const pulse = await h.startPulse();
  // WebKit's MiniBrowser needs an X server; chromium and Firefox run headless.
  const x = h.engine === 'webkit' ? await h.startX('1280x800') : null;
  let browser = null;
  let recording = null;
  try {
    browser = await h.launchEngine(h.engine, { sound: pulse.server, display: x && x.display });
    const page = await browser.newPage(viewport);
    await page.goto(server.url);
    await h.waitIn(page, () => window.retraceStatus && window.retraceStatus().phase === 1 &&
                               window.retraceStatus().presents > 0 && window.retraceStatus().presenter !== '');
    await h.sleep(500);
    const setup = await h.shot(page, h.engine + '-setup');
    const picture = pictureOf(setup);
    h.near(setup.at(...picture.cell(40, 9)), [0, 0, 170], 16, 'the setup box interior');
    h.near(setup.at(...picture.cell(60, 8)), [170, 170, 170], 16, 'the selected value');
    const before = await page.evaluate(() => window.retraceStatus());
    t.diagnostic(`${h.engine}: presenter ${before.presenter}, canvas ${before.canvas}`);

    recording = pulse.record();
    await page.evaluate(startProbe);
    await page.press('Enter');
    const start = await watchCalls(page, 6000);
    const probe = await page.evaluate(() => window.retraceProbe.longest);
    t.diagnostic(`${h.engine}: ${start.calls} page calls in the sound's first 6 s, the longest ${start.longest} ms; ` +
                 `the page's main thread's longest gap between turns ${probe.toFixed(0)} ms, the show's longest run ${start.last.busy.longest.toFixed(0)} ms`);
    assert.ok(start.longest < 1000, `a page call took ${start.longest} ms`);
    await h.waitIn(page, () => window.retraceStatus().phase === 2 && window.retraceStatus().audio.state === 2 &&
                               window.retraceStatus().audio.played > 44100, undefined, 20000);
    const a = await page.evaluate(() => window.retraceStatus());
    await h.sleep(3000);
    const b = await page.evaluate(() => window.retraceStatus());
    const rate = (b.ticks - a.ticks) / ((b.clock - a.clock) / 1000);
    t.diagnostic(`${h.engine}: ${rate.toFixed(2)} ticks a second, ${b.audio.underruns} underruns, latency ${b.audio.latency}, display clock ahead of the sound ${b.sync.toFixed(1)} ms`);
    assert.ok(Math.abs(rate - 70.086) < 7, `display ticks a second: ${rate.toFixed(2)}`);
    assert.ok(b.audio.heard > a.audio.heard, 'the song moves on');
    assert.ok(b.song.position >= 0 && b.song.position < 4, `in scene 1 (position ${b.song.position})`);
    let mean = [0, 0, 0];
    for (let i = 0; i < 10 && mean[1] <= 12; ++i) {
      if (i) await h.sleep(150);
      const scene = await h.shot(page, h.engine + '-scene1');
      const p = pictureOf(scene);
      mean = h.meanColour(scene, p.x + 4, p.y + 4, p.x + p.width - 4, p.y + p.height - 4);
    }
    assert.ok(mean[1] > 12 && mean[1] > mean[0] + 5 && mean[1] > mean[2] + 5, `a green web on the backdrop: ${mean}`);

    const heard = await recording.stop();
    recording = null;
    const loudness = rms(heard.subarray(Math.max(0, heard.length - 2 * 44100 * 3)));
    t.diagnostic(`${h.engine}: ${(heard.length / 2 / 44100).toFixed(2)} s recorded from the null sink, RMS ${loudness.toFixed(0)}`);
    assert.ok(loudness > 300, `the null sink heard the song (RMS ${loudness.toFixed(0)})`);
    await h.withDesktopCapture(['--time', '12:00:00.00', '--until-position', '1', '--select', '1'], async (folder) => {
      const wav = fs.readFileSync(path.join(folder, 'run.wav'));
      const reference = new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length));
      const found = findSong(heard, reference);
      assert.ok(found, 'a stretch of the song, as the capture renders it, in what the sink played');
      t.diagnostic(`${h.engine}: the capture's frame ${found.captureFrame} is the recording's ${found.recordedFrame}`);
    });

    // A touch shows the Esc button; on the credits, where Esc does nothing, it goes.
    await page.evaluate(() => window.dispatchEvent(new Event('touchstart')));
    assert.strictEqual(await page.evaluate(() => document.getElementById('esc').hidden), false, 'the Esc button after a touch');
    for (let i = 0; i < 4; ++i) {
      const phase = (await page.evaluate(() => window.retraceStatus())).phase;
      if (phase === 3) break;
      await page.press('Escape');
      await h.sleep(600);
    }
    await h.waitIn(page, () => window.retraceStatus().phase === 3, undefined, 20000);
    const text = await page.evaluate(() => document.getElementById('console').textContent);
    assert.ok(text.includes(creditLine), `the credits in the page's text: ${JSON.stringify(text.slice(-200))}`);
    assert.strictEqual(await page.evaluate(() => document.getElementById('esc').hidden), true, 'the Esc button on the credits');
    await h.sleep(300);
    await h.shot(page, h.engine + '-credits');
    const end = await page.evaluate(() => window.retraceStatus());
    assert.deepStrictEqual(end.errors, [], 'errors in the page');
    assert.deepStrictEqual(end.notices, [], 'notices on the page');
    await page.close();
  } finally {
    if (recording) await recording.stop();
    if (browser) await browser.close();
    if (x) await x.stop();
    await pulse.stop();
    await server.close();
  }
});

test(`${h.engine} with no sound device: the show goes on silently and says so`, async (t) => {
  const server = await h.serve();
  const x = h.engine === 'webkit' ? await h.startX('1280x800') : null;
  let browser = null;
  try {
    browser = await h.launchEngine(h.engine, { sound: 'none', display: x && x.display });
    const page = await browser.newPage(viewport);
    await page.goto(server.url);
    await h.waitIn(page, () => window.retraceStatus && window.retraceStatus().phase === 1 && window.retraceStatus().presents > 0);
    const offered = await page.evaluate(() => window.retraceStatus());
    await page.press('Enter');
    await h.waitIn(page, () => window.retraceStatus().phase === 2 && window.retraceStatus().song.position >= 0, undefined, 20000);
    const a = await page.evaluate(() => window.retraceStatus());
    await h.sleep(3000);
    const b = await page.evaluate(() => window.retraceStatus());
    const rows = (s) => s.song.position * 64 + s.song.row;
    t.diagnostic(`${h.engine} without a sound device: audio state ${b.audio.state}, notices ${JSON.stringify(b.notices)}, ` +
                 `${rows(b) - rows(a)} rows in ${((b.clock - a.clock) / 1000).toFixed(2)} s`);
    // Either the engine plays into nothing (its output runs) or the show noticed that it does not.
    if (b.audio.state !== 2) {
      assert.deepStrictEqual(b.notices, ["No sound: the browser's sound output did not start, so the show runs silently."]);
      const shown = await page.evaluate(() => !document.getElementById('notice').hidden);
      assert.ok(shown, 'the notice is on the page');
    }
    // 3 s of the song at a row every 120 ms: 25 rows.
    assert.ok(Math.abs(rows(b) - rows(a) - 25 * (b.clock - a.clock) / 3000) <= 4, `rows in 3 s: ${rows(b) - rows(a)}`);
    assert.deepStrictEqual(b.errors, [], 'errors in the page');
    assert.ok(offered.phase === 1);
    await page.close();
  } finally {
    if (browser) await browser.close();
    if (x) await x.stop();
    await server.close();
  }
});
