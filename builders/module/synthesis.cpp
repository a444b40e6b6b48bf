// The synthesis. Times are in seconds of the sample as played at its C2 rate, i.e. when
// struck with C-4. Only plain double operations, floor, ldexp and the builders' own sine,
// so every build gives the same bytes (built with -ffp-contract=off).
#include "builders/module/synthesis.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "builders/common/deterministic_math.hpp"
#include "builders/common/parameter_file.hpp"

namespace module_builder {
namespace {

using builder::Fail;
using builder::kPi;
using builder::kTwoPi;
using builder::Sine;
using builder::Tangent;

constexpr double kLn2 = 0.69314718055994530942;

// e to the x, from 2^n and a series for the remainder.
double Exp(double x) {
  if (x < -700.0) return 0.0;
  if (x > 700.0) x = 700.0;
  const double n = std::floor(x / kLn2 + 0.5);
  const double r = x - n * kLn2;  // |r| <= ln2 / 2
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k <= 16; ++k) {
    term = term * r / static_cast<double>(k);
    sum = sum + term;
  }
  return std::ldexp(sum, static_cast<int>(n));
}

double Tanh(double x) {
  if (x > 20.0) return 1.0;
  if (x < -20.0) return -1.0;
  const double e = Exp(2.0 * x);
  return (e - 1.0) / (e + 1.0);
}

// xorshift64: a fixed generator, so the noise in the samples never changes.
struct Noise {
  uint64_t state;
  double Next() {  // uniform in [-1, 1)
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double unit = static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    return unit * 2.0 - 1.0;
  }
};

// Amplitude of harmonic h in the wave.
double WaveHarmonic(Wave wave, int h) {
  switch (wave) {
    case Wave::kSine:
      return h == 1 ? 1.0 : 0.0;
    case Wave::kSaw:
      return 1.0 / h;
    case Wave::kSquare:
      return (h % 2 == 1) ? 1.0 / h : 0.0;
    case Wave::kTriangle:
      if (h % 2 == 0) return 0.0;
      return ((h / 2) % 2 == 0 ? 1.0 : -1.0) / (static_cast<double>(h) * h);
  }
  return 0.0;
}

// Moves from start toward end with time constant ms (0 = stays at end).
double Glide(double start, double end, double ms, double t) {
  if (ms <= 0) return end;
  return end + (start - end) * Exp(-t * 1000.0 / ms);
}

// One oscillator voice: the harmonics of the wave under a soft low-pass, with
// optional extra decay of the upper harmonics (a plucked string's dulling).
struct Oscillator {
  double phase = 0;  // in cycles
  double Sample(const Synth& s, double f, double cutoff, double t, double rate) const {
    double sum = 0;
    const double nyquist = 0.5 * rate;
    for (int h = 1; h <= 200; ++h) {
      const double a = WaveHarmonic(s.wave, h);
      const double fh = f * h;
      if (fh >= nyquist) break;
      if (a == 0.0) continue;
      double w = a;
      // Fade harmonics out just below the Nyquist frequency instead of cutting.
      const double edge = (nyquist - fh) / (0.1 * nyquist);
      if (edge < 1.0) w = w * edge;
      if (cutoff > 0) {
        const double x = fh / cutoff;
        const double x2 = x * x;
        w = w / (1.0 + x2 * x2);
      }
      if (s.damping > 0) w = w * Exp(-t * s.damping * (h - 1));
      sum = sum + w * Sine(kTwoPi * phase * h);
    }
    return sum;
  }
};

// Zero-delay state-variable filter for the noise layer.
struct StateVariableFilter {
  double a1 = 0, a2 = 0, a3 = 0, k = 0, ic1 = 0, ic2 = 0;
  StateVariableFilter(double hz, double q, double rate) {
    const double g = Tangent(kPi * hz / rate);
    k = 1.0 / q;
    a1 = 1.0 / (1.0 + g * (g + k));
    a2 = g * a1;
    a3 = g * a2;
  }
  double Run(double v0, Filter mode) {
    const double v3 = v0 - ic2;
    const double v1 = a1 * ic1 + a2 * v3;
    const double v2 = ic2 + a2 * ic1 + a3 * v3;
    ic1 = 2.0 * v1 - ic1;
    ic2 = 2.0 * v2 - ic2;
    switch (mode) {
      case Filter::kLowpass:
        return v2;
      case Filter::kBandpass:
        return v1;
      case Filter::kHighpass:
        return v0 - k * v1 - v2;
    }
    return v2;
  }
};

}  // namespace

