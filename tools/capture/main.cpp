// retrace-capture: runs the show on the headless back end and records what it shows and plays.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/capture_probe.hpp"
#include "app/program.hpp"
#include "platform/headless/headless.hpp"

namespace {

using retrace::platform::HeadlessOptions;

const char* const Usage =
    "usage: retrace-capture [options]\n"
    "Runs the show without a window, on a virtual clock, and records it.\n"
    "\n"
    "  --time HH:MM:SS.hh     time of day the run sees (default: now)   e.g. --time 12:00:00.00\n"
    "  --setup-keys LIST      keys for the setup screen, comma-separated from\n"
    "                         enter, esc, up, down, left, right (default: enter)\n"
    "                                                                   e.g. --setup-keys down,down,right,enter\n"
    "  --key esc@N            press Esc just before tick N, release it a tick later (repeatable)\n"
    "                                                                   e.g. --key esc@700\n"
    "  --raw DIR              each presented frame k as DIR/NNNNNN.raw: 64,000 frame-buffer bytes,\n"
    "                         then the 768 DAC bytes (6-bit)            e.g. --raw /tmp/frames\n"
    "  --png DIR              the same frames as 320 x 200 PNG images    e.g. --png /tmp/png\n"
    "  --select LIST          limit --raw/--png to these frames          e.g. --select 1-100,250,900-910\n"
    "  --log FILE             one JSON object per presented frame        e.g. --log run.jsonl\n"
    "  --text DIR             every text screen as DIR/NNNNNN.txt (UTF-8, 25 lines)\n"
    "  --wav FILE             the run's audio, 16-bit PCM stereo         e.g. --wav show.wav\n"
    "  --help                 this text\n"
    "\n"
    "Standard output gets what the show writes to its console; the exit code is the show's.\n";

// Exit code 2 marks the recorder's own failures. std::exit does not run the destructors of main's
// locals, so a caller that has made a temporary file removes it before coming here.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "retrace-capture: %s\n", message.c_str());
  std::exit(2);
}

// Checked while the options are read, so a bad folder ends the program before the show starts.
// Creating a file in a folder takes both write and search permission, hence W_OK | X_OK.
void RequireDirectory(const std::string& dir, const char* option) {
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(std::string(option) + ": no such folder: " + dir);
  if (access(dir.c_str(), W_OK | X_OK) != 0) Fail(std::string(option) + ": folder not writable: " + dir);
}

