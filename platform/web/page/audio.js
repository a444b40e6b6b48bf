// The page's sound (bundled ahead of page.js): an AudioWorklet that plays the blocks the back
// end renders, and the count of frames heard.
'use strict';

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
        played = e.data.played;
        reportFrame = e.data.frame;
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
  };
  // Frames at the speaker: played by the worklet by now, less the context's output latency.
  a.heard = function () {
    if (state !== AudioRunning) return 0;
    const since = Math.max(0, Math.round(context.currentTime * rate) - reportFrame);
    const now = Math.min(played + since, sent);
    const latency = Math.round((context.outputLatency || 0) * rate);
    // Never backwards: a report may land a little behind the estimate between reports.
    heardSoFar = Math.max(heardSoFar, now - latency);
    return heardSoFar;
  };
  a.queued = () => (state === AudioRunning ? sent - played : 0);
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
  a.suspend = function () {
    if (context && state === AudioRunning && context.state === 'running') {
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
        this.port.postMessage({ played: this.played, frame: currentFrame + left.length, underruns: this.underruns });
      }
      return true;
    }
  }
  registerProcessor('retrace-output', RetraceOutput);
`;
