// The kit's text-mode setup screen: output device, mixing rate, output format, interpolation,
// frame clock and sound delay, chosen with the arrow keys; Enter confirms, Esc leaves as it
// stands.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pc.hpp"
#include "platform/soundkit/kit.hpp"
#include "platform/soundkit/song_renderer.hpp"

namespace retrace::kit {
namespace {

constexpr uint8_t Frame = 0x1F;     // bright white on blue
constexpr uint8_t Body = 0x17;      // grey on blue
constexpr uint8_t Title = 0x1E;     // yellow on blue
constexpr uint8_t Selected = 0x70;  // black on grey
constexpr uint8_t Hint = 0x13;      // cyan on blue

constexpr int Left = 10, Top = 4, Width = 60, Height = 19;

void Put(int column, int row, std::string_view text, uint8_t attribute) {
  for (char ch : text) WriteTextCell(column++, row, static_cast<uint8_t>(ch), attribute);
}

void Fill(int column, int row, int count, uint8_t ch, uint8_t attribute) {
  for (int i = 0; i < count; ++i) WriteTextCell(column + i, row, ch, attribute);
}

struct Line {
  const char* label;
  std::vector<std::string> choices;
  int* value;
  bool wraps = true;  // past the last choice comes the first; otherwise the ends hold
};

const char* FormatName(OutputFormat f) {
  switch (f) {
    case OutputFormat::Stereo16: return "16-bit stereo";
    case OutputFormat::Mono16: return "16-bit mono";
    case OutputFormat::Stereo8: return "8-bit stereo";
    default: return "8-bit mono";
  }
}

void Draw(const std::vector<Line>& lines, int current) {
  for (int r = 0; r < TextRows; ++r) Fill(0, r, TextColumns, 0xB1, 0x01);
  // Box with a double frame.
  Fill(Left, Top, Width, 0xCD, Frame);
  Fill(Left, Top + Height - 1, Width, 0xCD, Frame);
  for (int r = Top + 1; r < Top + Height - 1; ++r) {
    WriteTextCell(Left, r, 0xBA, Frame);
    Fill(Left + 1, r, Width - 2, ' ', Body);
    WriteTextCell(Left + Width - 1, r, 0xBA, Frame);
  }
  WriteTextCell(Left, Top, 0xC9, Frame);
  WriteTextCell(Left + Width - 1, Top, 0xBB, Frame);
  WriteTextCell(Left, Top + Height - 1, 0xC8, Frame);
  WriteTextCell(Left + Width - 1, Top + Height - 1, 0xBC, Frame);
  const std::string title = " Sound Setup ";
  Put(Left + (Width - static_cast<int>(title.size())) / 2, Top, title, Title);
  Fill(Left + 1, Top + 2, Width - 2, 0xC4, Body);
  Put(Left + 3, Top + 1, "Choose how the show is heard and paced.", Body);

  for (size_t i = 0; i < lines.size(); ++i) {
    const int row = Top + 4 + static_cast<int>(i) * 2;
    const bool on = static_cast<int>(i) == current;
    Put(Left + 2, row, on ? "\x10" : " ", Title);
    Put(Left + 4, row, lines[i].label, on ? Title : Body);
    std::string value = lines[i].choices[static_cast<size_t>(*lines[i].value)];
    std::string shown = " \x11 " + value + " \x10 ";
    shown.resize(30, ' ');
    Put(Left + 24, row, shown, on ? Selected : Frame);
  }
  Fill(Left + 1, Top + Height - 3, Width - 2, 0xC4, Body);
  Put(Left + 3, Top + Height - 2, "\x18\x19 line   \x1b\x1a change   Enter start   Esc as it stands", Hint);
}

}  // namespace

bool RunSetupScreen(const std::vector<std::string>& devices) {
  // Devices: the system default and each device found, then "No Sound"; with no device
  // at all only "No Sound" is offered.
  std::vector<std::string> deviceNames;
  std::vector<int> deviceIds;
  if (!devices.empty()) {
    deviceNames.push_back("System default");
    deviceIds.push_back(DeviceDefault);
    for (size_t i = 0; i < devices.size(); ++i) {
      deviceNames.push_back(devices[i]);
      deviceIds.push_back(static_cast<int>(i));
    }
  }
  deviceNames.push_back("No Sound");
  deviceIds.push_back(DeviceNoSound);

  int device = 0;
  for (size_t i = 0; i < deviceIds.size(); ++i)
    if (deviceIds[i] == Config.device) device = static_cast<int>(i);
  int rate = 0;
  std::vector<std::string> rateNames;
  for (size_t i = 0; i < std::size(MixingRates); ++i) {
    rateNames.push_back(std::to_string(MixingRates[i]) + " Hz");
    if (MixingRates[i] == Config.rate) rate = static_cast<int>(i);
  }
  int format = static_cast<int>(Config.format);
  int interpolation = Config.interpolation == 1 ? 0 : 1;
  int clock = static_cast<int>(Config.clock);
  // Sound delay: what a device that reports its latency wrong needs, in steps.
  std::vector<std::string> delayNames;
  for (int ms = MinSoundDelayMs; ms <= MaxSoundDelayMs; ms += SoundDelayStepMs)
    delayNames.push_back((ms > 0 ? "+" : "") + std::to_string(ms) + " ms");
  int delay = (std::clamp(Config.soundDelayMs, MinSoundDelayMs, MaxSoundDelayMs) - MinSoundDelayMs) / SoundDelayStepMs;

  std::vector<Line> lines = {
      {"Output device", deviceNames, &device},
      {"Mixing rate", rateNames, &rate},
      {"Output format",
       {FormatName(OutputFormat::Stereo16), FormatName(OutputFormat::Mono16), FormatName(OutputFormat::Stereo8),
        FormatName(OutputFormat::Mono8)},
       &format},
      {"Interpolation", {"none", "windowed sinc"}, &interpolation},
      {"Frame clock", {"70 Hz display", "monitor refresh"}, &clock},
      {"Sound delay", delayNames, &delay, false},
  };

  auto apply = [&] {
    Config.device = deviceIds[static_cast<size_t>(device)];
    Config.rate = MixingRates[rate];
    Config.format = static_cast<OutputFormat>(format);
    Config.interpolation = interpolation == 0 ? 1 : 8;
    Config.clock = static_cast<FrameClock>(clock);
    Config.soundDelayMs = MinSoundDelayMs + delay * SoundDelayStepMs;
  };

  SetCursorVisible(false);
  int current = 0;
  bool confirmed = false;
  RendererWarmUp warmUp;  // finished before the screen is left, whichever way
  for (;;) {
    Draw(lines, current);
    warmUp.Start();  // the screen is drawn: the player gets ready while it waits
    const uint16_t key = BiosReadKey();
    const uint8_t scan = static_cast<uint8_t>(key >> 8);
    const int count = static_cast<int>(lines[static_cast<size_t>(current)].choices.size());
    int& value = *lines[static_cast<size_t>(current)].value;
    if (scan == ScanEsc) break;  // Esc: the choices as they stand
    if (scan == ScanEnter) {
      confirmed = true;
      break;
    }
    if (scan == ScanUp) current = (current + static_cast<int>(lines.size()) - 1) % static_cast<int>(lines.size());
    if (scan == ScanDown) current = (current + 1) % static_cast<int>(lines.size());
    const bool wraps = lines[static_cast<size_t>(current)].wraps;
    if (scan == ScanLeft) value = wraps ? (value + count - 1) % count : std::max(value - 1, 0);
    if (scan == ScanRight) value = wraps ? (value + 1) % count : std::min(value + 1, count - 1);
    apply();
  }
  apply();
  warmUp.Finish();
  SetCursorVisible(true);
  return confirmed;
}

}  // namespace retrace::kit
