// The song as written in the score file: settings, then patterns of 64 rows, one cell per
// channel and row.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace module_builder {

constexpr int kRowsPerPattern = 64;
constexpr int kBeatChannel = 6;  // the line web scene flashes on this channel's entries
constexpr int kBeatEntriesMin = 6;
constexpr int kBeatEntriesMax = 9;

// The commands the song may use (1 = A ... 26 = Z).
enum Command : int {
  kSetSpeed = 1,    // A
  kPortaDown = 5,   // E
  kPortaUp = 6,     // F
  kTonePorta = 7,   // G
  kRetrigger = 17,  // Q
  kSpecial = 19,    // S
};

struct Cell {
  int note = -1;       // S3M note byte (octave << 4 | semitone), -1 = none
  int instrument = 0;  // 1.., with a note
  int volume = -1;     // 0..64, -1 = none
  int command = 0;     // 0 = none
  int info = 0;
  bool Empty() const { return note < 0 && volume < 0 && command == 0; }
};

struct Pattern {
  int number = 0;
  int line = 0;
  std::vector<std::vector<Cell>> rows;
  std::vector<int> rowLines;
};

struct Score {
  std::string file;
  std::optional<std::string> name;
  std::optional<int> speed, tempo, globalVolume, channels;
  std::optional<std::vector<int>> panning, orders;
  int ordersLine = 0;
  std::vector<Pattern> patterns;  // in pattern-number order, numbered 0, 1, 2, ...
};

// Reads and checks the score file; a fault throws builder::Failure naming the file.
Score ReadScore(const std::string& file);

}  // namespace module_builder
