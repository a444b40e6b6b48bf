// The page's sound (bundled ahead of page.js): an AudioWorklet that plays the blocks the back
// end renders, and the count of frames heard.
'use strict';

// The delay of an output whose engine reports none beyond its baseLatency: WebKitGTK's
// (outputLatency 0, its output stamp only baseLatency behind currentTime), measured here end to
// end with GStreamer's PulseAudio sink: the engine renders the worklet in bursts of about 46 ms,
// the PulseAudio stream holds about 52 ms and the sink 3-33 ms; picture and sound were 102-109 ms
// apart without it. A device that holds more is set right with the setup screen's "Sound delay".
const UnreportedOutputDelay = 0.1;

// How much the worklet renders before the output counts as playing.
const StartRenderedSeconds = 0.5;

// Firefox's outputLatency is its stream's writes ahead of its playing at the moment it is first
// asked, and stays that figure: the context's clock moves in the same bursts as those writes, so
// the reading swings with where in a burst it fell. The page levels it by how far currentTime
// then stood ahead of its mean against the page's clock, the mean taken over the seconds after
// the reading. Measured end to end on a quiet machine: read as it was, 25-42 ms in 7 runs and
// the picture -4 to +14 ms off its sound; levelled, 39.5-40.3 ms and -3 to +3 ms in 6 runs.
// A clock that stands still for longer than `StallMs` (twice the longest render burst seen
// there, 58 ms) is a stall of the engine: its lead after it is no mean of the bursts, so the
// levelling ends with the leads seen before; and it never moves the reading by more than the
// clock's longest step, as the burst it levels is no longer than that.
const LatencyIsSnapshot = typeof navigator === 'object' && /\bFirefox\//.test(navigator.userAgent);
const LevelSeconds = 2;
const StallMs = 120;

