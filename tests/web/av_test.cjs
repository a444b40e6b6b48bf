// Picture and sound of the page in step, measured end to end, in one engine (RETRACE_WEB_ENGINE),
// as tests/av_sync_test.cpp measures the window: the browser (not headless) on an X server of the
// test's own plays to a PulseAudio server of its own; one ffmpeg records the null sink's monitor
// and a patch of the screen, so that one clock stamps both. A lossless capture of the same run
// is the reference: where its sound lies in the recording maps its time onto the recording's,
// and each of scene 1's snap-backs (the green back to full a fixed time after a stroke) is
// compared with the same snap of the capture. The median difference is the offset (sound minus
// picture), over the snaps within three frames of the median of all (the others, a picture the
// engine dropped or a break in the sound, are reported). The page's own log of its draws shows
// which part of an offset is the page's schedule and which its way to the screen and the
// recording. RETRACE_WEB_THROTTLE=N slows chromium's CPU N times (a cheap phone);
// RETRACE_WEB_AV_KEEP=DIR keeps the recording and the capture there.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness.cjs');
const { Patch, Frame, Stray, run, readVideo, readAudio, measure, drawLog } = require('./av_measure.cjs');

const screen = { width: 640, height: 480 };
const throttle = Number(process.env.RETRACE_WEB_THROTTLE || 1);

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
    // Until the song is 8 rows (about a second) past the end of the capture's stretch, so that
    // the last snap is on the screen whatever the page's start took.
    await h.waitIn(page, () => { const s = window.retraceStatus().song; return s.position > 3 || (s.position === 3 && s.row >= 8); },
                   undefined, 90000);
    const end = await page.evaluate(() => window.retraceStatus());
    const draws = await page.evaluate(() => window.retraceDraws());
    await h.stopChild(recorder, 'SIGINT');
    recorder = null;

    fs.writeFileSync(path.join(folder, 'draws.json'), JSON.stringify(draws));
    const m = measure(refVideo, refAudio, readVideo(recording, null), readAudio(recording, true), drawLog(draws));
    t.diagnostic(`${h.engine}, throttle ${throttle}, presenter ${end.presenter}: offset ${m.median && m.median.toFixed(1)} ms (sound minus picture) over ` +
                 `${m.offsets.length} snaps: ${m.offsets.map((o) => Math.round(o)).join(' ')}; left out (more than ${Stray.toFixed(1)} ms ` +
                 `from the median of all): ${m.strays.map((o) => Math.round(o)).join(' ') || 'none'}; sound located ${m.located} of ` +
                 `${m.windows}, breaks ${m.breaks}; the page's underruns ${end.audio.underruns}, latency ${end.audio.latency}${end.audio.unreported ? ' (the default: none reported)' : ''}, display clock ahead by ${end.sync.toFixed(1)} ms, picture delay ${end.pictureDelay.toFixed(1)} + ${end.drawing.toFixed(1)} ms`);
    const ms = (list) => list.map((o) => Math.round(o)).join(' ');
    t.diagnostic(`${h.engine}: the page's own log (${draws.length} draws, ${m.drawnSnaps} snaps): it drew the beats ` +
                 `${m.drawnMedian && m.drawnMedian.toFixed(1)} ms before they were heard (${ms(m.drawnOffsets)}); from its draw to ` +
                 `the recording ${m.toRecordingMedian && m.toRecordingMedian.toFixed(1)} ms (${ms(m.toRecording)})`);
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
    if (process.env.RETRACE_WEB_AV_KEEP) fs.cpSync(folder, process.env.RETRACE_WEB_AV_KEEP, { recursive: true });
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
