// module_builder: builds the show's module image from a text score and a list of
// instrument synthesis parameters.
//
//   module_builder <score.txt> <instruments.txt> <out.bin>
//
// The image is the stored form the show loads at start-up: header, order list,
// instrument records, packed pattern blocks, the used-instrument bytes and the
// delta-coded sample data. The fields the load fills in (the player, order,
// instrument, pattern, used and sample-data pointers, the sample handles) are
// stored as 0. Both sources are parsed strictly; any fault is reported
// as "file:line: message" on stderr, the exit code is 1 and no output is written.
// The output appears only complete (written to a temporary file, then renamed).
//
// The samples are synthesised here with our own deterministic arithmetic (own
// sine, exp and noise generator, plain double operations; build with
// -ffp-contract=off), so every build on x86-64 gives the same bytes.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <cmath>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Errors

struct BuildError {
  std::string message;
};

// Throwing is the only way out. The noreturn mark lets ParseNote end in a call to Fail without a
// return value, and lets callers rely on a checked condition from the next line on.
[[noreturn]] void Fail(const std::string& file, int line, const std::string& what) {
  throw BuildError{file + ":" + std::to_string(line) + ": " + what};
}

// ---------------------------------------------------------------------------
// Deterministic arithmetic: only +, -, *, / on doubles, floor and ldexp, which
// are exact or correctly rounded everywhere, so no library result can differ.

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 6.28318530717958647692;
constexpr double kHalfPi = 1.57079632679489661923;
constexpr double kLn2 = 0.69314718055994530942;

// Reduces x to the nearest whole turn, folds the rest into -pi/2 .. pi/2, where sine has the same
// value, and sums the Taylor series there. For x = 3, turns is 0 and r = 3 is folded to 0.14159,
// so the series starts from a small number and converges quickly.
double Sine(double x) {
  const double turns = std::floor(x / kTwoPi + 0.5);
  double r = x - turns * kTwoPi;  // -pi .. pi
  if (r > kHalfPi) {
    r = kPi - r;
  } else if (r < -kHalfPi) {
    r = -kPi - r;
  }
  // Each term follows from the one before by -r^2 / (2n(2n+1)), so no power or factorial is formed
  // on its own. The nine steps reach r^19, which is enough because |r| is at most pi/2. Changing
  // the number of steps or the order of the sums can change the image bytes.
  const double r2 = r * r;
  double term = r;
  double sum = r;
  for (int n = 1; n <= 9; ++n) {
    term = term * (-r2) / static_cast<double>((2 * n) * (2 * n + 1));
    sum = sum + term;
  }
  return sum;
}

double Cosine(double x) { return Sine(x + kHalfPi); }

// Grows without bound as x nears pi/2. The noise filter calls it with pi * hz / rate, which is why
// ReadInstruments keeps 'noise_hz' below half the rate for instruments with noise.
double Tangent(double x) { return Sine(x) / Cosine(x); }

// Splits x into n * ln2 + r, sums the series for the small r and scales by 2^n. For x = 1, n is 1
// and r is 0.30685; the series gives 1.35914 and doubling it gives 2.71828.
double Exp(double x) {
  // Below -700 the result is taken as exactly 0, and above 700 the argument is held, so the result
  // stays a finite double and long decays simply end at zero.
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
  // ldexp only changes the exponent, so this last scaling by 2^n adds no rounding of its own for
  // results in this range.
  return std::ldexp(sum, static_cast<int>(n));
}

double Tanh(double x) {
  // Past 20 the true value differs from 1 by less than a double can show, so the early return
  // loses nothing and keeps e small enough for the quotient below.
  if (x > 20.0) return 1.0;
  if (x < -20.0) return -1.0;
  const double e = Exp(2.0 * x);
  return (e - 1.0) / (e + 1.0);
}

// xorshift64: a fixed generator, so the noise in the samples never changes.
struct Noise {
  // Must not start at 0: the shifts and xors would keep it at 0 and Next would return -1 for each
  // sample.
  uint64_t state;
  double Next() {  // uniform in [-1, 1)
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The upper 53 bits fit a double exactly, and the factor is 2^-53, so unit runs from 0 up to
    // just under 1 with no rounding.
    const double unit = static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    return unit * 2.0 - 1.0;
  }
};

// ---------------------------------------------------------------------------
// Text reading

struct Line {
  // Counts from 1, as editors do, and includes blank and comment lines, so messages point at the
  // right place.
  int number;
  std::string text;
};

// Reads the whole file before any parsing. Afterwards each character is printable ASCII or a tab,
// and the later steps rely on that, for example when PutText writes characters as single bytes.
std::vector<Line> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BuildError{path + ":0: cannot open file"};
  std::vector<Line> lines;
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    // The file is opened in binary mode, so CRLF endings arrive with their '\r'. It has to go
    // before the check below, which would reject it as a control character.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    for (unsigned char c : text) {
      if (c != '\t' && (c < 32 || c > 126)) Fail(path, number, "non-ASCII or control character");
    }
    lines.push_back({number, text});
  }
  return lines;
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Splits on blanks; "..." keeps its blanks and is returned with the quotes.
// A '#' outside quotes starts a comment when allowComments is set.
std::vector<std::string> Tokens(const std::string& file, int line, const std::string& text,
                                bool allowComments) {
  // An empty or blank text gives an empty list. A quote also ends a plain word, so ab"c d" gives
  // the two tokens ab and "c d". There is no escape for a quote inside quoted text.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '#' && allowComments) {
      break;
    } else if (c == '"') {
      const auto close = text.find('"', i + 1);
      if (close == std::string::npos) Fail(file, line, "unterminated quoted text");
      out.push_back(text.substr(i, close - i + 1));
      i = close + 1;
    } else {
      size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '"' &&
             !(text[j] == '#' && allowComments)) {
        ++j;
      }
      out.push_back(text.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// Accepts a token only when all of it is a decimal number within low..high, both included. "12x",
// "+5" and the empty token fail. Callers choose bounds that fit an int, so their casts lose
// nothing.
long ParseInt(const std::string& file, int line, const std::string& token, long low, long high,
              const std::string& what) {
  long value = 0;
  const char* begin = token.data();
  const char* end = token.data() + token.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // A number too large for long also sets ec, so it is reported here as not a whole number and
  // never reaches the range test.
  if (ec != std::errc() || ptr != end || token.empty()) {
    Fail(file, line, what + ": '" + token + "' is not a whole number");
  }
  if (value < low || value > high) {
    Fail(file, line, what + " " + token + " is outside " + std::to_string(low) + ".." +
                         std::to_string(high));
  }
  return value;
}

double ParseReal(const std::string& file, int line, const std::string& token, double low,
                 double high, const std::string& what) {
  double value = 0;
  const char* begin = token.data();
  const char* end = token.data() + token.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || token.empty()) {
    Fail(file, line, what + ": '" + token + "' is not a number");
  }
  // Written as a negated "inside" test so that "nan", which from_chars accepts, is refused: each
  // comparison with NaN is false. "inf" fails the upper bound.
  if (!(value >= low && value <= high)) {
    std::ostringstream range;
    range << low << ".." << high;
    Fail(file, line, what + " " + token + " is outside " + range.str());
  }
  return value;
}

