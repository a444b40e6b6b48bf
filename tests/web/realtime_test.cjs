// The page in real time, in Debian's chromium on 127.0.0.1: the setup screen, Enter, the
// display clock, sound without underruns, scene 1, four Esc to the credits, and a hidden tab.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const h = require('./harness.cjs');

// 1280 x 720: the 4:3 picture is 960 x 720 from x = 160, with black bars either side. A text
// cell is 12 x 28.8 pixels.
const viewport = { width: 1280, height: 720 };
const cell = (column, row) => [160 + Math.round(column * 12 + 6), Math.round(row * 28.8 + 14)];

const creditLines = [
  '"KRO!" -Kuutamokala joka repii kappaleiksi kun käy Marjukallaprkl',
  'kuutamo@bbs.test                     - kodeksiiiih ',
  ' ... "to boldly rotate ankka there where ankka has already been" ',
  'sointu@x.test                        - musiikitthhh',
  ' ... "<tänne tulee jotain>"',
  'Pikselipeikko of Hallat              - graafinen osaaminen',
  ' ... ""',
  '',
  'minimalistic greetspart: error while using brains.',
];

function blackBars(image, what) {
  h.near(h.meanColour(image, 0, 0, 150, 720), [0, 0, 0], 1, what + ', left bar');
  h.near(h.meanColour(image, 1130, 0, 1280, 720), [0, 0, 0], 1, what + ', right bar');
}

async function startShow(browser, server) {
  const page = await h.openPage(browser, viewport);
  await page.goto(server.url);
  await h.waitFor(page, () => window.retraceStatus && window.retraceStatus().phase === 1 &&
                              window.retraceStatus().presents > 0);
  return page;
}

async function pressEnter(page) {
  await page.keyboard.press('Enter');
  await h.waitFor(page, () => window.retraceStatus().phase === 2 && window.retraceStatus().audio.state === 2 &&
                              window.retraceStatus().audio.played > 0);
}