// Tests only the folder that would hold the file. Nothing is created or truncated, so an existing
// file survives if a later option is refused.
void RequireWritableFile(const std::string& path, const char* option) {
  const size_t slash = path.rfind('/');
  // "show.wav" gives ".", "/show.wav" gives "/", "/tmp/show.wav" gives "/tmp". Without the slash
  // == 0 case the second would give an empty path, which stat refuses.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(dir.c_str(), W_OK | X_OK) != 0)
    Fail(std::string(option) + ": cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  HeadlessOptions options;
  std::string logFile;
  bool keysGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves the loop's own index, so the value is not read again as an option. The next argument
    // is taken as it stands, even if it begins with "--".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(arg + " needs a value (see --help)");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    } else if (arg == "--time") {
      retrace::TimeOfDay t{};
      const std::string v = value();
      if (!retrace::platform::ParseTimeOfDay(v, t)) Fail("--time: expected HH:MM:SS.hh, got '" + v + "'");
      options.time = t;
    } else if (arg == "--setup-keys") {
      const std::string v = value();
      // The first --setup-keys replaces the default list; later ones add to it, so "--setup-keys
      // down --setup-keys enter" presses down, then enter.
      if (!keysGiven) options.setupKeys.clear();
      keysGiven = true;
      size_t at = 0;
      while (true) {
        const size_t comma = v.find(',', at);
        // For "down,enter" the first pass finds the comma at 4 and takes "down"; the second starts
        // at 5, finds none, takes "enter" and ends. An empty piece, as in "up,,down" or after a
        // trailing comma, is refused as an unknown key.
        const std::string key = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (key != "enter" && key != "esc" && key != "up" && key != "down" && key != "left" && key != "right")
          Fail("--setup-keys: unknown key '" + key + "' (enter, esc, up, down, left, right)");
        options.setupKeys.push_back(key);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (arg == "--key") {
      const std::string v = value();
      unsigned long long tick = 0;
      int used = 0;
      // %n stores how many characters were read and does not count in sscanf's result, so success
      // is 1. Comparing it with the length refuses trailing text: "esc@700x" reads 7 of 8
      // characters.
      if (std::sscanf(v.c_str(), "esc@%llu%n", &tick, &used) != 1 || used != static_cast<int>(v.size()) || tick == 0)
        Fail("--key: expected esc@N with N a tick from 1, got '" + v + "'");
      options.escTicks.push_back(tick);
    } else if (arg == "--raw") {
      options.rawDir = value();
      RequireDirectory(options.rawDir, "--raw");
    } else if (arg == "--png") {
      options.pngDir = value();
      RequireDirectory(options.pngDir, "--png");
    } else if (arg == "--text") {
      options.textDir = value();
      RequireDirectory(options.textDir, "--text");
    } else if (arg == "--select") {
      const std::string v = value();
      if (!retrace::platform::ParseFrameRanges(v, options.select))
        Fail("--select: expected frames like 1-100,250,900-910, got '" + v + "'");
    } else if (arg == "--log") {
      logFile = value();
      RequireWritableFile(logFile, "--log");
    } else if (arg == "--wav") {
      options.wavFile = value();
      RequireWritableFile(options.wavFile, "--wav");
    } else {
      Fail("unknown option '" + arg + "' (see --help)");
    }
  }

  std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, &std::fclose);
  // The log is written under this name and takes its real one only after a complete run, so a run
  // that throws leaves an earlier log untouched. Both names share a folder, which keeps the rename
  // within one file system.
  const std::string logPart = logFile + ".part";
  if (!logFile.empty()) {
    log.reset(std::fopen(logPart.c_str(), "w"));
    if (!log) Fail("--log: cannot write " + logFile);
  }
  retrace::platform::PresentHook hook;
  if (log) {
    // Holds log by reference, so the file must stay open until RunHeadless returns. Without --log
    // the hook stays empty.
    hook = [&log](uint64_t frame, uint64_t tick) {
      const retrace::CaptureProbe p = retrace::ReadCaptureProbe();
      std::fprintf(log.get(),
                   "{\"frame\":%llu,\"tick\":%llu,\"scene\":%d,\"position\":%u,\"row\":%u,\"caption_step\":%d,"
                   "\"fade_level\":%d}\n",
                   static_cast<unsigned long long>(frame), static_cast<unsigned long long>(tick), p.scene, p.position,
                   p.row, p.captionStep, p.fadeLevel);
    };
  }
  int code = 0;
  try {
    code = retrace::platform::RunHeadless(options, &retrace::ProgramMain, nullptr, hook);
  } catch (const std::exception& e) {
    // The stream is still open here; POSIX lets an open file be unlinked, and log closes it on
    // return.
    if (log) std::remove(logPart.c_str());
    std::fprintf(stderr, "retrace-capture: %s\n", e.what());
    return 2;
  }
  if (log) {
    // Closed by hand because buffered text may fail to reach the disk only now, and the deleter
    // would drop that result. release() prevents a second fclose, and the rename runs only if the
    // close succeeded.
    if (std::fclose(log.release()) != 0 || std::rename(logPart.c_str(), logFile.c_str()) != 0) {
      std::remove(logPart.c_str());
      Fail("--log: cannot write " + logFile);
    }
  }
  // A nonzero code from the show is passed on too, with its log kept.
  return code;
}