// Expects the token as Tokens returns it, with its quotes, and strips them. Empty text ("") is
// accepted. The limit counts characters without the quotes, and callers set it below the size of
// the image field.
std::string ParseText(const std::string& file, int line, const std::string& token,
                      size_t maxLength, const std::string& what) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    Fail(file, line, what + " must be quoted text");
  }
  std::string text = token.substr(1, token.size() - 2);
  if (text.size() > maxLength) {
    Fail(file, line, what + " is longer than " + std::to_string(maxLength) + " characters");
  }
  return text;
}

// ---------------------------------------------------------------------------
// Score

constexpr int kRowsPerPattern = 64;
constexpr int kBeatChannel = 6;  // the line web scene flashes on this channel's entries
// CheckSong requires each pattern to have between these two numbers of non-empty cells on the beat
// channel, both ends included.
constexpr int kBeatEntriesMin = 6;
constexpr int kBeatEntriesMax = 9;

enum Command : uint8_t {
  // The values are the letter's place in the alphabet, A = 1. ParseCell computes the number in the
  // same way, and PackPattern stores it unchanged, so they cannot be renumbered freely.
  kSetSpeed = 1,     // A
  kPortaDown = 5,    // E
  kPortaUp = 6,      // F
  kTonePorta = 7,    // G
  kRetrigger = 17,   // Q
  kSpecial = 19,     // S
};

struct Cell {
  // The octave is in the upper four bits: C-4 is 0x40 and F#5 is 0x56. C-0 is 0, a real note, so
  // "none" has to be -1.
  int note = -1;        // S3M note byte (octave << 4 | semitone), -1 = none
  int instrument = 0;   // 1.., with a note
  int volume = -1;      // 0..64, -1 = none
  int command = 0;      // 0 = none
  int info = 0;
  // The instrument needs no test, because ParseCell accepts it only together with a note.
  // PackPattern writes nothing for an empty cell, and CheckSong does not count it as a beat entry.
  bool Empty() const { return note < 0 && volume < 0 && command == 0; }
};

struct Pattern {
  int number = 0;
  int line = 0;
  // Once ReadScore returns there are 64 rows, each with one Cell per channel. rowLines runs
  // parallel to rows and gives the source line of each, so CheckSong can still name a line after
  // parsing.
  std::vector<std::vector<Cell>> rows;
  std::vector<int> rowLines;
};

struct Score {
  std::string file;
  // The optionals tell "not given yet" from a given value, which is how repeated and missing keys
  // are found. ReadScore returns only when all of them are set, so CheckSong and BuildImage read
  // them without testing.
  std::optional<std::string> name;
  std::optional<int> speed, tempo, globalVolume, channels;
  std::optional<std::vector<int>> panning, orders;
  int ordersLine = 0;
  std::vector<Pattern> patterns;  // indexed by pattern number after parsing
};

// Compares the first two characters with the name table, whose index is the semitone, then takes
// the octave digit. There are sharps but no flats, and lower case is refused. For "A-3" the index
// is 9, so the result is 3 << 4 | 9 = 0x39.
int ParseNote(const std::string& file, int line, const std::string& token) {
  static const std::array<const char*, 12> kNames = {"C-", "C#", "D-", "D#", "E-", "F-",
                                                     "F#", "G-", "G#", "A-", "A#", "B-"};
  if (token.size() == 3) {
    for (int semitone = 0; semitone < 12; ++semitone) {
      if (token.compare(0, 2, kNames[semitone]) == 0 && token[2] >= '0' && token[2] <= '7') {
        return (token[2] - '0') << 4 | semitone;
      }
    }
  }
  Fail(file, line, "'" + token + "' is not a note (C-0 .. B-7, or ...)");
}

// Shifts in four bits per digit, so "8C" becomes 8 and then 0x8C. It does not check the length;
// ParseCell passes exactly two characters, which keeps the result within a byte.
int ParseHexByte(const std::string& file, int line, const std::string& digits) {
  int value = 0;
  for (char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= c - '0';
    } else if (c >= 'A' && c <= 'F') {
      value |= c - 'A' + 10;
    } else {
      Fail(file, line, "'" + digits + "' is not two upper-case hex digits");
    }
  }
  return value;
}

Cell ParseCell(const std::string& file, int line, int channel, const std::string& text) {
  // Comments must stay off here, since '#' is part of notes such as C#4.
  const auto fields = Tokens(file, line, text, false);
  const std::string where = "channel " + std::to_string(channel) + ": ";
  if (fields.size() != 4) {
    Fail(file, line, where + "a cell has four fields (note instrument volume command), e.g. "
                             "'C-4 01 40 A04' or '... .. .. ...'");
  }
  Cell cell;
  if (fields[0] != "...") cell.note = ParseNote(file, line, fields[0]);
  if (fields[1] != "..") {
    if (fields[1].size() != 2) Fail(file, line, where + "instrument is two digits");
    cell.instrument = static_cast<int>(ParseInt(file, line, fields[1], 1, 99, where + "instrument"));
  }
  // Both or neither. Cell::Empty and the packed format depend on this: PackPattern writes the
  // instrument byte only behind a note byte.
  if ((cell.note >= 0) != (cell.instrument > 0)) {
    Fail(file, line, where + "a note and its instrument are written together");
  }
  // Volume 0 is a real entry that sets silence, unlike "..", which leaves the field at -1 and is
  // not stored at all.
  if (fields[2] != "..") {
    if (fields[2].size() != 2) Fail(file, line, where + "volume is two digits");
    cell.volume = static_cast<int>(ParseInt(file, line, fields[2], 0, 64, where + "volume"));
  }
  const std::string& effect = fields[3];
  if (effect != "...") {
    if (effect.size() != 3 || effect[0] < 'A' || effect[0] > 'Z') {
      Fail(file, line, where + "'" + effect + "' is not a command (letter and two hex digits)");
    }
    // 'A' gives 1 and 'S' gives 19, so 0 stays free for "no command". The switch below then admits
    // only the commands the song may use; a new one needs an enum value and a case here.
    cell.command = effect[0] - 'A' + 1;
    cell.info = ParseHexByte(file, line, effect.substr(1));
    switch (cell.command) {
      case kSetSpeed:
        if (cell.info != 4) Fail(file, line, where + "the speed command is used only as A04");
        break;
      case kPortaDown:
      case kPortaUp:
      case kTonePorta:
      case kRetrigger:
        break;
      case kSpecial:
        if (cell.info != 0x87 && cell.info != 0x8C) {
          Fail(file, line, where + "the S command is used only as S87 or S8C (panning)");
        }
        break;
      default:
        Fail(file, line, where + "command " + effect.substr(0, 1) +
                             " is not one the song may use (A04, E, F, G, Q, S87, S8C)");
    }
  }
  return cell;
}

