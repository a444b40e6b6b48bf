// retrace: the show in a window. The show itself reads no arguments; these options are the
// window program's.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/program.hpp"
#include "platform/host/arguments.hpp"
#include "platform/host/console.hpp"
#include "platform/sdl/sdl_backend.hpp"
#include "platform/standard_streams.hpp"

namespace {

// WriteHelp gets this text for --help. The size limits and exit codes are repeated here by hand:
// the limits are enforced in main and code 2 is set in Refuse, so a change there needs the same
// change here.
constexpr const char* Usage =
    "usage: retrace [--fullscreen] [--window WxH]\n"
    "Plays the show in a window, with its sound.\n"
    "\n"
    "  --fullscreen     start in full screen\n"
    "  --window WxH     the window's size, 160x120 to 16384x16384 (default 640x480)\n"
    "                                                      e.g. --window 1280x960\n"
    "  --help           this text\n"
    "\n"
    "Keys:\n"
    "  setup screen     Up/Down choose a line, Left/Right change it,\n"
    "                   Enter starts with the choices, Esc with the choices as they stand\n"
    "  scenes           Esc ends the current scene; the fourth ends the show\n"
    "  anywhere         F11 or Alt+Enter: full screen on and off\n"
    "  credits          any key closes the window\n"
    "\n"
    "Environment:\n"
    "  RETRACE_PRESENT=gpu|cpu   present through the GPU (OpenGL, with vsync) or scale on the\n"
    "                   CPU; by default the GPU when its renderer is hardware\n"
    "  SDL_AUDIODRIVER, SDL_VIDEODRIVER   choose SDL's drivers (offscreen and dummy run only\n"
    "                   when named here)\n"
    "\n"
    "Exit codes: 0 after the show (or the close button), 1 without a display, when the display\n"
    "is lost or the console text cannot be written, 2 for a wrong option, 128+N after signal N.\n";

// Being noreturn, it lets main go on after a failed check without an else or a return. The status
// 2 is the "wrong option" code that Usage promises.
[[noreturn]] void Refuse(const std::string& message) {
  std::fprintf(stderr, "retrace: %s (see retrace --help)\n", message.c_str());
  std::exit(2);
}

// "WxH" with each number 1 to 5 digits, no signs or spaces.
bool ParseSize(std::string_view text, int& width, int& height) {
  // The position of the first 'x' is also the length of the width: "1280x960" gives x = 4 and
  // leaves 8 - 4 - 1 = 3 characters for the height. A second 'x' lands in the height part and
  // fails the digit check.
  const size_t x = text.find('x');
  if (x == std::string_view::npos || x == 0 || x > 5 || text.size() - x - 1 == 0 || text.size() - x - 1 > 5) return false;
  int values[2] = {0, 0};
  const std::string_view parts[2] = {text.substr(0, x), text.substr(x + 1)};
  for (int i = 0; i < 2; ++i) {
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return false;
      // Five digits reach 99999 at most, so the sum cannot overflow an int.
      values[i] = values[i] * 10 + (c - '0');
    }
  }
  // The outputs are set only once both parts have parsed. Whether the size is acceptable is left
  // to main.
  width = values[0];
  height = values[1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  retrace::platform::PrepareConsole();  // Windows: the parent's console, UTF-8
  retrace::platform::Utf8Arguments(argc, argv);
  retrace::platform::OpenClosedStandardDescriptors();  // no file of the window takes descriptors 0-2
  // A reader of standard output that quits early (retrace | head) makes the console text's
  // write fail, which the run reports at its end; the window still holds the credits.
  retrace::platform::IgnoreWriteSignals();
  retrace::platform::WindowOptions options;
  bool sawFullscreen = false, sawWindow = false;
  // Options are taken strictly left to right, so --help wins over a mistake after it but not over
  // one before it: "--bogus --help" is refused with status 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return retrace::platform::WriteHelp(Usage, "retrace");
    // Without this test "--fullscreen=1" would be reported as an unknown option, though the name
    // is known.
    if (arg.rfind("--fullscreen=", 0) == 0 || arg.rfind("--help=", 0) == 0)
      Refuse(std::string(arg.substr(0, arg.find('='))) + " takes no value");
    if (arg == "--fullscreen") {
      if (sawFullscreen) Refuse("--fullscreen is given twice");
      sawFullscreen = true;
      options.fullscreen = true;
    } else if (arg == "--window" || arg.rfind("--window=", 0) == 0) {
      // Both spellings share this flag, so "--window 640x480 --window=800x600" is refused too,
      // instead of the last one winning.
      if (sawWindow) Refuse("--window is given twice");
      sawWindow = true;
      std::string_view value;
      if (arg == "--window") {
        if (i + 1 >= argc) Refuse("--window needs a size, WxH");
        // Stepping i consumes the size, so the loop does not read it as an option. Whatever
        // follows is taken as the value: "--window --help" is refused as a bad size.
        value = argv[++i];
      } else {
        // A bare "--window=" leaves an empty value, which ParseSize turns down for having no 'x'.
        value = arg.substr(std::strlen("--window="));
      }
      int w = 0, h = 0;
      if (!ParseSize(value, w, h) || w < 160 || h < 120 || w > 16384 || h > 16384)
        Refuse("--window " + std::string(value) + ": a size from 160x120 to 16384x16384, such as 1280x960");
      options.width = w;
      options.height = h;
    } else {
      Refuse("unknown option " + std::string(arg));
    }
  }
  // Without --window or --fullscreen, options keeps the values WindowOptions starts with. The
  // result of RunSdl becomes the exit code.
  return retrace::platform::RunSdl(&retrace::ProgramMain, options);
}
