// The page's figure for its sound's delay, against an engine made here: its graph writes 10 ms
// bursts ahead of a play position that lags the page's clock by exactly 35 ms, so the context's
// clock stands 0-10 ms ahead of the page's (5 ms on the mean) and the delay from the context's
// clock to the speaker is 40 ms on the mean. An engine whose outputLatency is a snapshot of its
// writes ahead at the first reading (Firefox's) reads 36 ms or 44 ms depending on where in a burst
// that fell; the page levels either reading to 40 ms. An engine with a steady figure is taken as
// it reads.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '../../platform/web/page/audio.js'), 'utf8');
const Rate = 44100;
const PlayLag = 0.035;   // the play position behind the page's clock, seconds
const Burst = 0.010;     // the graph's writes, seconds each

// A page with the engine above on a clock the test moves. `userAgent` picks the engine's kind;
// `steady` is the figure an engine with a steady outputLatency reports.
function makePage(userAgent, steady) {
  const clock = { ms: 0 };
  // The engine's clock stands still from `clock.hold[0]` for `clock.hold[1]` ms, then goes on.
  const engineMs = () => (clock.hold && clock.ms > clock.hold[0] ? Math.max(clock.hold[0], clock.ms - clock.hold[1]) : clock.ms);
  const written = () => Burst * (Math.floor(engineMs() / 1000 / Burst) + 1);
  let snapshot = null;
  class AudioContext {
    constructor() {
      this.state = 'running';
      this.baseLatency = 0;
      this.audioWorklet = { addModule: () => Promise.resolve() };
      this.destination = {};
    }
    get currentTime() { return clock.running === false ? clock.frozen : written(); }
    get outputLatency() {
      if (steady !== undefined) return steady(clock.ms);
      if (snapshot === null) snapshot = written() - (clock.ms / 1000 - PlayLag);
      return snapshot;
    }
    resume() { return Promise.resolve(); }
    suspend() { this.state = 'suspended'; return Promise.resolve(); }
    close() { return Promise.resolve(); }
  }
  let node = null;
  class AudioWorkletNode {
    constructor() { node = this; this.port = { onmessage: null, postMessage() {} }; }
    connect() {}
    disconnect() {}
  }
  const context = {
    AudioContext, AudioWorkletNode, Blob: class {}, URL: { createObjectURL: () => 'blob:', revokeObjectURL() {} },
    navigator: { userAgent }, performance: { now: () => clock.ms }, window: { isSecureContext: true },
    AudioClosed: 0, AudioStarting: 1, AudioRunning: 2, AudioFailed: 3, Math, Promise,
  };
  vm.createContext(context);
  vm.runInContext(source + '\nthis.makePageAudio = makePageAudio;', context);
  const audio = context.makePageAudio(() => {}, () => false);
  return { clock, audio, report: () => node.port.onmessage({ data: { played: 1000, frame: Rate, flowing: true, underruns: 0 } }) };
}

// Opens the output and moves the clock to `readAtMs` (past the first half second, where the page
// first reads the engine's figure), then on in steps of `stepMs` to `untilMs`, asking the page's
// figure at each step as its show does. Returns the figures asked, in seconds, by the time.
async function run(userAgent, readAtMs, untilMs, { steady, stepMs = 1.3, stallAtMs, suspendAtMs, hold } = {}) {
  const page = makePage(userAgent, steady);
  page.clock.hold = hold;
  page.audio.open(Rate);
  await new Promise((resolve) => setImmediate(resolve));
  assert.strictEqual(page.audio.state(), 2, 'the worklet starts');
  page.report();
  const seen = new Map();
  for (page.clock.ms = readAtMs; page.clock.ms <= untilMs; page.clock.ms += stepMs) {
    // The context's clock stops: a stall of the engine, or the page's own pause of the sound.
    for (const [at, pause] of [[stallAtMs, false], [suspendAtMs, true]]) {
      if (at === undefined || page.clock.ms < at || page.clock.running === false) continue;
      if (pause) page.audio.suspend();
      page.clock.frozen = page.audio.contextTime();
      page.clock.running = false;
    }
    seen.set(Math.round(page.clock.ms), page.audio.latency());
  }
  return { seen, last: page.audio.latency() };
}