std::vector<int> ParseIntList(const std::string& file, int line,
                              const std::vector<std::string>& tokens, long low, long high,
                              const std::string& what) {
  std::vector<int> values;
  // Starts at 1 because tokens[0] is the key. A key with no values gives an empty list, which the
  // callers reject by their own count checks.
  for (size_t i = 1; i < tokens.size(); ++i) {
    values.push_back(static_cast<int>(ParseInt(file, line, tokens[i], low, high, what)));
  }
  return values;
}

Score ReadScore(const std::string& file) {
  Score score;
  score.file = file;
  const auto lines = ReadLines(file);
  // Points into byNumber. A std::map does not move its elements when others are inserted, so the
  // pointer stays good while further patterns are added.
  Pattern* current = nullptr;
  std::map<int, Pattern> byNumber;

  // Must run before the slot is assigned, or each key would look repeated. It also fixes the
  // layout of the score: settings come first, and none may follow a 'pattern' line.
  auto once = [&](auto& slot, int line, const std::string& key) {
    if (slot.has_value()) Fail(file, line, "'" + key + "' is given twice");
    if (current != nullptr) Fail(file, line, "'" + key + "' belongs before the first pattern");
  };

  for (const Line& entry : lines) {
    const int line = entry.number;
    const std::string& raw = entry.text;
    const std::string text = Trim(raw);
    // Comments in the score take whole lines only. Text after a row or a value is never treated as
    // a comment, because '#' may belong to a note.
    if (text.empty() || text[0] == '#') continue;
    // None of the keys starts with a digit, so the first character is enough to tell a row from a
    // setting.
    if (text[0] >= '0' && text[0] <= '9') {
      // A row: "NN | cell | cell ...".
      if (current == nullptr) Fail(file, line, "a row before any 'pattern' line");
      if (!score.channels) Fail(file, line, "'channels' must come before the patterns");
      // Cuts at each bar and keeps empty parts. "00 | a | b" gives three parts, the row number and
      // two cells; a bar at the end of the line would add one more part and fail the cell count
      // below.
      std::vector<std::string> parts;
      size_t start = 0;
      while (true) {
        const auto bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos
                                                                    : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      // The number of rows read so far is also the number the next row must carry, so a skipped,
      // repeated or swapped row is caught at its own line.
      const int expected = static_cast<int>(current->rows.size());
      if (expected >= kRowsPerPattern) {
        Fail(file, line, "pattern " + std::to_string(current->number) + " has more than " +
                             std::to_string(kRowsPerPattern) + " rows");
      }
      const std::string rowToken = Trim(parts[0]);
      const long row = ParseInt(file, line, rowToken, 0, kRowsPerPattern - 1, "row number");
      // The length test insists on two digits, so "5" is refused where "05" is expected.
      if (row != expected || rowToken.size() != 2) {
        Fail(file, line, "expected row " + std::string(expected < 10 ? "0" : "") +
                             std::to_string(expected) + " here");
      }
      if (static_cast<int>(parts.size()) - 1 != *score.channels) {
        Fail(file, line, "a row has " + std::to_string(*score.channels) + " cells, this one has " +
                             std::to_string(parts.size() - 1));
      }
      std::vector<Cell> cells;
      for (int channel = 0; channel < *score.channels; ++channel) {
        cells.push_back(ParseCell(file, line, channel, parts[channel + 1]));
      }
      current->rows.push_back(cells);
      current->rowLines.push_back(line);
      continue;
    }

    const auto tokens = Tokens(file, line, text, false);
    const std::string& key = tokens[0];
    // The count includes the key itself, so needCount(2) means one value, and the message
    // subtracts 1.
    auto needCount = [&](size_t count) {
      if (tokens.size() != count) Fail(file, line, "'" + key + "' takes " +
                                                       std::to_string(count - 1) + " value(s)");
    };
    if (key == "name") {
      once(score.name, line, key);
      needCount(2);
      // The header field is 32 bytes, so the limit of 28 leaves at least four zero bytes behind
      // the name.
      score.name = ParseText(file, line, tokens[1], 28, "the song name");
    } else if (key == "speed") {
      once(score.speed, line, key);
      needCount(2);
      score.speed = static_cast<int>(ParseInt(file, line, tokens[1], 1, 255, "speed"));
    } else if (key == "tempo") {
      once(score.tempo, line, key);
      needCount(2);
      // 32 or less would be read as 125 by the player.
      score.tempo = static_cast<int>(ParseInt(file, line, tokens[1], 33, 255, "tempo"));
    } else if (key == "global_volume") {
      once(score.globalVolume, line, key);
      needCount(2);
      score.globalVolume = static_cast<int>(ParseInt(file, line, tokens[1], 0, 64, "global volume"));
    } else if (key == "channels") {
      once(score.channels, line, key);
      needCount(2);
      // The beat channel must exist; the header has room for 32.
      score.channels = static_cast<int>(ParseInt(file, line, tokens[1], kBeatChannel + 1, 32,
                                                 "channel count"));
    } else if (key == "panning") {
      once(score.panning, line, key);
      if (!score.channels) Fail(file, line, "'channels' must come before 'panning'");
      score.panning = ParseIntList(file, line, tokens, -64, 64, "panning");
      if (static_cast<int>(score.panning->size()) != *score.channels) {
        Fail(file, line, "'panning' needs one value per channel (" +
                             std::to_string(*score.channels) + ")");
      }
    } else if (key == "orders") {
      once(score.orders, line, key);
      // Only the byte range is checked here, since the patterns come later in the file. CheckSong
      // compares the entries with the patterns that exist.
      score.orders = ParseIntList(file, line, tokens, 0, 255, "order entry");
      score.ordersLine = line;
      if (score.orders->empty() || score.orders->size() > 255) {
        Fail(file, line, "'orders' needs 1..255 entries");
      }
    } else if (key == "pattern") {
      if (tokens.size() != 2 && tokens.size() != 3) {
        Fail(file, line, "'pattern' takes a number and an optional quoted title");
      }
      // The title is checked for quotes and length and then dropped; it does not reach the image.
      if (tokens.size() == 3) ParseText(file, line, tokens[2], 80, "the pattern title");
      // A pattern is only known to be complete when the next one starts, so the fault is reported
      // at the new 'pattern' line. The same test after the loop covers the last pattern.
      if (current != nullptr && current->rows.size() != kRowsPerPattern) {
        Fail(file, line, "pattern " + std::to_string(current->number) + " has " +
                             std::to_string(current->rows.size()) + " rows, not " +
                             std::to_string(kRowsPerPattern));
      }
      const int number = static_cast<int>(ParseInt(file, line, tokens[1], 0, 99, "pattern number"));
      if (byNumber.count(number)) Fail(file, line, "pattern " + tokens[1] + " is given twice");
      // Indexing creates the empty pattern. The count test above has to come first, or a repeated
      // number would silently continue the earlier pattern.
      current = &byNumber[number];
      current->number = number;
      current->line = line;
    } else {
      Fail(file, line, "unknown line '" + key + "' (expected name, speed, tempo, global_volume, "
                       "channels, panning, orders, pattern or a row)");
    }
  }

  const int lastLine = lines.empty() ? 1 : lines.back().number;
  if (current != nullptr && current->rows.size() != kRowsPerPattern) {
    Fail(file, lastLine, "pattern " + std::to_string(current->number) + " has " +
                             std::to_string(current->rows.size()) + " rows, not " +
                             std::to_string(kRowsPerPattern));
  }
  if (!score.name) Fail(file, lastLine, "missing 'name'");
  if (!score.speed) Fail(file, lastLine, "missing 'speed'");
  if (!score.tempo) Fail(file, lastLine, "missing 'tempo'");
  if (!score.globalVolume) Fail(file, lastLine, "missing 'global_volume'");
  if (!score.channels) Fail(file, lastLine, "missing 'channels'");
  if (!score.panning) Fail(file, lastLine, "missing 'panning'");
  if (!score.orders) Fail(file, lastLine, "missing 'orders'");
  if (byNumber.empty()) Fail(file, lastLine, "no patterns");

  // The map yields its keys in rising order, so patterns may stand in any order in the file. With
  // 0, 1 and 3 the loop expects 2 when it meets 3 and fails there. On success the index in
  // score.patterns equals the pattern number, as the order list needs.
  int expected = 0;
  for (auto& [number, pattern] : byNumber) {
    if (number != expected) {
      Fail(file, pattern.line, "pattern " + std::to_string(expected) +
                                   " is missing (patterns are numbered 0, 1, 2, ... without gaps)");
    }
    score.patterns.push_back(std::move(pattern));
    ++expected;
  }
  return score;
}

// ---------------------------------------------------------------------------
// Instruments

enum class Wave { kSine, kTriangle, kSaw, kSquare };
enum class Filter { kLowpass, kBandpass, kHighpass };

struct Synth {
  // The defaults apply when a key is left out. None of the synth settings is required except
  // 'synth' itself, so finish checks the combinations that matter.
  bool enabled = false;
  uint64_t seed = 1;
  int peak = 120;
  double attackMs = 0, decayMs = 0, sustain = 1, releaseMs = 0, drive = 0;
  double tone = 0, toneMs = 0;
  Wave wave = Wave::kSine;
  // An end pitch of -1 means "not given", and Synthesise then holds the start pitch. cutoffEndHz
  // works in the same way. The parser accepts only 1 or more, so -1 cannot come from the file.
  double pitchHz = 0, pitchEndHz = -1, pitchMs = 0;
  int loopCycles = 0;
  double startPhase = 0;
  double cutoffHz = 0, cutoffEndHz = -1, cutoffMs = 0;
  double damping = 0, detuneCents = 0;
  double noise = 0, noiseMs = 0, noiseHz = 1000, noiseQ = 0.7;
  Filter noiseFilter = Filter::kLowpass;
};

struct Instrument {
  std::string file;  // the parameter file, for messages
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

std::vector<Instrument> ReadInstruments(const std::string& file) {
  const auto lines = ReadLines(file);
  std::vector<Instrument> list;
  // Points into list, whose growth may move the elements. It is set again after each emplace_back,
  // and finish runs on the old instrument before the list grows, so it is not used while stale.
  Instrument* current = nullptr;
  std::set<std::string> seen;

  const std::set<std::string> kRequired = {"name", "file", "length", "loop", "volume",
                                           "c2rate", "used", "synth"};
  // Checks an instrument as a whole once all its keys are read, since the keys may come in any
  // order. It runs when the next 'instrument' line appears and once after the loop; without that
  // last call the final instrument would go unchecked.
  auto finish = [&](int line) {
    if (current == nullptr) return;
    for (const auto& key : kRequired) {
      if (!seen.count(key)) Fail(file, line, "instrument " + std::to_string(current->number) +
                                                 " lacks '" + key + "'");
    }
    Instrument& in = *current;
    const Synth& s = in.synth;
    if (in.looped) {
      // The loop must run to the last sample. This also rules out an empty looped sample and keeps
      // the loop length, by which Synthesise divides, above zero.
      if (!(in.loopStart < in.loopEnd && in.loopEnd == in.length)) {
        Fail(file, in.line, "a looped sample needs loop start < loop end = length");
      }
      if (s.enabled) {
        // The loop repeats whole cycles of a steady tone; anything that changes
        // after the loop start would make it click.
        if (s.loopCycles <= 0) Fail(file, in.line, "a looped tone needs 'loop_cycles'");
        if (s.pitchHz != 0) Fail(file, in.line, "a looped tone takes its pitch from 'loop_cycles', not 'pitch_hz'");
        if (s.noise != 0) Fail(file, in.line, "a looped tone cannot carry noise");
        if (s.detuneCents != 0) Fail(file, in.line, "a looped tone cannot be detuned");
        if (s.releaseMs != 0) Fail(file, in.line, "a looped tone has no release");
      }
    } else if (s.enabled) {
      if (s.loopCycles != 0) Fail(file, in.line, "'loop_cycles' is only for looped samples");
      if (s.tone != 0 && s.pitchHz <= 0) Fail(file, in.line, "a tone needs 'pitch_hz'");
    }
    if (in.used == 1 && in.length > 0 && !s.enabled) {
      Fail(file, in.line, "a used instrument with sample bytes needs a synthesiser ('synth voice')");
    }
    // For a looped voice this means 'tone' is needed, because noise was refused above.
    if (s.enabled && s.tone == 0 && s.noise == 0) {
      Fail(file, in.line, "the synthesiser has neither 'tone' nor 'noise'");
    }
  };

  for (const Line& entry : lines) {
    const int line = entry.number;
    const std::string& raw = entry.text;
    // Unlike in the score, a '#' here may follow a value on the same line, as no value outside
    // quotes contains one.
    const auto tokens = Tokens(file, line, raw, true);
    if (tokens.empty()) continue;
    const std::string& key = tokens[0];
    if (key == "instrument") {
      finish(line);
      if (tokens.size() != 2) Fail(file, line, "'instrument' takes its number");
      const int number = static_cast<int>(ParseInt(file, line, tokens[1], 1, 99, "instrument number"));
      // The number must equal the position in the list plus one. Cells refer to instruments by
      // this number, and CheckSong looks them up at number - 1.
      if (number != static_cast<int>(list.size()) + 1) {
        Fail(file, line, "expected instrument " + std::to_string(list.size() + 1) +
                             " (instruments are listed 1, 2, 3, ... in order)");
      }
      list.emplace_back();
      current = &list.back();
      current->file = file;
      current->number = number;
      current->line = line;
      // The keys seen belong to one instrument. Kept over, they would make the next one look full
      // of repeated keys and hide those it lacks.
      seen.clear();
      continue;
    }
    if (current == nullptr) Fail(file, line, "'" + key + "' before the first 'instrument' line");
    if (seen.count(key)) Fail(file, line, "'" + key + "' is given twice");
    seen.insert(key);
    Instrument& in = *current;
    Synth& s = in.synth;
    // Returns a reference into tokens, which lives until the end of this pass of the loop. real
    // and whole go through it, so a missing or extra value is caught before the number is parsed.
    auto value = [&]() -> const std::string& {
      if (tokens.size() != 2) Fail(file, line, "'" + key + "' takes one value");
      return tokens[1];
    };
    auto real = [&](double low, double high) { return ParseReal(file, line, value(), low, high, key); };
    auto whole = [&](long low, long high) { return ParseInt(file, line, value(), low, high, key); };

    if (key == "name") {
      in.name = ParseText(file, line, value(), 28, "the sample name");
    } else if (key == "file") {
      // Twelve characters, as in an 8.3 name, leave at least one zero byte in the 13-byte field of
      // the record.
      in.fileName = ParseText(file, line, value(), 12, "the sample file name");
    } else if (key == "length") {
      in.length = static_cast<int>(whole(0, 65535));
    } else if (key == "loop") {
      if (tokens.size() == 2 && tokens[1] == "none") {
        in.looped = false;
      } else if (tokens.size() == 3) {
        in.looped = true;
        in.loopStart = static_cast<int>(ParseInt(file, line, tokens[1], 0, 65535, "loop start"));
        in.loopEnd = static_cast<int>(ParseInt(file, line, tokens[2], 0, 65535, "loop end"));
      } else {
        Fail(file, line, "'loop' takes 'none' or a start and an end");
      }
    } else if (key == "volume") {
      in.volume = static_cast<int>(whole(0, 63));
    } else if (key == "c2rate") {
      in.c2rate = whole(1, 65535);  // one S3M reader keeps only 16 bits
    } else if (key == "used") {
      in.used = static_cast<int>(whole(0, 1));
    } else if (key == "synth") {
      if (value() == "voice") {
        s.enabled = true;
      } else if (value() == "none") {
        s.enabled = false;
      } else {
        Fail(file, line, "'synth' is 'voice' or 'none'");
      }
    } else if (key == "seed") {
      s.seed = static_cast<uint64_t>(whole(1, 2147483647));
    } else if (key == "peak") {
      s.peak = static_cast<int>(whole(1, 127));
    } else if (key == "attack_ms") {
      s.attackMs = real(0, 10000);
    } else if (key == "decay_ms") {
      s.decayMs = real(0, 100000);
    } else if (key == "sustain") {
      s.sustain = real(0, 1);
    } else if (key == "release_ms") {
      s.releaseMs = real(0, 10000);
    } else if (key == "drive") {
      s.drive = real(0, 20);
    } else if (key == "tone") {
      s.tone = real(0, 10);
    } else if (key == "tone_ms") {
      s.toneMs = real(0, 100000);
    } else if (key == "wave") {
      const std::string& w = value();
      if (w == "sine") {
        s.wave = Wave::kSine;
      } else if (w == "triangle") {
        s.wave = Wave::kTriangle;
      } else if (w == "saw") {
        s.wave = Wave::kSaw;
      } else if (w == "square") {
        s.wave = Wave::kSquare;
      } else {
        Fail(file, line, "'wave' is sine, triangle, saw or square");
      }
    } else if (key == "pitch_hz") {
      s.pitchHz = real(1, 20000);
    } else if (key == "pitch_end_hz") {
      s.pitchEndHz = real(1, 20000);
    } else if (key == "pitch_ms") {
      s.pitchMs = real(0, 100000);
    } else if (key == "start_phase") {
      s.startPhase = real(0, 1);
    } else if (key == "loop_cycles") {
      s.loopCycles = static_cast<int>(whole(1, 1000));
    } else if (key == "cutoff_hz") {
      s.cutoffHz = real(0, 100000);
    } else if (key == "cutoff_end_hz") {
      s.cutoffEndHz = real(1, 100000);
    } else if (key == "cutoff_ms") {
      s.cutoffMs = real(0, 100000);
    } else if (key == "damping") {
      s.damping = real(0, 10000);
    } else if (key == "detune_cents") {
      s.detuneCents = real(0, 100);
    } else if (key == "noise") {
      s.noise = real(0, 10);
    } else if (key == "noise_ms") {
      s.noiseMs = real(0, 100000);
    } else if (key == "noise_hz") {
      s.noiseHz = real(1, 100000);
    } else if (key == "noise_q") {
      s.noiseQ = real(0.1, 50);
    } else if (key == "noise_filter") {
      const std::string& f = value();
      if (f == "lowpass") {
        s.noiseFilter = Filter::kLowpass;
      } else if (f == "bandpass") {
        s.noiseFilter = Filter::kBandpass;
      } else if (f == "highpass") {
        s.noiseFilter = Filter::kHighpass;
      } else {
        Fail(file, line, "'noise_filter' is lowpass, bandpass or highpass");
      }
    } else {
      Fail(file, line, "unknown key '" + key + "'");
    }
  }
  finish(lines.empty() ? 1 : lines.back().number);
  if (list.empty()) Fail(file, 1, "no instruments");
  // Runs after all keys are read because 'c2rate' may follow 'noise_hz'. The default of 1000 Hz is
  // tested too: an instrument with noise and a c2rate of 2000 fails unless it sets a lower
  // 'noise_hz'.
  for (const auto& in : list) {
    const double nyquist = 0.5 * static_cast<double>(in.c2rate);
    if (in.synth.enabled && in.synth.noise > 0 && in.synth.noiseHz >= nyquist) {
      Fail(file, in.line, "'noise_hz' must lie below half of 'c2rate'");
    }
  }
  return list;
}

// ---------------------------------------------------------------------------
// Synthesis. Times are in seconds of the sample as played at its C2 rate, i.e.
// when struck with C-4.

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
      // The sign alternates over the odd harmonics: h = 1 gives 1, h = 3 gives -1/9, h = 5 gives
      // 1/25.
      return ((h / 2) % 2 == 0 ? 1.0 : -1.0) / (static_cast<double>(h) * h);
  }
  return 0.0;
}

