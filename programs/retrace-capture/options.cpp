// retrace-capture's command line.
#include "programs/retrace-capture/options.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "programs/retrace-capture/output_file.hpp"

namespace retrace::capture {

// Turns the argument list into one CaptureOptions, or ends the process with a single line on
// stderr and code 2. ParseOptions walks the arguments once, from left to right, and hands each
// value to a small parser that only answers true or false; the message is written where the option
// is known. Output names and folders are checked as they are read, so a bad one ends the tool
// before the show starts. Rules that join several options wait until the walk is over, because
// options may come in any order.
const char* const Usage =
    "usage: retrace-capture [options]\n"
    "Runs the show without a window, on a virtual clock, and records it.\n"
    "\n"
    "  --time HH:MM:SS.hh     time of day the run sees (default: now)   e.g. --time 12:00:00.00\n"
    "  --setup-keys LIST      keys for the setup screen, comma-separated from\n"
    "                         enter, esc, up, down, left, right (default: enter)\n"
    "                                                                   e.g. --setup-keys down,down,right,enter\n"
    "  --key esc@N            press Esc just before tick N (1 to 4294967295), release it a tick later\n"
    "                         (repeatable)\n"
    "                                                                   e.g. --key esc@700\n"
    "  --raw DIR              each presented frame k as DIR/NNNNNN.raw: 64,000 frame-buffer bytes,\n"
    "                         then the 768 DAC bytes (6-bit)            e.g. --raw /tmp/frames\n"
    "  --png DIR              the same frames as PNG images: 320 x 200 with the DAC as their palette,\n"
    "                         or with --size what the display shows at that size, in RGB\n"
    "                                                                   e.g. --png /tmp/png --size 640x480\n"
    "  --select LIST          limit --raw/--png to these frames          e.g. --select 1-100,250,900-910\n"
    "  --log FILE             one JSON object per presented frame        e.g. --log run.jsonl\n"
    "  --text DIR             every text screen as DIR/NNNNNN.txt (UTF-8, 25 lines)\n"
    "                                                                   e.g. --text /tmp/screens\n"
    "  --wav FILE             the run's audio, 16-bit PCM stereo         e.g. --wav show.wav\n"
    "  --s3m FILE             the song as a standard S3M module          e.g. --s3m song.s3m\n"
    "  --video FILE           the run as a video through ffmpeg: the setup screen and the credits held,\n"
    "                         the show at the display's 70.086 frames a second with its song;\n"
    "                         .mp4/.m4v/.mov: H.264 and AAC; .mkv: the same, or see --lossless\n"
    "                                                                   e.g. --video show.mp4\n"
    "  --lossless             with --video FILE.mkv: FFV1 pictures and FLAC sound, exact\n"
    "                                                                   e.g. --video show.mkv --lossless\n"
    "  --size WxH             picture size for --video (default 1440 x 1080) and --png: the screen\n"
    "                         fitted at 4:3, letterboxed, as the window shows it\n"
    "                                                                   e.g. --size 1920x1080\n"
    "  --hold-text SECONDS    how long --video holds the setup screen and the credits (default 3)\n"
    "                                                                   e.g. --hold-text 5\n"
    "  --seconds N            end the show after N seconds, through its normal shutdown (Esc held)\n"
    "                                                                   e.g. --seconds 10\n"
    "  --until-position P     end the show when the song reaches position P (0 to 16), the same way\n"
    "                                                                   e.g. --until-position 4\n"
    "  --help                 this text\n"
    "\n"
    "Standard output gets what the show writes to its console. An option's value follows it\n"
    "or is joined to it by '=' (--seconds=10). Each option that takes a value, but --setup-keys\n"
    "and --key, may be given once, and no two outputs may name one file. A file appears under\n"
    "its name only when complete; a device or a FIFO is written directly, a symlink's target\n"
    "gets the data, and /dev/stdout is written at standard output's place.\n"
    "\n"
    "Exit codes: the show's own (0 after a normal run); 1 when the console text (or this text)\n"
    "cannot be written to standard output; 2 for a wrong option, an output that cannot be written\n"
    "or memory that ran out; 128 + N when signal N (SIGINT, SIGTERM, SIGHUP, SIGPIPE) ends the\n"
    "run, with every unfinished file removed.\n";

// The callers count on this not returning: the code after a failed check takes the value as good.
// std::exit runs no destructors of the callers' locals, so nothing that must be undone that way
// may be held when it is called.
void Fail(const std::string& message) {
  std::fprintf(stderr, "retrace-capture: %s\n", message.c_str());
  std::exit(2);
}

// `out` is written only on success. The 20 characters are the length of the largest 64-bit number;
// leading zeros are accepted and count towards them.
bool ParseWhole(const std::string& text, uint64_t low, uint64_t high, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    // With `high` 23, "23" passes: at the 3, value 2 is not above (23 - 3) / 10 = 2. For "24", 2
    // is above (23 - 4) / 10 = 1, so it is refused. The test on `digit` alone comes first because
    // `high - digit` would wrap if `high` were the smaller.
    if (digit > high || value > (high - digit) / 10) return false;  // beyond `high`, before it can wrap
    value = value * 10 + digit;
  }
  // The lower limit can be tested only on the whole number, since the first digits of a good one
  // may still be below it.
  if (value < low) return false;
  out = value;
  return true;
}