test('the show in real time', async (t) => {
  const server = await h.serve();
  const browser = await h.launch();
  try {
    await t.test('setup screen, 70 ticks a second, scene 1, four Esc to the credits', async (st) => {
      const page = await startShow(browser, server);
      await h.sleep(300);
      const setup = await h.screenshot(page, 'setup');
      blackBars(setup, 'setup');
      // Box interior (blue), the selected value (grey on the first line), the title (yellow), and
      // the shaded backdrop above the box (blue on black).
      h.near(setup.at(...cell(40, 9)), [0, 0, 170], 12, 'box interior');
      h.near(setup.at(...cell(60, 8)), [170, 170, 170], 12, 'selected value');
      let yellow = 0;
      for (let x = 160 + 33 * 12; x < 160 + 47 * 12; ++x)
        for (let y = 116; y < 144; ++y) {
          const [r, g, b] = setup.at(x, y);
          if (r > 220 && g > 220 && b < 130) ++yellow;
        }
      assert.ok(yellow > 50, `the title is drawn in yellow (${yellow} pixels)`);
      const shade = h.meanColour(setup, 160, 0, 1120, 100);
      assert.ok(shade[2] > 40 && shade[0] < 10 && shade[1] < 10, `shaded blue backdrop: ${shade}`);

      // F11 switches full screen; the pointer hides when it rests there; F11 again leaves.
      await page.keyboard.press('F11');
      await h.waitFor(page, () => !!document.fullscreenElement, undefined, 5000);
      await page.mouse.move(300, 300);
      await h.waitFor(page, () => document.body.classList.contains('resting') &&
                                  getComputedStyle(document.getElementById('screen')).cursor === 'none',
                      undefined, 5000);
      await page.mouse.move(320, 320);
      assert.ok(!(await page.evaluate(() => document.body.classList.contains('resting'))), 'the pointer shows when moved');
      await page.keyboard.press('F11');
      await h.waitFor(page, () => !document.fullscreenElement, undefined, 5000);
      assert.strictEqual((await h.status(page)).phase, 1, 'F11 is not a key of the setup screen');

      await pressEnter(page);
      await h.sleep(2000);
      const a = await h.status(page);
      await h.sleep(10000);
      const b = await h.status(page);
      const rate = (b.ticks - a.ticks) / ((b.clock - a.clock) / 1000);
      st.diagnostic(`display ticks a second over ${((b.clock - a.clock) / 1000).toFixed(2)} s: ${rate.toFixed(3)}`);
      assert.ok(Math.abs(rate - 70.086) <= 1, `display ticks a second: ${rate.toFixed(3)}`);
      assert.strictEqual(b.audio.underruns, 0, 'underruns');
      assert.ok(b.audio.played > a.audio.played, 'audio plays');

      assert.ok(b.song.position < 4, `still in scene 1 (position ${b.song.position})`);
      // The beat pulse dims the whole picture for a moment: a few shots, the brightest counts.
      let scene = null, mean = [0, 0, 0];
      for (let i = 0; i < 8 && mean[1] <= 12; ++i) {
        if (i) await h.sleep(120);
        scene = await h.screenshot(page, 'scene1');
        mean = h.meanColour(scene, 160, 0, 1120, 720);
      }
      blackBars(scene, 'scene 1');
      assert.ok(mean[1] > 12 && mean[1] > mean[0] + 5 && mean[1] > mean[2] + 5, `a green web on the backdrop: ${mean}`);

      // Each Esc is taken at the next tick and ends the scene; the next press waits until the
      // show has presented frames again (the next scene has begun and cleared what the last left).
      for (let i = 0; i < 4; ++i) {
        const before = (await h.status(page)).presents;
        await page.keyboard.press('Escape');
        if (i < 3) await h.waitFor(page, (n) => window.retraceStatus().presents >= n + 5, before, 60000);
      }
      await h.waitFor(page, () => window.retraceStatus().phase === 3, undefined, 60000);
      await h.sleep(300);
      const credits = await h.screenshot(page, 'credits');
      blackBars(credits, 'credits');
      let grey = 0;
      for (let x = 160; x < 1120; ++x)
        for (let y = 0; y < 28; ++y) {
          const [r, g, bl] = credits.at(x, y);
          if (r > 150 && r < 190 && Math.abs(r - g) < 8 && Math.abs(r - bl) < 8) ++grey;
        }
      assert.ok(grey > 200, `the first credit line in grey (${grey} pixels)`);
      h.near(h.meanColour(credits, 160, 300, 1120, 720), [0, 0, 0], 1, 'below the credits');
      const text = await page.evaluate(() => document.getElementById('console').textContent);
      assert.deepStrictEqual(text.split('\n'), [...creditLines, '']);
      assert.deepStrictEqual(page.errors, []);
      await page.close();
    });

    await t.test('arrow keys on the setup screen, a click as Enter, "monitor refresh" ticks with the frames', async (st) => {
      const page = await startShow(browser, server);
      // Down four lines to the frame clock, one step right: "monitor refresh"; then a click.
      for (let i = 0; i < 4; ++i) await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowRight');
      await h.sleep(300);
      const chosen = await h.screenshot(page, 'setup-monitor-refresh');
      h.near(chosen.at(...cell(60, 16)), [170, 170, 170], 12, 'the frame clock line is selected');
      h.near(chosen.at(...cell(60, 8)), [0, 0, 170], 12, 'the device line is not');
      await page.mouse.click(640, 360);
      await h.waitFor(page, () => window.retraceStatus().phase === 2);
      await h.sleep(1500);
      const a = await h.status(page);
      await h.sleep(4000);
      const b = await h.status(page);
      const rate = (b.ticks - a.ticks) / ((b.clock - a.clock) / 1000);
      st.diagnostic(`monitor refresh: ${rate.toFixed(2)} ticks a second, refresh ${b.refreshHz.toFixed(2)} Hz`);
      assert.ok(b.refreshHz > 0 && Math.abs(rate - b.refreshHz) <= 2,
                `ticks a second ${rate.toFixed(2)} at a refresh of ${b.refreshHz.toFixed(2)} Hz`);
      assert.deepStrictEqual(page.errors, []);
      await page.close();
    });

    await t.test('"No Sound" runs the song on at the pace of real time', async (st) => {
      const page = await startShow(browser, server);
      // Right twice on the device line: System default, Browser output, No Sound.
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowRight');
      await h.sleep(300);
      const chosen = await h.screenshot(page, 'setup-no-sound');
      h.near(chosen.at(...cell(60, 8)), [170, 170, 170], 12, 'the device line');
      await page.keyboard.press('Enter');
      // The song's row is known once it plays (until then it reads -1).
      await h.waitFor(page, () => window.retraceStatus().phase === 2 && window.retraceStatus().song.position >= 0);
      const a = await h.status(page);
      await h.sleep(6000);
      const b = await h.status(page);
      assert.strictEqual(b.audio.state, 0, 'no sound output opened');
      const rows = (s) => s.song.position * 64 + s.song.row;
      // 6 s of the song at speed 6, tempo 125 (a row every 120 ms): 50 rows.
      st.diagnostic(`No Sound: ${rows(b) - rows(a)} rows in ${((b.clock - a.clock) / 1000).toFixed(2)} s ` +
                    `(from ${JSON.stringify(a.song)} to ${JSON.stringify(b.song)})`);
      assert.ok(Math.abs(rows(b) - rows(a) - 50) <= 3, `rows in 6 s: ${rows(b) - rows(a)}`);
      // The page busy for 1.5 s: the song does not race to catch up afterwards, it goes on from
      // where it was. Over 3 s from the stall's start: (3 - 1.5) / 0.12 = 12.5 rows, not 25.
      await page.evaluate(() => { const end = performance.now() + 1500; while (performance.now() < end); });
      await h.sleep(1500);
      const c = await h.status(page);
      const expected = ((c.clock - b.clock) / 1000 - 1.5) / 0.12;
      st.diagnostic(`after a stall of 1.5 s: ${rows(c) - rows(b)} rows in ${((c.clock - b.clock) / 1000).toFixed(2)} s, ` +
                    `${expected.toFixed(1)} expected`);
      assert.ok(Math.abs(rows(c) - rows(b) - expected) <= 3, `rows in the 3 s after a stall: ${rows(c) - rows(b)}`);
      assert.deepStrictEqual(page.errors, []);
      await page.close();
    });

    await t.test('a minute of sound without underrun, then a hidden tab pauses show and song', async (st) => {
      const page = await startShow(browser, server);
      await pressEnter(page);
      const start = await h.status(page);
      await h.sleep(60000);
      const minute = await h.status(page);
      st.diagnostic(`a minute: ${minute.audio.played - start.audio.played} frames played, ${minute.audio.underruns} underruns`);
      assert.strictEqual(minute.audio.underruns, 0, 'underruns in a minute');
      const rate = 44100;
      assert.ok(minute.audio.played - start.audio.played >= 59 * rate,
                `frames played in a minute: ${minute.audio.played - start.audio.played}`);

      const other = await browser.newPage();
      await other.bringToFront();
      await h.waitFor(page, () => document.hidden);
      await h.sleep(200);
      const hidden = await h.status(page);
      await h.sleep(2500);
      const stillHidden = await h.status(page);
      assert.strictEqual(stillHidden.ticks, hidden.ticks, 'no tick while hidden');
      assert.strictEqual(stillHidden.audio.heard, hidden.audio.heard, 'no sound while hidden');
      assert.deepStrictEqual(stillHidden.song, hidden.song, 'the song stands');

      await page.bringToFront();
      // The first tick after showing again: the song goes on where it stood.
      await page.waitForFunction((ticks) => window.retraceStatus().ticks > ticks &&
                                            window.retraceStatus().song.position >= 0,
                                 { polling: 'raf', timeout: 5000 }, hidden.ticks);
      const shown = await h.status(page);
      const rows = (s) => s.song.position * 64 + s.song.row;
      st.diagnostic(`hidden at ${JSON.stringify(hidden.song)}, shown again at ${JSON.stringify(shown.song)}`);
      assert.ok(Math.abs(rows(shown) - rows(hidden)) <= 1,
                `song position when shown again: ${JSON.stringify(shown.song)} after ${JSON.stringify(hidden.song)}`);
      // No burst of the ticks missed while hidden.
      await h.sleep(2000);
      const after = await h.status(page);
      const burst = (after.ticks - shown.ticks) / ((after.clock - shown.clock) / 1000);
      st.diagnostic(`ticks a second after showing again: ${burst.toFixed(2)}`);
      assert.ok(Math.abs(burst - 70.086) <= 3, `ticks a second after showing again: ${burst.toFixed(2)}`);
      assert.strictEqual(after.audio.underruns, 0, 'underruns after showing again');
      assert.deepStrictEqual(page.errors, []);
      await other.close();
      await page.close();
    });
  } finally {
    await browser.close();
    await server.close();
  }
});
