// The measurement of tests/web/av_test.cjs, apart so that a kept recording can be measured again
// (node -e "require('./tests/web/av_measure.cjs').again('FOLDER')"): a recording's mean green of a
// patch and its sound, a lossless capture's, scene 1's snap-backs in each, and the offsets.
'use strict';

const assert = require('node:assert');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const Rate = 44100;
const Patch = 96;
const Frame = 1000 * 359200 / 25175000;  // 14.27 ms: one frame of the show
const Stray = 3 * Frame;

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

// Times at which the green snaps back after a fade. The patch's usual level changes through the
// scene (in Firefox's picture the lowest green before a snap ranges from 2 to 28 of a usual 40 to
// 68), so each frame is judged against the highest green within a second either side (`top`): a
// rise of more than 30 % of it within three frames, from below 60 % of it, where the green fell by
// more than 10 % of it from 0.45 s to 0.15 s before (a fade, not the show's first picture). The
// snap's time is the first frame past the middle of the rise.
function snaps(v) {
  const g = v.green, pts = v.pts, out = [];
  const at = (t) => {  // the first frame at or after t
    let lo = 0, hi = pts.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (pts[mid] < t) lo = mid + 1; else hi = mid; }
    return lo;
  };
  for (let i = 3; i + 3 <= g.length; ++i) {
    const low = Math.min(g[i - 3], g[i - 2], g[i - 1]), high = Math.max(g[i], g[i + 1] ?? g[i], g[i + 2] ?? g[i]);
    if (g[i] < (low + high) / 2 || g[i - 1] >= (low + high) / 2) continue;
    let top = 0;
    for (let k = at(pts[i] - 1), end = at(pts[i] + 1); k < end; ++k) top = Math.max(top, g[k]);
    const early = at(pts[i] - 0.45), late = at(pts[i] - 0.15);
    if (high - low > 0.3 * top && low < 0.6 * top && late > early && g[early] - g[late] > 0.1 * top &&
        (!out.length || pts[i] - out[out.length - 1] > 0.2))
      out.push(pts[i]);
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

// `drawn` (optional): the page's own log of its pictures, { pts, green }: the same snaps in it
// give, beside the offset, when the page drew each beat against the sound (`drawnOffset`, sound
// minus the page's draw) and how long each took from there to the recording (`toRecording`).
function measure(refVideo, refAudio, video, audio, drawn = null) {
  const m = { windows: 0, located: 0, breaks: 0, offsets: [], drawnOffsets: [], toRecording: [] };
  const refSnaps = snaps(refVideo), seenSnaps = snaps(video), drawnSnaps = drawn ? snaps(drawn) : [];
  m.drawnSnaps = drawnSnaps.length;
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
    if (Math.abs(seen - heard) >= 0.45) continue;
    m.offsets.push((heard - seen) * 1000);
    if (!drawnSnaps.length) continue;
    let page = drawnSnaps[0];
    for (const s of drawnSnaps) if (Math.abs(s - seen) < Math.abs(page - seen)) page = s;
    if (Math.abs(page - seen) >= 0.45) continue;
    m.drawnOffsets.push((heard - page) * 1000);
    m.toRecording.push((seen - page) * 1000);
  }
  // A snap more than Stray from the median of all is not a beat seen late or early but a picture
  // the engine dropped or a break in the sound: it is left out, and reported.
  const median = (list) => {
    const sorted = [...list].sort((a, b) => a - b);
    return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
  };
  const all = median(m.offsets);
  m.strays = m.offsets.filter((o) => Math.abs(o - all) > Stray);
  m.offsets = m.offsets.filter((o) => Math.abs(o - all) <= Stray);
  m.median = median(m.offsets);
  m.drawnMedian = median(m.drawnOffsets);
  m.toRecordingMedian = median(m.toRecording);
  return m;
}


// The page's log of its draws ([milliseconds since the epoch, green]) as a video's { pts, green }.
const drawLog = (draws) => ({ pts: draws.map((d) => d[0] / 1000), green: draws.map((d) => d[1]) });

// Measures a folder kept by the test (RETRACE_WEB_AV_KEEP) again.
function again(folder) {
  const refVideo = readVideo(path.join(folder, 'reference.mkv'), { x: (320 - Patch) / 2, y: (240 - Patch) / 2 });
  const draws = fs.existsSync(path.join(folder, 'draws.json')) ? drawLog(JSON.parse(fs.readFileSync(path.join(folder, 'draws.json')))) : null;
  const m = measure(refVideo, readAudio(path.join(folder, 'reference.mkv'), false),
                    readVideo(path.join(folder, 'recording.nut'), null), readAudio(path.join(folder, 'recording.nut'), true), draws);
  console.log(JSON.stringify(m));
  return m;
}

module.exports = { Rate, Patch, Frame, Stray, run, readVideo, readAudio, snaps, measure, drawLog, again };