// `wakeShow` wakes a halted show when the sound is ready (or failed); `pageHidden` tells
// whether the page is hidden now.
function makePageAudio(wakeShow, pageHidden) {
  const a = {};
  let context = null, node = null;
  let state = AudioClosed;  // Audio…, platform/web/page_names.hpp
  let rate = 0;
  let sent = 0;      // frames posted to the worklet
  let played = 0;    // frames the worklet had played at its last report
  let reportFrame = 0;  // the context's frame at that report
  let underruns = 0;
  let heardSoFar = 0;
  let suspendedByPage = false;
  // What the engine says of its output's delay is read only once the output plays: Firefox's
  // getter blocks the page's thread while its output is still starting.
  let latencySafe = false;
  let reported = false;  // the worklet has reported at least once
  let flowing = false;   // its last quantum was all sound (not run dry)
  let outputLatency = 0, latencyReadAt = -1;
  // The levelling of a snapshot reading: the clock's lead (currentTime less the page's clock, in
  // seconds) when it was read, and the sum and count of the leads seen until `levelUntil`; the
  // leads since the clock last moved (at `movedAt`, to `lastCurrent`) are counted when it moves.
  let reading = -1, leadAtReading = 0, leadSum = 0, leads = 0, levelUntil = -1;
  let burstSum = 0, burstLeads = 0, lastCurrent = -1, movedAt = -1, longestStep = 0;
  let unreported = false;  // the engine reports no delay of its output beyond baseLatency

  a.available = () => typeof AudioContext === 'function' && typeof AudioWorkletNode === 'function' &&
                      window.isSecureContext !== false;
  a.open = function (wantRate) {
    a.close();
    rate = wantRate;
    state = AudioStarting;
    try {
      context = new AudioContext({ sampleRate: wantRate, latencyHint: 'interactive' });
    } catch (e) {
      state = AudioFailed;
      return;
    }
    const url = URL.createObjectURL(new Blob([workletSource], { type: 'text/javascript' }));
    context.audioWorklet.addModule(url).then(() => {
      URL.revokeObjectURL(url);
      if (state !== AudioStarting) return;
      node = new AudioWorkletNode(context, 'retrace-output', { numberOfInputs: 0, outputChannelCount: [2] });
      node.port.onmessage = (e) => {
        reported = true;
        played = e.data.played;
        reportFrame = e.data.frame;
        flowing = e.data.flowing;
        underruns = e.data.underruns;
      };
      node.connect(context.destination);
      state = AudioRunning;
      if (pageHidden()) a.suspend();
      else context.resume().catch(() => {});
      wakeShow();
    }).catch(() => {
      state = AudioFailed;
      wakeShow();
    });
  };
  a.state = () => state;
  a.close = function () {
    if (node) node.disconnect();
    if (context) context.close().catch(() => {});
    node = context = null;
    state = AudioClosed;
    sent = played = reportFrame = underruns = heardSoFar = 0;
    latencySafe = reported = flowing = false;
    outputLatency = 0;
    latencyReadAt = -1;
    reading = levelUntil = lastCurrent = movedAt = -1;
    leadAtReading = leadSum = leads = burstSum = burstLeads = longestStep = 0;
    unreported = false;
  };
  // The output plays: the context runs and the worklet has rendered half a second. WebKit's
  // output, on a busy machine, says it runs a while before it asks for sound, then asks for a
  // second of it at once: that first burst is silence rather than the song's start run dry.
  a.playing = () => state === AudioRunning && context.state === 'running' && context.currentTime > 0 &&
                    reported && reportFrame >= rate * StartRenderedSeconds;
  // Seconds of the context's clock at the sample now leaving the speaker.
  // Engines differ in which report includes the output's delay (chromium's output stamp does,
  // Firefox's does not, but its outputLatency does): the later of the two estimates counts.
  // An engine that reports nothing beyond its baseLatency (outputLatency 0 and an output stamp
  // no further behind currentTime than that) is taken to hold UnreportedOutputDelay more.
  function heardTime() {
    const current = context.currentTime;
    if (!latencySafe) latencySafe = played > 0 && current > 0.5 && context.state === 'running';
    const base = context.baseLatency || 0;
    let heard = current - base;
    if (!latencySafe) return heard;
    let reportedDelay = 0;
    if (typeof context.outputLatency === 'number') {
      const now = performance.now();
      const lead = current - now / 1000;
      if (latencyReadAt < 0 || now - latencyReadAt > 1000) {
        const read = context.outputLatency || 0;
        latencyReadAt = now;
        if (LatencyIsSnapshot && read !== reading) {
          reading = read;
          leadAtReading = lead;
          leadSum = leads = burstSum = burstLeads = longestStep = 0;
          lastCurrent = -1;
          levelUntil = now + LevelSeconds * 1000;
        }
        if (!LatencyIsSnapshot) outputLatency = read;
      }
      if (LatencyIsSnapshot) outputLatency = levelled(current, now, lead);
      heard = Math.min(heard, current - outputLatency);
      reportedDelay = Math.max(reportedDelay, outputLatency);
    }
    if (typeof context.getOutputTimestamp === 'function') {
      const stamp = context.getOutputTimestamp();
      // A stamp whose performanceTime lies ahead of now (WebKitGTK's runs at twice the pace of
      // performance.now()) is taken at its contextTime; one far behind is no report of the output.
      if (stamp && stamp.contextTime > 0 && stamp.performanceTime > 0) {
        const at = stamp.contextTime + Math.max(0, performance.now() - stamp.performanceTime) / 1000;
        if (current - at >= 0 && current - at < 0.5) {
          heard = Math.min(heard, at);
          reportedDelay = Math.max(reportedDelay, current - stamp.contextTime);
        }
      }
    }
    unreported = reportedDelay <= base + 0.002;
    if (unreported) heard = Math.min(heard, current - base - UnreportedOutputDelay);
    return heard;
  }
  // The snapshot reading levelled by the leads seen so far (see LatencyIsSnapshot).
  function levelled(current, now, lead) {
    if (now <= levelUntil) {
      if (current !== lastCurrent) {
        if (lastCurrent >= 0) longestStep = Math.max(longestStep, current - lastCurrent);
        leadSum += burstSum;
        leads += burstLeads;
        burstSum = burstLeads = 0;
        lastCurrent = current;
        movedAt = now;
      } else if (now - movedAt > StallMs) {
        levelUntil = -1;
      }
      if (now <= levelUntil) {
        burstSum += lead;
        ++burstLeads;
      }
    }
    if (reading <= 0 || leads === 0) return Math.max(0, reading);
    const level = Math.min(longestStep, Math.max(-longestStep, leadAtReading - leadSum / leads));
    return Math.max(0, reading - level);
  }
  // The output's delay is known: read from the engine, or taken as the default where it reports
  // nothing.
  a.settled = () => state === AudioRunning && latencySafe;
  a.unreported = () => unreported;
  a.latency = () => (state === AudioRunning ? Math.max(0, context.currentTime - heardTime()) : 0);
  // Frames of the song at the speaker: those the worklet had played at its last report, moved on
  // by the context's clock at the sample now heard (the output's delay taken off).
  a.heard = function () {
    if (state !== AudioRunning || !reported) return 0;
    // Only a worklet that was playing goes on playing between reports; one that ran dry has
    // played nothing since.
    const since = Math.round(heardTime() * rate) - reportFrame;
    const now = Math.min(played + (flowing ? since : Math.min(0, since)), sent);
    // Never backwards: a report may land a little behind the estimate between reports.
    heardSoFar = Math.max(heardSoFar, now);
    return heardSoFar;
  };
  // Frames sent and not yet played. Between the worklet's reports (which need a turn of the
  // page's main thread, late when it is busy) a playing worklet has gone on by the context's
  // clock: counting only the last report would hold back the sound it is about to need.
  a.queued = function () {
    if (state !== AudioRunning) return 0;
    const since = flowing ? Math.max(0, Math.round(context.currentTime * rate) - reportFrame) : 0;
    return sent - Math.min(sent, played + since);
  };
  a.push = function (ptr, frames) {
    if (state !== AudioRunning) return;
    const block = new Int16Array(frames * 2);
    block.set(new Int16Array(HEAPU8.buffer, ptr, frames * 2));
    node.port.postMessage(block, [block.buffer]);
    sent += frames;
  };
  a.underruns = () => underruns;
  a.played = () => played;
  a.contextState = () => (context ? context.state : 'none');
  a.contextTime = () => (context ? context.currentTime : 0);
  a.suspend = function () {
    if (context && state === AudioRunning && context.state === 'running') {
      // The clock stops while the page's goes on: leads from either side of the pause do not
      // average, so a levelling under way ends with what it has.
      levelUntil = -1;
      suspendedByPage = true;
      context.suspend().catch(() => {});
    }
  };
  a.resume = function () {
    if (context && state === AudioRunning && (suspendedByPage || context.state !== 'running')) {
      suspendedByPage = false;
      context.resume().catch(() => {});
    }
  };
  // A user gesture lets a context that the browser held back start.
  a.gesture = function () {
    if (context && state === AudioRunning && context.state === 'suspended' && !pageHidden()) context.resume().catch(() => {});
  };
  return a;
}