const firefox = 'Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0';
const chromium = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';

test('a snapshot reading is levelled to the mean delay, wherever in a burst it was taken', async () => {
  // Read 1 ms into a burst: 10 ms written ahead less 1 ms gone, 35 + 9 = 44 ms. Read 9 ms in:
  // 35 + 1 = 36 ms. Either way the delay on the mean is 35 + 5 = 40 ms.
  for (const [readAtMs, reads] of [[1001, 0.044], [1009, 0.036], [1005, 0.040]]) {
    const { seen, last } = await run(firefox, readAtMs, readAtMs + 4000);
    assert.ok(Math.abs(seen.get(readAtMs) - reads) < 0.0002, `read at ${readAtMs} ms: ${seen.get(readAtMs)} at first, not ${reads}`);
    assert.ok(Math.abs(last - 0.040) < 0.0005, `read at ${readAtMs} ms (${reads * 1000} ms): levelled to ${(last * 1000).toFixed(2)} ms, not 40`);
  }
});

test('the levelling ends after its two seconds, at a pause of the sound and at a stall of the engine', async () => {
  // Leads are averaged for two seconds only: a clock that stalls after them (its lead falling
  // by the page's time) leaves the figure as it was.
  const stalled = await run(firefox, 1001, 4000, { stallAtMs: 3100 });
  assert.ok(Math.abs(stalled.last - 0.040) < 0.0005, `a stall after the levelling: ${(stalled.last * 1000).toFixed(2)} ms, not 40`);
  // A pause of the sound during the levelling keeps what was averaged before it: 1001 to
  // 1500 ms holds 50 whole bursts, so that gives the 40 ms too, and the stopped clock after it
  // changes nothing.
  const paused = await run(firefox, 1001, 1800, { suspendAtMs: 1501 });
  assert.ok(Math.abs(paused.last - 0.040) < 0.0005, `paused while levelling: ${(paused.last * 1000).toFixed(2)} ms, not 40`);
  // The engine's clock stands still for 200 ms at 1.5 s and then goes on 200 ms behind: the
  // leads before the stall give the 40 ms; those after it would take the figure down to 0.
  for (const [at, ms] of [[1505, 200], [1001.5, 400]]) {
    const held = await run(firefox, 1001, 4000, { hold: [at, ms] });
    const want = at < 1100 ? 0.044 : 0.040;  // a stall before the first burst ends leaves the reading
    assert.ok(Math.abs(held.last - want) < 0.0005, `a stall of ${ms} ms at ${at} ms: ${(held.last * 1000).toFixed(2)} ms, not ${want * 1000}`);
  }
  // A hold too short to count as a stall (100 ms) still drags the leads' mean 95 ms down: the
  // reading then moves by the clock's longest step, 10 ms, and no further (44 - 10 = 34 ms).
  const short = await run(firefox, 1001, 4000, { hold: [1100, 100] });
  assert.ok(Math.abs(short.last - 0.034) < 0.0005, `a hold of 100 ms: ${(short.last * 1000).toFixed(2)} ms, not 34`);
});

test('an engine with a steady figure is taken as it reads, and read again each second', async () => {
  // Its figure goes from 32 to 44 ms at 3 s: the page follows within a second and levels nothing.
  const steady = (ms) => (ms < 3000 ? 0.032 : 0.044);
  const { seen, last } = await run(chromium, 1001, 5000, { steady });
  for (const [ms, want] of [[1001, 0.032], [2999, 0.032], [5000, 0.044]]) {
    const got = ms === 5000 ? last : seen.get(ms);
    assert.ok(Math.abs(got - want) < 1e-9, `at ${ms} ms: ${got}, not ${want}`);
  }
});