// Moves from start toward end with time constant ms (0 = stays at end).
double Glide(double start, double end, double ms, double t) {
  // After one time constant about 37 % of the distance is left: from 200 to 50 with ms = 100, t =
  // 0.1 s gives 50 + 150 * 0.368 = 105. The test also avoids dividing by zero.
  if (ms <= 0) return end;
  return end + (start - end) * Exp(-t * 1000.0 / ms);
}

// One oscillator voice: the harmonics of the wave under a soft low-pass, with
// optional extra decay of the upper harmonics (a plucked string's dulling).
struct Oscillator {
  double phase = 0;  // in cycles
  // Adds up sines at whole multiples of f, with the phase taken from the member. It does not
  // advance the phase; Synthesise does that, since looped and one-shot samples need different
  // ways.
  double Sample(const Synth& s, double f, double cutoff, double t, double rate) const {
    double sum = 0;
    const double nyquist = 0.5 * rate;
    for (int h = 1; h <= 200; ++h) {
      const double a = WaveHarmonic(s.wave, h);
      const double fh = f * h;
      // The harmonics rise with h, so the first one at or above half the rate ends the sum.
      // Anything higher would fold back as a false tone.
      if (fh >= nyquist) break;
      if (a == 0.0) continue;
      double w = a;
      // Fade harmonics out just below the Nyquist frequency instead of cutting.
      const double edge = (nyquist - fh) / (0.1 * nyquist);
      if (edge < 1.0) w = w * edge;
      if (cutoff > 0) {
        // A harmonic at the cutoff is halved, and one at twice the cutoff is divided by 17. A
        // cutoff of 0 turns the low-pass off.
        const double x = fh / cutoff;
        const double x2 = x * x;
        w = w / (1.0 + x2 * x2);
      }
      // The rate of decay grows with h - 1, so the fundamental is untouched. With damping 5 at t =
      // 0.1 s the third harmonic is down to Exp(-1), about 0.37.
      if (s.damping > 0) w = w * Exp(-t * s.damping * (h - 1));
      sum = sum + w * Sine(kTwoPi * phase * h);
    }
    return sum;
  }
};

