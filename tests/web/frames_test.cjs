// The page's virtual-clock mode against the desktop, in one engine (RETRACE_WEB_ENGINE: chromium,
// firefox or webkit): every presented frame's hash equals the
// SHA-256 of the frame's file from `retrace-capture --raw` of the same run (64,000 frame-buffer
// bytes, then 768 DAC bytes), and the page's audio hash equals that of the `--wav` samples.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.cjs');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

const runs = [
  { name: 'the whole show', query: 'time=12:00:00.00', args: ['--time', '12:00:00.00'] },
  {
    name: 'four Esc presses',
    query: 'time=12:00:00.00&keys=esc@600,esc@1300,esc@2000,esc@2700',
    args: ['--time', '12:00:00.00', '--key', 'esc@600', '--key', 'esc@1300', '--key', 'esc@2000', '--key', 'esc@2700'],
    // One frame a tick from the first; the fourth Esc, down before tick 2,700, ends the show
    // after that tick's frame.
    frames: (n) => assert.strictEqual(n, 2700, 'frames up to the fourth Esc'),
  },
];

test(`virtual-clock runs in ${h.engine} equal the desktop capture frame for frame`, async (t) => {
  const server = await h.serve();
  // WebKit's MiniBrowser has no headless mode: an X server of the test's own.
  const x = h.engine === 'webkit' ? await h.startX() : null;
  let browser = null;
  try {
    browser = await h.launchEngine(h.engine, { display: x && x.display });
    for (const run of runs) {
      await t.test(run.name, async () => {
        const page = await browser.newPage();
        await page.goto(server.url + '?capture&' + run.query);
        await h.waitIn(page, () => window.retraceCapture && window.retraceCapture.done, undefined, 120000,
                       () => window.retraceCapture && { ticks: window.retraceCapture.ticks, frames: window.retraceCapture.frames.length,
                                                        errors: window.retraceStatus && window.retraceStatus().errors });
        const web = await page.evaluate(() => {
          const c = window.retraceCapture;
          return { frames: c.frames, audioHash: c.audioHash, audioFrames: c.audioFrames, exitCode: c.exitCode,
                   errors: window.retraceStatus().errors };
        });
        assert.deepStrictEqual(web.errors, [], 'errors in the page');
        await page.close();
        assert.strictEqual(web.exitCode, 0);

        await h.withDesktopCapture(run.args, async (folder) => {
          const files = fs.readdirSync(path.join(folder, 'raw')).filter((f) => f.endsWith('.raw')).sort();
          assert.strictEqual(web.frames.length, files.length, 'presented frames');
          if (run.frames) run.frames(files.length);
          let differing = [];
          files.forEach((file, i) => {
            const bytes = fs.readFileSync(path.join(folder, 'raw', file));
            assert.strictEqual(bytes.length, 64000 + 768);
            assert.strictEqual(web.frames[i].frame, i + 1);
            if (web.frames[i].hash !== sha256(bytes)) differing.push(i + 1);
          });
          assert.deepStrictEqual(differing.slice(0, 20), [], `frames whose hash differs (${differing.length} in all)`);

          const wav = fs.readFileSync(path.join(folder, 'run.wav'));
          assert.strictEqual(wav.toString('latin1', 36, 40), 'data');
          const samples = wav.subarray(44);
          assert.strictEqual(web.audioFrames, samples.length / 4, 'audio frames');
          assert.strictEqual(web.audioHash, sha256(samples), 'the audio, sample for sample');
        });
      });
    }
  } finally {
    if (browser) await browser.close();
    await server.close();
    if (x) await x.stop();
  }
});
