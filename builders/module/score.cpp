// The score reader. Settings come first, each once; then patterns, each a "pattern N" line
// and its 64 rows "NN | cell | cell ...".
#include "builders/module/score.hpp"

#include <array>
#include <charconv>
#include <map>
#include <system_error>

#include "builders/common/parameter_file.hpp"

namespace module_builder {
namespace {

using builder::Fail;

// Strips spaces and tabs only. The early return is needed because substr with npos as its start
// would throw. For "  07 " first is 2 and last is 3, so two characters are kept.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Accepts an optional minus sign and decimal digits, with leading zeros allowed, so "08" gives 8.
// A plus sign, a blank or a trailing letter is refused. Both bounds are inclusive, and `what`
// opens each message.
int ParseInt(int line, const std::string& token, int low, int high, const std::string& what) {
  long value = 0;
  const char* begin = token.data();
  const char* end = token.data() + token.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // from_chars stops at the first character it can't use, so "12x" is caught only by comparing ptr
  // with end. A number too large for long sets ec and gets this same message.
  if (ec != std::errc() || ptr != end || token.empty()) {
    Fail(line, what + ": '" + token + "' is not a whole number");
  }
  // Compared while still a long, so the cast below can't change the value.
  if (value < low || value > high) {
    Fail(line, what + " " + token + " is outside " + std::to_string(low) + ".." + std::to_string(high));
  }
  return static_cast<int>(value);
}

// Starts at token 1 because token 0 is the setting's key: "panning -64 0 64" gives {-64, 0, 64}. A
// key with nothing after it gives an empty list, so callers check the count.
std::vector<int> ParseIntList(int line, const std::vector<std::string>& tokens, int low, int high,
                              const std::string& what) {
  std::vector<int> values;
  for (size_t i = 1; i < tokens.size(); ++i) values.push_back(ParseInt(line, tokens[i], low, high, what));
  return values;
}

// The position in kNames is the semitone, and natural notes are padded with '-' so every name has
// two characters. "A#5" gives 5 << 4 | 10 = 90. Results run from 0 to 123 (B-7), so they never
// meet the -1 that marks a cell without a note.
int ParseNote(int line, const std::string& token) {
  static const std::array<const char*, 12> kNames = {"C-", "C#", "D-", "D#", "E-", "F-",
                                                     "F#", "G-", "G#", "A-", "A#", "B-"};
  if (token.size() == 3) {
    for (int semitone = 0; semitone < 12; ++semitone) {
      if (token.compare(0, 2, kNames[semitone]) == 0 && token[2] >= '0' && token[2] <= '7') {
        return (token[2] - '0') << 4 | semitone;
      }
    }
  }
  Fail(line, "'" + token + "' is not a note (C-0 .. B-7, or ...)");
}

// Each digit shifts the earlier ones up by four bits: "8C" gives 8 << 4 | 12 = 140. The length
// isn't checked here; ParseCell passes exactly two characters.
int ParseHexByte(int line, const std::string& digits) {
  int value = 0;
  for (char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= c - '0';
    } else if (c >= 'A' && c <= 'F') {
      value |= c - 'A' + 10;
    } else {
      Fail(line, "'" + digits + "' is not two upper-case hex digits");
    }
  }
  return value;
}

// Limits the song to a small set of commands: A and S only with the listed info bytes, while E, F,
// G and Q take any. `effect` serves only to quote the command letter in the message.
void CheckCommand(int line, const std::string& where, const std::string& effect, const Cell& cell) {
  switch (cell.command) {
    case kSetSpeed:
      if (cell.info != 4) Fail(line, where + "the speed command is used only as A04");
      break;
    case kPortaDown:
    case kPortaUp:
    case kTonePorta:
    case kRetrigger:
      break;
    case kSpecial:
      if (cell.info != 0x87 && cell.info != 0x8C) {
        Fail(line, where + "the S command is used only as S87 or S8C (panning)");
      }
      break;
    default:
      Fail(line, where + "command " + effect.substr(0, 1) +
                     " is not one the song may use (A04, E, F, G, Q, S87, S8C)");
  }
}

// A field of dots leaves the Cell default in place, so "none" is the same value whether it is
// written out or never set.
Cell ParseCell(int line, int channel, const std::string& text) {
  const auto fields = builder::SplitWords(line, text, false);
  const std::string where = "channel " + std::to_string(channel) + ": ";
  if (fields.size() != 4) {
    Fail(line, where + "a cell has four fields (note instrument volume command), e.g. "
                       "'C-4 01 40 A04' or '... .. .. ...'");
  }
  Cell cell;
  if (fields[0] != "...") cell.note = ParseNote(line, fields[0]);
  if (fields[1] != "..") {
    if (fields[1].size() != 2) Fail(line, where + "instrument is two digits");
    // The lower bound of 1 keeps 0 free to mean "no instrument", which the pairing test below
    // relies on.
    cell.instrument = ParseInt(line, fields[1], 1, 99, where + "instrument");
  }
  // Fails when exactly one of the two is present. A volume or a command may still stand alone in a
  // cell.
  if ((cell.note >= 0) != (cell.instrument > 0)) {
    Fail(line, where + "a note and its instrument are written together");
  }
  if (fields[2] != "..") {
    // "-1" also has two characters, but the 0..64 range refuses it, so it can't pass for the
    // "none" marker.
    if (fields[2].size() != 2) Fail(line, where + "volume is two digits");
    cell.volume = ParseInt(line, fields[2], 0, 64, where + "volume");
  }
  const std::string& effect = fields[3];
  if (effect != "...") {
    if (effect.size() != 3 || effect[0] < 'A' || effect[0] > 'Z') {
      Fail(line, where + "'" + effect + "' is not a command (letter and two hex digits)");
    }
    // Numbers the letters from 1 to match the Command enum: 'G' gives 7, kTonePorta. CheckCommand
    // needs both command and info, so it runs after they are set.
    cell.command = effect[0] - 'A' + 1;
    cell.info = ParseHexByte(line, effect.substr(1));
    CheckCommand(line, where, effect, cell);
  }
  return cell;
}

std::string RowsMessage(const Pattern& pattern) {
  return "pattern " + std::to_string(pattern.number) + " has " + std::to_string(pattern.rows.size()) +
         " rows, not " + std::to_string(kRowsPerPattern);
}

// Builds one Score line by line. Row and Setting are called in file order, since each checks its
// line against what has already been read; Finish comes last and once, because it moves the result
// out.
class Reader {
 public:
  // A row: "NN | cell | cell ...".
  void Row(int line, const std::string& text) {
    if (current_ == nullptr) Fail(line, "a row before any 'pattern' line");
    if (!score_.channels) Fail(line, "'channels' must come before the patterns");
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      // Cuts at every bar and keeps empty pieces, so a row for 7 channels gives 8 parts, the row
      // number first. A bar at the end of the line adds an empty part and fails the cell count
      // below.
      const auto bar = text.find('|', start);
      parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    // The number of rows stored so far is also the number the next row must carry, so skipped,
    // repeated or swapped rows are caught at once.
    const int expected = static_cast<int>(current_->rows.size());
    // Tested before the row number is parsed, so a 65th row is reported as one too many and not as
    // a number out of range.
    if (expected >= kRowsPerPattern) {
      Fail(line, "pattern " + std::to_string(current_->number) + " has more than " +
                     std::to_string(kRowsPerPattern) + " rows");
    }
    const std::string rowToken = Trim(parts[0]);
    const int row = ParseInt(line, rowToken, 0, kRowsPerPattern - 1, "row number");
    // The size test insists on two digits: "7" is refused where "07" is expected.
    if (row != expected || rowToken.size() != 2) {
      Fail(line, "expected row " + std::string(expected < 10 ? "0" : "") + std::to_string(expected) + " here");
    }
    const int channels = *score_.channels;
    // Must come before the loop, which indexes parts[channel + 1] without a check of its own.
    if (static_cast<int>(parts.size()) - 1 != channels) {
      Fail(line, "a row has " + std::to_string(channels) + " cells, this one has " +
                     std::to_string(parts.size() - 1));
    }
    std::vector<Cell> cells;
    for (int channel = 0; channel < channels; ++channel) {
      cells.push_back(ParseCell(line, channel, parts[channel + 1]));
    }
    current_->rows.push_back(cells);
    // Kept in step with rows: rowLines[i] is the source line of rows[i].
    current_->rowLines.push_back(line);
  }