std::vector<uint8_t> Synthesise(const Instrument& in) {
  const Synth& s = in.synth;
  const double rate = static_cast<double>(in.c2rate);
  const int n = in.length;
  // A looped sample holds every envelope still from the loop start on, so that
  // the loop repeats exactly.
  const int freezeAt = in.looped ? in.loopStart : n;
  const double pitchEnd = s.pitchEndHz > 0 ? s.pitchEndHz : s.pitchHz;
  const double cutoffEnd = s.cutoffEndHz > 0 ? s.cutoffEndHz : s.cutoffHz;
  const double loopPitch =
      in.looped ? static_cast<double>(s.loopCycles) * rate / (in.loopEnd - in.loopStart) : 0.0;
  const double detune = Exp(s.detuneCents / 1200.0 * kLn2);

  Noise noise{s.seed * 0x9E3779B97F4A7C15ull + 1};
  StateVariableFilter filter(s.noiseHz, s.noiseQ, rate);
  Oscillator first, second;
  first.phase = s.startPhase;
  second.phase = s.startPhase;
  std::vector<double> signal(n);
  for (int k = 0; k < n; ++k) {
    const double t = static_cast<double>(std::min(k, freezeAt)) / rate;
    double amp;
    const double attack = s.attackMs / 1000.0;
    if (t < attack) {
      amp = t / attack;
    } else {
      amp = s.decayMs > 0 ? s.sustain + (1.0 - s.sustain) * Exp(-(t - attack) * 1000.0 / s.decayMs)
                          : 1.0;
    }
    double x = 0;
    if (s.tone > 0) {
      double f;
      if (in.looped) {
        f = loopPitch;
        // Phase from the sample index itself: whole cycles per loop, no drift.
        first.phase = s.startPhase + static_cast<double>(s.loopCycles) * k / (in.loopEnd - in.loopStart);
      } else {
        f = Glide(s.pitchHz, pitchEnd, s.pitchMs, t);
      }
      const double cutoff = s.cutoffHz > 0 ? Glide(s.cutoffHz, cutoffEnd, s.cutoffMs, t) : 0.0;
      double v = first.Sample(s, f, cutoff, t, rate);
      if (s.detuneCents > 0) v = 0.5 * (v + second.Sample(s, f * detune, cutoff, t, rate));
      if (s.toneMs > 0) v = v * Exp(-t * 1000.0 / s.toneMs);
      x = x + s.tone * v;
      if (!in.looped) {
        first.phase = first.phase + f / rate;
        first.phase = first.phase - std::floor(first.phase);
        second.phase = second.phase + f * detune / rate;
        second.phase = second.phase - std::floor(second.phase);
      }
    }
    if (s.noise > 0) {
      double v = filter.Run(noise.Next(), s.noiseFilter);
      if (s.noiseMs > 0) v = v * Exp(-t * 1000.0 / s.noiseMs);
      x = x + s.noise * v;
    }
    x = x * amp;
    if (s.drive > 0) x = Tanh(s.drive * x) / Tanh(s.drive);
    signal[k] = x;
  }
  // Fade to silence at the end so a one-shot sample stops without a click.
  const int release = static_cast<int>(std::floor(s.releaseMs / 1000.0 * rate + 0.5));
  for (int k = std::max(0, n - release); k < n; ++k) {
    signal[k] = signal[k] * static_cast<double>(n - 1 - k) / release;
  }
  double largest = 0;
  for (double v : signal) largest = std::max(largest, v < 0 ? -v : v);
  if (largest == 0) Fail(in.file, in.line, "instrument " + std::to_string(in.number) + " synthesises silence");
  const double scale = s.peak / largest;
  std::vector<uint8_t> bytes(n);
  for (int k = 0; k < n; ++k) {
    const double v = 128.0 + std::floor(signal[k] * scale + 0.5);
    bytes[k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return bytes;
}

}  // namespace module_builder