// The worklet plays the blocks it is sent in order and reports how far it got.
const workletSource = `
  class RetraceOutput extends AudioWorkletProcessor {
    constructor() {
      super();
      this.blocks = [];
      this.offset = 0;
      this.played = 0;
      this.underruns = 0;
      this.started = false;
      this.sinceReport = 0;
      this.port.onmessage = (e) => { this.blocks.push(e.data); this.started = true; };
    }
    process(inputs, outputs) {
      const left = outputs[0][0], right = outputs[0][1];
      let i = 0;
      while (i < left.length && this.blocks.length) {
        const block = this.blocks[0];
        const n = Math.min(left.length - i, block.length / 2 - this.offset);
        for (let k = 0; k < n; ++k) {
          left[i + k] = block[2 * (this.offset + k)] / 32768;
          right[i + k] = block[2 * (this.offset + k) + 1] / 32768;
        }
        i += n;
        this.offset += n;
        this.played += n;
        if (this.offset * 2 >= block.length) { this.blocks.shift(); this.offset = 0; }
      }
      if (i < left.length) {
        left.fill(0, i);
        right.fill(0, i);
        if (this.started) ++this.underruns;
      }
      if (++this.sinceReport >= 16 || i < left.length) {
        this.sinceReport = 0;
        this.port.postMessage({ played: this.played, frame: currentFrame + left.length, underruns: this.underruns,
                                flowing: i === left.length });
      }
      return true;
    }
  }
  registerProcessor('retrace-output', RetraceOutput);
`;