  // A setting or a "pattern" line.
  void Setting(int line, const std::vector<std::string>& tokens) {
    const std::string& key = tokens[0];
    // Call before assigning the slot, since a filled slot is how a repeat is detected. `count`
    // includes the key, so 2 means one value, and passing it makes tokens[1] valid to read. A
    // count of 0 leaves the length to the caller, as the lists need.
    auto once = [&](const auto& slot, size_t count) {
      if (slot.has_value()) Fail(line, "'" + key + "' is given twice");
      if (current_ != nullptr) Fail(line, "'" + key + "' belongs before the first pattern");
      if (count > 0 && tokens.size() != count) {
        Fail(line, "'" + key + "' takes " + std::to_string(count - 1) + " value(s)");
      }
    };
    if (key == "name") {
      once(score_.name, 2);
      score_.name = builder::Unquote(line, tokens[1], 28, "the song name");
    } else if (key == "speed") {
      once(score_.speed, 2);
      score_.speed = ParseInt(line, tokens[1], 1, 255, "speed");
    } else if (key == "tempo") {
      once(score_.tempo, 2);
      // 32 or less would be read as 125 by the player.
      score_.tempo = ParseInt(line, tokens[1], 33, 255, "tempo");
    } else if (key == "global_volume") {
      once(score_.globalVolume, 2);
      score_.globalVolume = ParseInt(line, tokens[1], 0, 64, "global volume");
    } else if (key == "channels") {
      once(score_.channels, 2);
      // The beat channel must exist; the header has room for 32.
      score_.channels = ParseInt(line, tokens[1], kBeatChannel + 1, 32, "channel count");
    } else if (key == "panning") {
      once(score_.panning, 0);
      // The list length is compared with the channel count, which must therefore be known by now.
      if (!score_.channels) Fail(line, "'channels' must come before 'panning'");
      score_.panning = ParseIntList(line, tokens, -64, 64, "panning");
      if (static_cast<int>(score_.panning->size()) != *score_.channels) {
        Fail(line, "'panning' needs one value per channel (" + std::to_string(*score_.channels) + ")");
      }
    } else if (key == "orders") {
      once(score_.orders, 0);
      score_.orders = ParseIntList(line, tokens, 0, 255, "order entry");
      score_.ordersLine = line;
      if (score_.orders->empty() || score_.orders->size() > 255) Fail(line, "'orders' needs 1..255 entries");
    } else if (key == "pattern") {
      StartPattern(line, tokens);
    } else {
      Fail(line, "unknown line '" + key + "' (expected name, speed, tempo, global_volume, "
                 "channels, panning, orders, pattern or a row)");
    }
  }

