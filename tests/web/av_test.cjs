// Picture and sound of the page in step, measured end to end, in one engine (RETRACE_WEB_ENGINE),
// as tests/av_sync_test.cpp measures the window: the browser (not headless) on an X server of the
// test's own plays to a PulseAudio server of its own; one ffmpeg records the null sink's monitor
// and a patch of the screen, so that one clock stamps both. A lossless capture of the same run
// is the reference: where its sound lies in the recording maps its time onto the recording's,
// and each of scene 1's snap-backs (the green back to full a fixed time after a stroke) is
// compared with the same snap of the capture. The median difference is the offset (sound minus
// picture). RETRACE_WEB_THROTTLE=N slows chromium's CPU N times (a cheap phone).
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness.cjs');

const Rate = 44100;
const Frame = 1000 * 359200 / 25175000;  // 14.27 ms
const Patch = 96;
const screen = { width: 640, height: 480 };
const throttle = Number(process.env.RETRACE_WEB_THROTTLE || 1);

const run = (command, args) => {
  const r = childProcess.spawnSync(command, args, { maxBuffer: 1 << 30 });
  assert.strictEqual(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
};

// Mean green of a Patch x Patch square of each frame (cropped at x, y unless null), with stamps.
function readVideo(file, crop) {
  const pts = run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'frame=pts_time', '-of', 'csv=p=0', file])
    .toString().trim().split('\n').map(Number);
  const filter = crop ? ['-vf', `crop=${Patch}:${Patch}:${crop.x}:${crop.y}`] : [];
  const raw = run('ffmpeg', ['-v', 'error', '-copyts', '-i', file, '-map', '0:v:0', ...filter, '-fps_mode', 'passthrough',
                             '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  const size = Patch * Patch * 3;
  const frames = Math.min(pts.length, Math.floor(raw.length / size));
  const green = [];
  for (let f = 0; f < frames; ++f) {
    let sum = 0;
    for (let i = 1; i < size; i += 3) sum += raw[f * size + i];
    green.push(sum / (size / 3));
  }
  return { pts: pts.slice(0, frames), green };
}

// The sound and the stamp of its first sample. A recording's stamps settle after a second or
// two; one start is fitted to the settled ones.
function readAudio(file, recording) {
  const raw = run('ffmpeg', ['-v', 'error', '-copyts', '-i', file, '-map', '0:a:0', '-f', 's16le', '-ac', '2', '-ar', '44100', '-']);
  const stereo = new Int16Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + (raw.length & ~1)));
  let start = 0;
  if (!recording) {
    start = Number(run('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'stream=start_time', '-of', 'csv=p=0', file]));
  } else {
    const lines = run('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'packet=pts,duration', '-of', 'csv=p=0', file])
      .toString().trim().split('\n');
    const starts = [];
    let first = -1, counted = 0;
    for (const line of lines) {
      const [pts, duration] = line.split(',').map(Number);
      if (!Number.isFinite(pts) || !Number.isFinite(duration)) continue;
      if (first < 0) first = pts;
      if (pts - first > 2 * Rate) starts.push((pts - counted) / Rate);
      counted += duration;
    }
    starts.sort((a, b) => a - b);
    start = starts.length ? starts[Math.floor(starts.length / 2)] : 0;
  }
  return { start, stereo, frames: stereo.length / 2, time: (f) => start + f / Rate };
}

// Times at which the green snaps back: from below 35 % of its usual level to above 70 %.
function snaps(v) {
  const sorted = [...v.green].sort((a, b) => a - b);
  const high = sorted.length ? sorted[Math.floor(sorted.length * 9 / 10)] : 0;
  const out = [];
  for (let i = 3; i < v.green.length; ++i) {
    const before = Math.min(v.green[i - 1], v.green[i - 2], v.green[i - 3]);
    if (before < 0.35 * high && v.green[i] > 0.7 * high && v.green[i - 1] <= 0.7 * high &&
        (!out.length || v.pts[i] - out[out.length - 1] > 0.2))
      out.push(v.pts[i]);
  }
  return out;
}

// An engine's float output may round the last bit: samples within 2 are the same.
const same = (a, b) => Math.abs(a - b) <= 2;

function find(reference, at, length, heard, from, to) {
  const found = [];
  to = Math.min(to, heard.frames >= length ? heard.frames - length : 0);
  const r = reference.stereo, s = heard.stereo;
  for (let p = from; p <= to; ++p) {
    if (!same(s[2 * p], r[2 * at]) || !same(s[2 * p + 1], r[2 * at + 1])) continue;
    let ok = true;
    for (let i = 0; i < 2 * length && ok; ++i) ok = same(s[2 * p + i], r[2 * at + i]);
    if (ok) found.push(p);
  }
  return found;
}

function measure(refVideo, refAudio, video, audio) {
  const m = { windows: 0, located: 0, breaks: 0, offsets: [] };
  const refSnaps = snaps(refVideo), seenSnaps = snaps(video);
  m.snaps = seenSnaps.length;
  if (!refSnaps.length || !seenSnaps.length) return m;
  const map = [];
  let shift = null;
  const Length = 1024;
  const first = Math.max(0, Math.floor((refSnaps[0] - refAudio.start - 1) * Rate));
  const last = Math.min(refAudio.frames - Length, Math.floor((refSnaps[refSnaps.length - 1] - refAudio.start + 1) * Rate));
  for (let at = first; at < last; at += Rate / 4) {
    let loud = false;
    for (let i = 2 * at; i < 2 * (at + Length) && !loud; ++i) loud = Math.abs(refAudio.stereo[i]) > 500;
    if (!loud) continue;
    ++m.windows;
    const found = shift === null ? find(refAudio, at, Length, audio, 0, audio.frames)
      : find(refAudio, at, Length, audio, Math.max(0, at + shift - Rate / 3), Math.max(0, at + shift + Rate / 3));
    if (found.length !== 1) continue;
    const now = found[0] - at;
    if (shift !== null && now !== shift) ++m.breaks;
    shift = now;
    ++m.located;
    map.push([refAudio.time(at), audio.time(found[0])]);
  }
  if (!map.length) return m;
  for (const r of refSnaps) {
    let nearest = map[0];
    for (const e of map) if (Math.abs(e[0] - r) < Math.abs(nearest[0] - r)) nearest = e;
    const heard = r + nearest[1] - nearest[0];
    let seen = seenSnaps[0];
    for (const s of seenSnaps) if (Math.abs(s - heard) < Math.abs(seen - heard)) seen = s;
    if (Math.abs(seen - heard) < 0.45) m.offsets.push((heard - seen) * 1000);
  }
  const sorted = [...m.offsets].sort((a, b) => a - b);
  m.median = sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
  return m;
}

test(`picture and sound in step in ${h.engine}${throttle > 1 ? `, the CPU ${throttle}x slower` : ''}`, async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'retrace-web-av-'));
  const server = await h.serve();
  const pulse = await h.startPulse();
  const x = await h.startX(`${screen.width}x${screen.height}`);
  let browser = null, recorder = null;
  try {
    const reference = path.join(folder, 'reference.mkv');
    run(process.env.RETRACE_CAPTURE, ['--time', '12:00:00.00', '--until-position', '3', '--hold-text', '1', '--lossless',
                                      '--size', '320x240', '--video', reference]);
    const refVideo = readVideo(reference, { x: (320 - Patch) / 2, y: (240 - Patch) / 2 });
    const refAudio = readAudio(reference, false);

    // The page fills the screen: chromium and Firefox in kiosk mode, MiniBrowser's window over it.
    // Chromium's GPU here is SwiftShader: as a machine with a graphics card, WebGL in the worker.
    const args = h.engine === 'chromium' ? ['--kiosk', `--window-size=${screen.width},${screen.height}`, '--window-position=0,0',
                                            '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist']
      : h.engine === 'firefox' ? ['--kiosk'] : [];
    browser = await h.launchEngine(h.engine, { sound: pulse.server, display: x.display, args });
    const page = await browser.newPage({ width: screen.width, height: screen.height - (h.engine === 'webkit' ? 38 : 0) });
    if (throttle > 1) {
      const cdp = await page.raw.createCDPSession();
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: throttle });
    }
    await page.goto(server.url);
    await h.waitIn(page, () => window.retraceStatus && window.retraceStatus().phase === 1 && window.retraceStatus().presents > 0);
    const view = await page.evaluate(() => ({ x: window.mozInnerScreenX ?? window.screenX, y: window.mozInnerScreenY ?? (window.screenY + window.outerHeight - window.innerHeight),
                                              width: window.innerWidth, height: window.innerHeight }));
    // A patch in the middle of the picture.
    const px = Math.round(view.x + view.width / 2 - Patch / 2), py = Math.round(view.y + view.height / 2 - Patch / 2);
    t.diagnostic(`${h.engine}: the page at ${JSON.stringify(view)}, the patch at ${px},${py}`);

    const recording = path.join(folder, 'recording.nut');
    recorder = childProcess.spawn('ffmpeg', ['-loglevel', 'error', '-y', '-thread_queue_size', '4096', '-f', 'pulse',
      '-sample_rate', '44100', '-channels', '2', '-i', 'cap.monitor', '-thread_queue_size', '4096', '-f', 'x11grab',
      '-framerate', '140', '-video_size', `${Patch}x${Patch}`, '-i', `${x.display}+${px},${py}`, '-copyts', '-c', 'copy',
      '-f', 'nut', recording], { env: { ...process.env, PULSE_SERVER: pulse.server, DISPLAY: x.display }, stdio: ['ignore', 'ignore', 'pipe'] });
    let recorderErrors = '';
    recorder.stderr.on('data', (d) => { recorderErrors += d; });
    await h.until(() => fs.existsSync(recording) && fs.statSync(recording).size > 10000, 20000, 'ffmpeg records nothing: ' + recorderErrors);
    await page.press('Enter');
    await h.waitIn(page, () => window.retraceStatus().song.position >= 3, undefined, 60000);
    const end = await page.evaluate(() => window.retraceStatus());
    await h.stopChild(recorder, 'SIGINT');
    recorder = null;

    const m = measure(refVideo, refAudio, readVideo(recording, null), readAudio(recording, true));
    t.diagnostic(`${h.engine}, throttle ${throttle}, presenter ${end.presenter}: offset ${m.median && m.median.toFixed(1)} ms (sound minus picture) over ` +
                 `${m.offsets.length} snaps: ${m.offsets.map((o) => Math.round(o)).join(' ')}; sound located ${m.located} of ` +
                 `${m.windows}, breaks ${m.breaks}; the page's underruns ${end.audio.underruns}, latency ${end.audio.latency}${end.audio.unreported ? ' (the default: none reported)' : ''}, display clock ahead by ${end.sync.toFixed(1)} ms, picture delay ${end.pictureDelay.toFixed(1)} + ${end.drawing.toFixed(1)} ms`);
    assert.ok(m.offsets.length >= 8, `too few beats seen (${m.offsets.length} of ${m.snaps} snaps)`);
    assert.ok(m.located >= m.windows * 0.9, `the recorded sound is not the capture's (${m.located} of ${m.windows})`);
    const within = Frame;
    assert.ok(Math.abs(m.median) <= within, `offset ${m.median.toFixed(1)} ms, more than ${within.toFixed(1)} ms`);
    await page.close();
  } finally {
    if (recorder) await h.stopChild(recorder, 'SIGINT');
    if (browser) await browser.close();
    await x.stop();
    await pulse.stop();
    await server.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