// The fixed length and separators let each field be cut at a fixed offset, so "9:00:00.00", with
// 10 characters, is refused. `out` keeps its old value on failure.
bool ParseTimeOfDay(const std::string& text, TimeOfDay& out) {
  if (text.size() != 11 || text[2] != ':' || text[5] != ':' || text[8] != '.') return false;
  uint64_t h, m, s, c;
  if (!ParseWhole(text.substr(0, 2), 0, 23, h) || !ParseWhole(text.substr(3, 2), 0, 59, m) ||
      !ParseWhole(text.substr(6, 2), 0, 59, s) || !ParseWhole(text.substr(9, 2), 0, 99, c))
    return false;
  // The fields are at most 99 here, so narrowing them to 8 bits loses nothing.
  out = TimeOfDay{static_cast<uint8_t>(h), static_cast<uint8_t>(m), static_cast<uint8_t>(s), static_cast<uint8_t>(c)};
  return true;
}

// The ranges keep the order they are given in, neither sorted nor merged. "1-100,250" gives {1,
// 100} and {250, 250}. After a failure `out` holds the ranges read before the bad item.
bool ParseFrameRanges(const std::string& text, std::vector<FrameRange>& out) {
  out.clear();
  size_t at = 0;
  // The end of the text itself is a valid start, so a trailing comma yields an empty item, which
  // ParseWhole refuses: for "5," the second pass has `at` 2, equal to the size. With `<` that text
  // would pass.
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const size_t dash = item.find('-');
    uint64_t a = 0, b = 0;
    // Without a dash, `dash` is npos and the substring is the whole item. Only the first dash
    // splits, so "1-2-3" leaves "2-3" as the end, and that is not all digits.
    if (!ParseWhole(item.substr(0, dash), 1, LargestCount, a)) return false;
    if (dash == std::string::npos)
      b = a;
    else if (!ParseWhole(item.substr(dash + 1), 1, LargestCount, b) || b < a)
      return false;
    out.push_back(FrameRange{a, b});
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out.empty();
}

namespace {

// The song position at which the show ends by itself.
constexpr uint64_t LastPosition = 16;

void RequireDirectory(const std::string& dir, const char* option) {
  if (const std::string refusal = FolderRefusal(dir); !refusal.empty()) Fail(std::string(option) + ": " + refusal);
}

// On failure the width and height may already be overwritten, which does no harm while the caller
// ends the process.
bool ParseSize(const std::string& text, int& width, int& height) {
  const size_t x = text.find('x');
  // One to four characters are required on each side of the first 'x', which keeps std::stoi below
  // from throwing or overflowing. "640x480" has x = 3 and 7 - 3 - 1 = 3 characters after it. A
  // second 'x' fails the digit test that follows.
  if (x == std::string::npos || x == 0 || x + 1 == text.size() || x > 4 || text.size() - x - 1 > 4) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != x && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  width = std::stoi(text.substr(0, x));
  height = std::stoi(text.substr(x + 1));
  return width >= 16 && height >= 16 && width <= 8192 && height <= 8192;
}

// Seconds in plain decimal digits, with a fraction or without: "10", "0.5". No sign, space,
// exponent or hexadecimal.
bool ParseNumber(const std::string& text, double& out) {
  const size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
  auto digits = [](const std::string& t) { return t.find_first_not_of("0123456789") == std::string::npos; };
  // `digits` is true for an empty string, so both parts need an emptiness test of their own: ".5"
  // fails on the whole part and "10." on the fraction. A second point lands in the fraction and is
  // no digit.
  if (whole.empty() || whole.size() > 9 || !digits(whole) || !digits(fraction) ||
      (point != std::string::npos && fraction.empty()))
    return false;
  out = std::strtod(text.c_str(), nullptr);
  return std::isfinite(out);
}

void RequireWritableFile(const std::string& path, const char* option) {
  const std::string refusal = OutputRefusal(path);
  if (!refusal.empty()) Fail(std::string(option) + ": cannot write " + path + ": " + refusal);
}

}  // namespace