  Score Finish(const std::string& file, int lastLine) {
    // StartPattern checks a pattern's length only when another one follows, so the last pattern is
    // checked here.
    if (current_ != nullptr && current_->rows.size() != kRowsPerPattern) Fail(lastLine, RowsMessage(*current_));
    if (!score_.name) Fail(lastLine, "missing 'name'");
    if (!score_.speed) Fail(lastLine, "missing 'speed'");
    if (!score_.tempo) Fail(lastLine, "missing 'tempo'");
    if (!score_.globalVolume) Fail(lastLine, "missing 'global_volume'");
    if (!score_.channels) Fail(lastLine, "missing 'channels'");
    if (!score_.panning) Fail(lastLine, "missing 'panning'");
    if (!score_.orders) Fail(lastLine, "missing 'orders'");
    if (byNumber_.empty()) Fail(lastLine, "no patterns");
    int expected = 0;
    // The map iterates in ascending number order, whatever the order in the file. With patterns 0,
    // 1 and 3, the loop reaches 3 while expecting 2 and reports 2 as missing, at the line of
    // pattern 3.
    for (auto& [number, pattern] : byNumber_) {
      if (number != expected) {
        Fail(pattern.line, "pattern " + std::to_string(expected) +
                               " is missing (patterns are numbered 0, 1, 2, ... without gaps)");
      }
      score_.patterns.push_back(std::move(pattern));
      ++expected;
    }
    score_.file = file;
    // A member isn't moved implicitly on return; without std::move the whole score would be
    // copied.
    return std::move(score_);
  }

 private:
  void StartPattern(int line, const std::vector<std::string>& tokens) {
    if (tokens.size() != 2 && tokens.size() != 3) {
      Fail(line, "'pattern' takes a number and an optional quoted title");
    }
    // The title is only checked; its text is not stored.
    if (tokens.size() == 3) builder::Unquote(line, tokens[2], 80, "the pattern title");
    if (current_ != nullptr && current_->rows.size() != kRowsPerPattern) Fail(line, RowsMessage(*current_));
    const int number = ParseInt(line, tokens[1], 0, 99, "pattern number");
    // Must precede the lookup below, since operator[] would hand back the existing pattern and new
    // rows would be added to it.
    if (byNumber_.count(number)) Fail(line, "pattern " + tokens[1] + " is given twice");
    current_ = &byNumber_[number];
    current_->number = number;
    current_->line = line;
  }

  Score score_;
  std::map<int, Pattern> byNumber_;
  // Points into byNumber_ at the pattern being filled, null before the first one. Inserting into a
  // std::map doesn't move its elements, so the pointer stays valid; a vector would not guarantee
  // that.
  Pattern* current_ = nullptr;
};

}  // namespace

Score ReadScore(const std::string& file) {
  return builder::InFile(file, [&] {
    const auto lines = builder::ReadLines(file);
    Reader reader;
    for (const builder::Line& entry : lines) {
      const std::string text = Trim(entry.text);
      if (text.empty() || text[0] == '#') continue;
      // The first character decides the kind of line: a digit means a row, anything else a setting
      // or pattern line. Rows are passed on unsplit because Row cuts them at the bars itself.
      if (text[0] >= '0' && text[0] <= '9') {
        reader.Row(entry.number, text);
      } else {
        reader.Setting(entry.number, builder::SplitWords(entry.number, text, false));
      }
    }
    return reader.Finish(file, lines.empty() ? 1 : lines.back().number);
  });
}

}  // namespace module_builder
