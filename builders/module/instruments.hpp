// The instruments as written in the instrument file: the fields of each instrument record
// and the parameters from which its sample bytes are synthesised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace module_builder {

enum class Wave { kSine, kTriangle, kSaw, kSquare };
enum class Filter { kLowpass, kBandpass, kHighpass };

struct Synth {
  bool enabled = false;
  uint64_t seed = 1;
  int peak = 120;
  double attackMs = 0, decayMs = 0, sustain = 1, releaseMs = 0, drive = 0;
  double tone = 0, toneMs = 0;
  Wave wave = Wave::kSine;
  double pitchHz = 0, pitchEndHz = -1, pitchMs = 0;
  int loopCycles = 0;
  double startPhase = 0;
  double cutoffHz = 0, cutoffEndHz = -1, cutoffMs = 0;
  double damping = 0, detuneCents = 0;
  double noise = 0, noiseMs = 0, noiseHz = 1000, noiseQ = 0.7;
  Filter noiseFilter = Filter::kLowpass;
};

struct Instrument {
  std::string file;  // the instrument file, for messages
  int number = 0;
  int line = 0;
  std::string name, fileName;
  int length = 0, loopStart = 0, loopEnd = 0;
  bool looped = false;
  int volume = 0;
  long c2rate = 0;
  int used = 0;
  Synth synth;
};

// Reads and checks the instrument file; a fault throws builder::Failure naming the file.
std::vector<Instrument> ReadInstruments(const std::string& file);

}  // namespace module_builder