CaptureOptions ParseOptions(int argc, char** argv) {
  CaptureOptions o;
  bool keysGiven = false;
  bool sizeGiven = false, selectGiven = false, holdGiven = false;
  double seconds = 0;
  // Options that take one value may be given once.
  static const std::set<std::string> single = {"--time", "--raw",  "--png",       "--text",    "--select",
                                               "--log",  "--wav",  "--s3m",  "--video",     "--size",    "--hold-text",
                                               "--seconds", "--until-position"};
  // These two refuse a joined value but may be repeated. "-h" is not split at '=', so "-h=1" ends
  // as an unknown option.
  static const std::set<std::string> flags = {"--help", "--lossless"};
  std::set<std::string> given;
  // The outputs written to one file each, in the order given.
  std::vector<std::pair<std::string, std::string>> outputs;
  for (int i = 1; i < argc; ++i) {
    // "--name VALUE" and "--name=VALUE" are the same.
    std::string arg = argv[i];
    // An optional keeps "--name=", whose value is empty, apart from "--name", whose value is the
    // next argument.
    std::optional<std::string> attached;
    // Only the first '=' splits: "--log=a=b.txt" gives the name "--log" and the value "a=b.txt".
    // The value has to be copied before `arg` is cut to the name.
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      attached = arg.substr(equals + 1);
      arg.resize(equals);
      if (flags.count(arg)) Fail(arg + " takes no value, got '" + *attached + "'");
    }
    // Tested after the split, so that the joined and the separate form of one option count as the
    // same.
    if (single.count(arg) && !given.insert(arg).second) Fail(arg + " is given twice; it takes one value");
    // Call it once per option: in the separate form it moves `i` past the value, and a second call
    // would swallow the next argument. The next argument is taken whatever it looks like, even
    // when it starts with "--".
    auto value = [&]() -> std::string {
      if (attached) return *attached;
      if (i + 1 >= argc) Fail(arg + " needs a value (see --help)");
      return argv[++i];
    };
    // Returns at once, so later arguments and the checks after the loop are skipped; a wrong
    // argument before it has already ended the tool.
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return o;
    } else if (arg == "--time") {
      retrace::TimeOfDay t{};
      const std::string v = value();
      if (!ParseTimeOfDay(v, t)) Fail("--time: expected HH:MM:SS.hh, got '" + v + "'");
      o.run.time = t;
    } else if (arg == "--setup-keys") {
      const std::string v = value();
      // The first list replaces the default keys and later ones add to it: "--setup-keys down
      // --setup-keys enter" gives down, enter.
      if (!keysGiven) o.run.setupKeys.clear();
      keysGiven = true;
      size_t at = 0;
      while (true) {
        const size_t comma = v.find(',', at);
        const std::string key = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // An empty item, as in "down,,enter", matches no key and is refused here too.
        if (key != "enter" && key != "esc" && key != "up" && key != "down" && key != "left" && key != "right")
          Fail("--setup-keys: unknown key '" + key + "' (enter, esc, up, down, left, right)");
        o.run.setupKeys.push_back(key);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (arg == "--key") {
      const std::string v = value();
      uint64_t tick = 0;
      // rfind with position 0 matches only at the start, and substr(4) is reached only once those
      // four characters are known to be there.
      if (v.rfind("esc@", 0) != 0 || !ParseWhole(v.substr(4), 1, LargestCount, tick))
        Fail("--key: expected esc@N with N a tick from 1 to " + std::to_string(LargestCount) + ", got '" + v + "'");
      o.run.escTicks.push_back(tick);
    } else if (arg == "--raw") {
      o.files.rawDir = value();
      RequireDirectory(o.files.rawDir, "--raw");
    } else if (arg == "--png") {
      o.files.pngDir = value();
      RequireDirectory(o.files.pngDir, "--png");
    } else if (arg == "--text") {
      o.files.textDir = value();
      RequireDirectory(o.files.textDir, "--text");
    } else if (arg == "--select") {
      const std::string v = value();
      selectGiven = true;
      if (!ParseFrameRanges(v, o.files.select))
        Fail("--select: expected frames from 1 to " + std::to_string(LargestCount) + " like 1-100,250,900-910, got '" +
             v + "'");
    } else if (arg == "--log") {
      o.logFile = value();
      RequireWritableFile(o.logFile, "--log");
      // Recorded for the comparison after the loop. The folders of --raw, --png and --text are not
      // part of it.
      outputs.emplace_back("--log", o.logFile);
    } else if (arg == "--wav") {
      o.files.wavFile = value();
      RequireWritableFile(o.files.wavFile, "--wav");
      outputs.emplace_back("--wav", o.files.wavFile);
    } else if (arg == "--s3m") {
      o.files.s3mFile = value();
      RequireWritableFile(o.files.s3mFile, "--s3m");
      outputs.emplace_back("--s3m", o.files.s3mFile);
    } else if (arg == "--video") {
      o.video.path = value();
      // The name's ending picks the container, which the --lossless check after the loop relies
      // on. An empty name has no ending and is refused.
      if (!ContainerForName(o.video.path, o.video.container))
        Fail("--video: name the file .mp4, .m4v, .mov or .mkv, got '" + o.video.path + "'");
      RequireWritableFile(o.video.path, "--video");
      outputs.emplace_back("--video", o.video.path);
    } else if (arg == "--lossless") {
      o.video.lossless = true;
    } else if (arg == "--size") {
      const std::string v = value();
      if (!ParseSize(v, o.video.width, o.video.height))
        Fail("--size: expected WIDTHxHEIGHT from 16x16 to 8192x8192, got '" + v + "'");
      sizeGiven = true;
    } else if (arg == "--hold-text") {
      const std::string v = value();
      holdGiven = true;
      // 0 is allowed: FramesIn then gives 0 and VideoRecorder::Hold writes no frames.
      if (!ParseNumber(v, o.video.holdSeconds) || o.video.holdSeconds < 0 || o.video.holdSeconds > 3600)
        Fail("--hold-text: expected seconds from 0 to 3600, got '" + v + "'");
    } else if (arg == "--seconds") {
      const std::string v = value();
      if (!ParseNumber(v, seconds) || seconds <= 0 || seconds > 86400)
        Fail("--seconds: expected a number of seconds above 0, got '" + v + "'");
      // The limit is counted in display frames: 10 seconds at 70.086 a second is 700.86, rounded
      // to 701. A very short time would round to 0, which main takes as no limit, hence at least
      // 1.
      o.run.maxTicks = std::max<uint64_t>(1, FramesIn(seconds));
    } else if (arg == "--until-position") {
      const std::string v = value();
      uint64_t p = 0;
      if (!ParseWhole(v, 0, LastPosition, p))
        Fail("--until-position: expected a song position from 0 to " + std::to_string(LastPosition) +
             " (the show ends at " + std::to_string(LastPosition) + "), got '" + v + "'");
      // The optional tells position 0 from no option at all; with 0, main's hook asks for the stop
      // at the first presented frame.
      o.untilPosition = static_cast<unsigned>(p);
    } else {
      // Arguments that are not options, such as a stray file name, end here as well.
      Fail("unknown option '" + arg + "' (see --help)");
    }
  }
  // The flags are needed because size and hold time have defaults, so their values do not show
  // whether the option was given.
  if (o.video.path.empty() && o.video.lossless) Fail("--lossless goes with --video");
  if (o.video.path.empty() && holdGiven) Fail("--hold-text goes with --video");
  if (o.video.path.empty() && o.files.pngDir.empty() && sizeGiven) Fail("--size goes with --video or --png");
  if (o.files.rawDir.empty() && o.files.pngDir.empty() && selectGiven) Fail("--select goes with --raw or --png");
  // Two outputs into one file would leave one of them, or a mix of both.
  for (size_t a = 0; a < outputs.size(); ++a)
    for (size_t b = a + 1; b < outputs.size(); ++b) {
      // An empty identity marks a character device, which several outputs may share, so /dev/null
      // twice is no clash.
      const std::string first = OutputIdentity(outputs[a].second);
      if (!first.empty() && first == OutputIdentity(outputs[b].second))
        Fail(outputs[a].first + " and " + outputs[b].first + " name one file (" + outputs[a].second + ", " +
             outputs[b].second + "); give each output a name of its own");
    }
  if (!o.video.path.empty()) {
    if (o.video.lossless && o.video.container != Container::Matroska)
      Fail("--lossless: the lossless video is Matroska; name the file .mkv");
    // 4:2:0 keeps one chroma sample for each 2 x 2 pixels, and RgbToYuv420 takes rows and columns
    // in pairs. 1921x1080 is refused here but accepted with --lossless, or for --png alone.
    if (!o.video.lossless && (o.video.width % 2 || o.video.height % 2))
      Fail("--size: H.264 needs an even width and height, got " + std::to_string(o.video.width) + "x" +
           std::to_string(o.video.height));
    // Looked up only when a video is wanted, so other runs do without ffmpeg. VideoRecorder starts
    // this same program for the pictures, the sound and the joining.
    o.video.encoder = FindOnPath("ffmpeg");
    if (o.video.encoder.empty())
      Fail("--video needs ffmpeg, which is not installed (no 'ffmpeg' on PATH); install the ffmpeg package");
  }
  // --size is parsed into the video settings and copied here, after the loop, so that it works
  // before or after --png. Without it the PNG settings keep their defaults.
  if (sizeGiven && !o.files.pngDir.empty()) {
    o.files.pngWidth = o.video.width;
    o.files.pngHeight = o.video.height;
  }

  return o;
}

}  // namespace retrace::capture