// Zero-delay state-variable filter for the noise layer.
struct StateVariableFilter {
  // a1 to a3 and k are fixed by the constructor; ic1 and ic2 are the two integrator states and
  // change with each Run. One object therefore serves one stream, fed in sample order.
  double a1 = 0, a2 = 0, a3 = 0, k = 0, ic1 = 0, ic2 = 0;
  StateVariableFilter(double hz, double q, double rate) {
    const double g = Tangent(kPi * hz / rate);
    k = 1.0 / q;
    a1 = 1.0 / (1.0 + g * (g + k));
    a2 = g * a1;
    a3 = g * a2;
  }
  double Run(double v0, Filter mode) {
    // v1 is the band-pass and v2 the low-pass output. Both must be computed from the old states
    // before ic1 and ic2 are updated. The high-pass is what remains of the input after the other
    // two are taken out.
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

// 8-bit unsigned PCM, 128 = silence.
std::vector<uint8_t> Synthesise(const Instrument& in) {
  // Builds the signal in doubles, then fades, scales and rounds it. The order of the steps and of
  // the noise draws decides the bytes. Expects an instrument that passed the checks in
  // ReadInstruments.
  const Synth& s = in.synth;
  const double rate = static_cast<double>(in.c2rate);
  const int n = in.length;
  // A looped sample holds every envelope still from the loop start on, so that
  // the loop repeats exactly.
  const int freezeAt = in.looped ? in.loopStart : n;
  const double pitchEnd = s.pitchEndHz > 0 ? s.pitchEndHz : s.pitchHz;
  const double cutoffEnd = s.cutoffEndHz > 0 ? s.cutoffEndHz : s.cutoffHz;
  // The pitch at which loopCycles whole cycles fill the loop: 4 cycles over 128 samples at a rate
  // of 8000 give 250 Hz. Here it only sets the weights of the harmonics; the phase is computed
  // from the sample index.
  const double loopPitch =
      in.looped ? static_cast<double>(s.loopCycles) * rate / (in.loopEnd - in.loopStart) : 0.0;
  // There are 1200 cents to the octave, so this is 2^(cents / 1200). Ten cents give 1.0058, which
  // turns 440 Hz into about 442.5 Hz.
  const double detune = Exp(s.detuneCents / 1200.0 * kLn2);

  // The product wraps modulo 2^64 and spreads a small seed over the upper bits of the state. The
  // same seed gives the same noise in each build.
  Noise noise{s.seed * 0x9E3779B97F4A7C15ull + 1};
  StateVariableFilter filter(s.noiseHz, s.noiseQ, rate);
  Oscillator first, second;
  first.phase = s.startPhase;
  second.phase = s.startPhase;
  std::vector<double> signal(n);
  for (int k = 0; k < n; ++k) {
    // Past the loop start t stands still, so amplitude, cutoff and damping stop changing, while
    // the phase still runs on k.
    const double t = static_cast<double>(std::min(k, freezeAt)) / rate;
    double amp;
    const double attack = s.attackMs / 1000.0;
    // With no attack this is false even at t = 0, so the division is not reached. After the attack
    // the level falls from 1 toward sustain; without 'decay_ms' it stays at 1.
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
        // At the loop end the phase is exactly loopCycles further on than at the loop start, so
        // the wave meets itself.
        f = loopPitch;
        // Phase from the sample index itself: whole cycles per loop, no drift.
        first.phase = s.startPhase + static_cast<double>(s.loopCycles) * k / (in.loopEnd - in.loopStart);
      } else {
        f = Glide(s.pitchHz, pitchEnd, s.pitchMs, t);
      }
      const double cutoff = s.cutoffHz > 0 ? Glide(s.cutoffHz, cutoffEnd, s.cutoffMs, t) : 0.0;
      double v = first.Sample(s, f, cutoff, t, rate);
      // The mean of the two voices keeps the level the same as for one. They beat slowly against
      // each other as their phases drift apart.
      if (s.detuneCents > 0) v = 0.5 * (v + second.Sample(s, f * detune, cutoff, t, rate));
      if (s.toneMs > 0) v = v * Exp(-t * 1000.0 / s.toneMs);
      x = x + s.tone * v;
      if (!in.looped) {
        // Adds the cycles that pass in one sample and keeps only the fraction. The pitch may
        // change from sample to sample, so the phase has to be summed up and cannot be derived
        // from t.
        first.phase = first.phase + f / rate;
        first.phase = first.phase - std::floor(first.phase);
        second.phase = second.phase + f * detune / rate;
        second.phase = second.phase - std::floor(second.phase);
      }
    }
    if (s.noise > 0) {
      // Draws exactly one noise value per sample, so the sequence depends only on the seed and the
      // sample index.
      double v = filter.Run(noise.Next(), s.noiseFilter);
      if (s.noiseMs > 0) v = v * Exp(-t * 1000.0 / s.noiseMs);
      x = x + s.noise * v;
    }
    x = x * amp;
    // Dividing by Tanh(drive) maps 1 to 1 again. The envelope is applied before this step, so loud
    // parts are bent more than quiet ones.
    if (s.drive > 0) x = Tanh(s.drive * x) / Tanh(s.drive);
    signal[k] = x;
  }
  // Fade to silence at the end so a one-shot sample stops without a click.
  const int release = static_cast<int>(std::floor(s.releaseMs / 1000.0 * rate + 0.5));
  // Ten ms at a rate of 8000 are 80 samples: the first is scaled by 79/80 and the last by 0. With
  // no release the loop does not run, so there is no division by zero.
  for (int k = std::max(0, n - release); k < n; ++k) {
    signal[k] = signal[k] * static_cast<double>(n - 1 - k) / release;
  }
  // Measured after the fade, so the loudest sample that remains is the one brought to 'peak'. A
  // signal of pure zeros would make the scale infinite and is refused instead.
  double largest = 0;
  for (double v : signal) largest = std::max(largest, v < 0 ? -v : v);
  if (largest == 0) Fail(in.file, in.line, "instrument " + std::to_string(in.number) + " synthesises silence");
  const double scale = s.peak / largest;
  std::vector<uint8_t> bytes(n);
  for (int k = 0; k < n; ++k) {
    // Adding 0.5 before floor rounds to the nearest step. The default peak of 120 gives values
    // within 8..248, and the largest, 127, stays within 1..255.
    const double v = 128.0 + std::floor(signal[k] * scale + 0.5);
    bytes[k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// Image

void Put8(std::vector<uint8_t>& out, int v) { out.push_back(static_cast<uint8_t>(v)); }
// Low byte first, and Put32 does the same with its halves: 8363, which is 0x20AB, is stored as AB
// 20 00 00.
void Put16(std::vector<uint8_t>& out, int v) {
  Put8(out, v & 0xFF);
  Put8(out, (v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<int>(v & 0xFFFF));
  Put16(out, static_cast<int>(v >> 16));
}
// Writes exactly 'field' bytes, filling up with zeros and cutting off longer text. The following
// fields keep their offsets whatever the length of the text.
void PutText(std::vector<uint8_t>& out, const std::string& text, size_t field) {
  for (size_t i = 0; i < field; ++i) Put8(out, i < text.size() ? text[i] : 0);
}

std::vector<uint8_t> PackPattern(const Score& score, const Pattern& pattern) {
  std::vector<uint8_t> rows;
  for (const auto& row : pattern.rows) {
    for (int channel = 0; channel < static_cast<int>(row.size()); ++channel) {
      const Cell& c = row[channel];
      if (c.Empty()) continue;
      // The low five bits hold the channel, which suffices for 32, and the upper three say which
      // fields follow. A note with volume on channel 6 is 0x66, then note, instrument and volume:
      // four bytes in all.
      int flags = channel;
      if (c.note >= 0) flags |= 0x20;
      if (c.volume >= 0) flags |= 0x40;
      if (c.command != 0) flags |= 0x80;
      Put8(rows, flags);
      if (c.note >= 0) {
        Put8(rows, c.note);
        Put8(rows, c.instrument);
      }
      if (c.volume >= 0) Put8(rows, c.volume);
      if (c.command != 0) {
        Put8(rows, c.command);
        Put8(rows, c.info);
      }
    }
    // A zero byte ends the row. It cannot be mistaken for an entry on channel 0, because empty
    // cells are skipped and each written entry has at least one flag set.
    Put8(rows, 0);
  }
  // Length word, the rows, and two bytes that are never read.
  const size_t length = rows.size() + 2;
  if (length > 65535) Fail(score.file, pattern.line, "pattern " + std::to_string(pattern.number) + " is too large");
  std::vector<uint8_t> block;
  // The word counts the rows plus 2, while the block takes four bytes more than the rows. A
  // pattern of 64 empty rows has 64 row bytes, a length of 66 and a block of 68 bytes.
  Put16(block, static_cast<int>(length));
  block.insert(block.end(), rows.begin(), rows.end());
  Put8(block, 0);
  Put8(block, 0);
  return block;
}

// Makes the checks that need both sources and so cannot be done by either reader. It has to run
// before BuildImage, which writes orders and instrument numbers without testing them.
void CheckSong(const Score& score, const std::vector<Instrument>& instruments) {
  const int patternCount = static_cast<int>(score.patterns.size());
  for (int order : *score.orders) {
    // 254 and 255 are the S3M order markers for "skip" and "end of song". Pattern numbers stop at
    // 99, so they cannot clash with a pattern.
    if (order >= patternCount && order != 254 && order != 255) {
      Fail(score.file, score.ordersLine, "order entry " + std::to_string(order) + " names no pattern");
    }
  }
  // One element more than there are instruments, so that it can be indexed by the number itself,
  // which starts at 1.
  std::vector<bool> struck(instruments.size() + 1, false);
  for (const auto& pattern : score.patterns) {
    int beats = 0;
    for (size_t r = 0; r < pattern.rows.size(); ++r) {
      const auto& row = pattern.rows[r];
      const int line = pattern.rowLines[r];
      // The index is valid because 'channels' must be at least kBeatChannel + 1. A cell with only
      // a volume or a command counts as an entry too.
      if (!row[kBeatChannel].Empty()) ++beats;
      for (size_t channel = 0; channel < row.size(); ++channel) {
        const Cell& c = row[channel];
        if (c.note < 0) continue;
        if (c.instrument > static_cast<int>(instruments.size())) {
          Fail(score.file, line, "channel " + std::to_string(channel) + ": instrument " +
                                     std::to_string(c.instrument) + " does not exist");
        }
        // ParseCell guarantees a number of at least 1 beside each note, so the subtraction cannot
        // go below zero.
        const Instrument& in = instruments[c.instrument - 1];
        if (in.used != 1 || in.length == 0) {
          Fail(score.file, line, "channel " + std::to_string(channel) + ": instrument " +
                                     std::to_string(c.instrument) +
                                     " is struck but has no registered sample (used 1, length > 0)");
        }
        struck[c.instrument] = true;
      }
    }
    if (beats < kBeatEntriesMin || beats > kBeatEntriesMax) {
      Fail(score.file, pattern.line,
           "pattern " + std::to_string(pattern.number) + " has " + std::to_string(beats) +
               " entries on beat channel " + std::to_string(kBeatChannel) + ", needs " +
               std::to_string(kBeatEntriesMin) + ".." + std::to_string(kBeatEntriesMax));
    }
  }
  for (const auto& in : instruments) {
    // The reverse of the check above: sample data that no note would play is refused. Notes in all
    // patterns count, including patterns the order list does not name.
    if (in.used == 1 && in.length > 0 && !struck[in.number]) {
      Fail(in.file, in.line, "instrument " + std::to_string(in.number) +
                                 " is marked used but no note strikes it");
    }
  }
}

std::vector<uint8_t> BuildImage(const Score& score, const std::vector<Instrument>& instruments) {
  // Fields follow one another with no padding. The header takes 105 bytes, each order 1 and each
  // instrument record 64, so with 10 orders and 5 instruments the first pattern block starts at
  // byte 435. A changed width moves all that follows.
  std::vector<uint8_t> out;
  // Header. Pointer fields are filled at load time; they are stored as 0.
  PutText(out, "SCRM", 4);
  Put16(out, 0);
  Put32(out, 0);  // player
  PutText(out, *score.name, 32);
  Put16(out, static_cast<int>(score.orders->size()));
  Put16(out, static_cast<int>(instruments.size()));
  Put16(out, static_cast<int>(score.patterns.size()));
  Put16(out, *score.channels);
  Put16(out, 0);  // flags: no Amiga pitch limits
  Put8(out, *score.globalVolume);
  Put8(out, *score.speed);
  Put8(out, *score.tempo);
  Put8(out, 0);
  Put8(out, 1);
  for (int channel = 0; channel < 32; ++channel) {
    // The panning list has only as many entries as there are channels, so the rest of the 32 bytes
    // is filled with 0. Negative values are stored in two's complement: -64 becomes 0xC0.
    Put8(out, channel < *score.channels ? (*score.panning)[channel] : 0);
  }
  for (int pointer = 0; pointer < 4; ++pointer) Put32(out, 0);  // orders, instruments, patterns, used

  for (int order : *score.orders) Put8(out, order);

  for (const auto& in : instruments) {
    PutText(out, in.fileName, 13);
    PutText(out, in.name, 32);
    Put32(out, 0);  // sample data pointer, filled at load time
    // The length is written even when the instrument is not used and has no sample data below. A
    // reader needs the used byte as well as the length to find each sample.
    Put16(out, in.length);
    Put16(out, in.looped ? in.loopStart : 0);
    Put16(out, in.looped ? in.loopEnd : 0);
    Put8(out, in.looped ? 1 : 0);
    Put8(out, in.volume);
    Put32(out, static_cast<uint32_t>(in.c2rate));
    Put8(out, 0);
    Put16(out, 0);  // sample handle, written at load time
  }

  for (const auto& pattern : score.patterns) {
    const auto block = PackPattern(score, pattern);
    out.insert(out.end(), block.begin(), block.end());
  }

  for (const auto& in : instruments) Put8(out, in.used);

  for (const auto& in : instruments) {
    if (in.used != 1 || in.length == 0) continue;
    const auto pcm = Synthesise(in);
    // Starts again at 0 for each instrument, so each sample can be decoded on its own. The
    // differences wrap modulo 256: 128, 130, 127 is stored as 128, 2, 253, and a running byte sum
    // restores it.
    uint8_t previous = 0;
    for (uint8_t v : pcm) {
      Put8(out, static_cast<uint8_t>(v - previous));
      previous = v;
    }
  }
  return out;
}

void WriteAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The temporary file lies beside the target, so the rename stays within one file system and
  // replaces the output in one step. The process id keeps two builds running at once from writing
  // to the same temporary file.
  const std::string temp = path + ".tmp" + std::to_string(static_cast<long>(getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw BuildError{path + ":0: cannot create output file"};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may only show up here. The stream has to be
    // tested after the close, before the file is moved into place.
    out.close();
    if (!out) {
      std::remove(temp.c_str());
      throw BuildError{path + ":0: cannot write output file"};
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    throw BuildError{path + ":0: cannot move the output into place"};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: module_builder <score.txt> <instruments.txt> <out.bin>\n";
    return 1;
  }
  try {
    // Nothing is written until reading, checking and building have all succeeded. BuildImage can
    // still fail, for instance on a silent instrument, so the write must stay last.
    const Score score = ReadScore(argv[1]);
    const auto instruments = ReadInstruments(argv[2]);
    CheckSong(score, instruments);
    const auto image = BuildImage(score, instruments);
    WriteAtomically(argv[3], image);
    size_t patternBytes = 0;
    // The patterns are packed a second time only to report their total size; the image is already
    // written at this point.
    for (const auto& pattern : score.patterns) patternBytes += PackPattern(score, pattern).size();
    std::cout << argv[3] << ": " << image.size() << " bytes (pattern blocks " << patternBytes
              << ")\n";
  } catch (const BuildError& e) {
    std::cerr << e.message << "\n";
    return 1;
  }
  return 0;
}
