// The program run: start-up and shutdown order, the credits, the setup screen's keys and
// every way the run can end.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "platform/pc/bios_keyboard.hpp"
#include "platform/machine.hpp"
#include "platform/headless/headless.hpp"
#include "platform/pc.hpp"

namespace retrace {
namespace {

using platform::HeadlessOptions;
using platform::HeadlessRecord;

// Esc is held from tick `endTick` on, so each scene ends at its first frame after it.
int RunShow(HeadlessOptions options, HeadlessRecord& record, uint64_t endTick = 3) {
  options.echoStdout = false;
  // A maxTicks of zero counts as unset, so a case with its own limit keeps it and the others stop
  // being shown at endTick, 3 by default.
  if (!options.maxTicks) options.maxTicks = endTick;
  options.trace = true;
  // A fixed noon start keeps the run independent of the host's clock, unless the case brings its
  // own time.
  if (!options.time) options.time = TimeOfDay{12, 0, 0, 0};
  return platform::RunHeadless(options, &ProgramMain, &record);
}

// getline drops each newline, and a final newline adds no empty line: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard output is UTF-8, so ä is the two bytes C3 A4, and the bell stays in the text as \a. A
// hex escape runs on while hex digits follow; the 'y' and 'n' after \xA4 end it, but a letter from
// a to f there would need a split literal.
const std::string Credits =
    "\"KRO!\" -Kuutamokala joka repii kappaleiksi kun k\xC3\xA4y Marjukallaprkl\n"
    "kuutamo@bbs.test                     - kodeksiiiih \n"
    " ... \"to boldly rotate ankka there where ankka has already been\" \n"
    "sointu@x.test                        - musiikitthhh\n"
    " ... \"<t\xC3\xA4nne tulee jotain>\"\n"
    "Pikselipeikko of Hallat              - graafinen osaaminen\n"
    " ... \"\"\n"
    "\n"
    "minimalistic greetspart:\a error while using brains.\n";

TEST(ProgramRun, NormalRunPrintsTheCreditsAndExitsWithZero) {
  HeadlessRecord record;
  EXPECT_EQ(RunShow({}, record), 0);
  EXPECT_EQ(record.standardOutput, Credits);
  EXPECT_EQ(record.bells, 1);

  // Line lengths in code page 437 characters (ä is one byte there).
  const std::vector<size_t> lengths = {65, 51, 65, 51, 27, 58, 7, 0, 51};
  const auto lines = Lines(record.standardOutput);
  ASSERT_EQ(lines.size(), 9u);
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t cp437 = 0;
    for (unsigned char c : lines[i]) cp437 += (c & 0xC0) != 0x80;
    EXPECT_EQ(cp437, lengths[i]) << "line " << i + 1;
  }
  // Only ASCII comes before these hyphens, so the byte offset equals the screen column less one.
  for (size_t i : {1u, 3u, 5u}) EXPECT_EQ(lines[i].find('-'), 37u) << "line " << i + 1;  // column 38

  // The final text screen shows the same lines, the bell leaving no mark.
  ASSERT_FALSE(record.textScreens.empty());
  const auto screen = Lines(record.textScreens.back());
  // One line per text row, blank rows included; the credits start at row 0 because the last mode
  // set cleared the screen and homed the cursor.
  ASSERT_EQ(screen.size(), 25u);
  EXPECT_EQ(screen[0], lines[0]);
  EXPECT_EQ(screen[5], lines[5]);
  EXPECT_EQ(screen[7], "");
  // 50 characters here against 51 in the output line, which also holds the bell.
  EXPECT_EQ(screen[8], "minimalistic greetspart: error while using brains.");
}

TEST(ProgramRun, StartUpAndShutdownFollowTheirOrder) {
  HeadlessRecord record;
  ASSERT_EQ(RunShow({}, record), 0);
  // Mode 13h is set once around the refresh measurement and again for the show; mode 3 serves the
  // setup screen and then the credits. Vector 9 is taken only when the samples are registered and
  // is the first thing given back.
  const std::vector<std::string> expected = {
      "GetMem 400", "GetMem 3240", "GetMem 3240", "GetMem 64000", "GetMem 64000", "GetMem 64000",
      "SetVideoMode 13h", "SyncMeasureRate", "SetVideoMode 3", "SoundSetDefaults", "SoundConfigure", "SoundInit",
      // The stored module is copied to conventional memory, loaded and its four samples registered.
      "GetMem 18730", "SoundMemAlloc", "GetMem 48", "SampleAdd 358", "SampleAdd 4591", "SampleAdd 2426",
      "SampleAdd 2142", "SetIntVec 9 show", "SetVideoMode 13h", "SongPlay", "SyncStart",
      // Shutdown: keyboard, timer, music, kit.
      "SetIntVec 9 bios", "SyncStop", "SongStop", "SoundMemFree", "FreeMem 48", "SampleRemove 1", "SampleRemove 2",
      "SampleRemove 3", "SampleRemove 4", "SoundClose", "FreeMem 18730", "FreeMem 64000", "FreeMem 64000",
      "FreeMem 64000", "FreeMem 400", "FreeMem 3240", "FreeMem 3240", "SetVideoMode 3"};
  // The whole list is compared, so an extra, missing or moved call fails, and so does a block
  // freed with another size than it was allocated with.
  EXPECT_EQ(record.trace, expected);
}

TEST(ProgramRun, SetupScreenEnterAndEscBothGoOn) {
  for (const char* key : {"enter", "esc"}) {
    SCOPED_TRACE(key);
    HeadlessOptions options;
    options.setupKeys = {key};
    HeadlessRecord record;
    EXPECT_EQ(RunShow(options, record), 0);
    EXPECT_EQ(record.standardOutput, Credits);
    ASSERT_GE(record.textScreens.size(), 2u);
    EXPECT_NE(record.textScreens.front().find("Sound Setup"), std::string::npos);
  }
}

TEST(ProgramRun, SetupScreenKeysChangeTheChoices) {
  HeadlessOptions options;
  // "left" changes the first row and the next "right" the second; three more "down" reach the
  // fifth row, which the last "right" changes.
  options.setupKeys = {"left", "down", "right", "down", "down", "down", "right", "esc"};
  HeadlessRecord record;
  ASSERT_EQ(RunShow(options, record), 0);
  // One screen per state: the start, then after each key before Esc.
  ASSERT_GE(record.textScreens.size(), 9u);
  const std::string& first = record.textScreens[0];
  EXPECT_NE(first.find("System default"), std::string::npos);
  EXPECT_NE(first.find("44100 Hz"), std::string::npos);
  EXPECT_NE(first.find("70 Hz display"), std::string::npos);
  // Screen 0 is the start and screen n follows key n, so 7 is the state after the last key before
  // Esc. The ninth screen required above is the one left at the end of the run.
  const std::string& last = record.textScreens[7];
  EXPECT_NE(last.find("No Sound"), std::string::npos);  // left from the first device wraps to the last
  EXPECT_NE(last.find("48000 Hz"), std::string::npos);
  EXPECT_NE(last.find("monitor refresh"), std::string::npos);
}

TEST(ProgramRun, FailuresEndTheRunWithTheirCodes) {
  struct Case {
    const char* name;
    HeadlessOptions options;
    int code;
    std::string output;
  };
  // Makes the named call fail with the given code; the message follows from the code, so 10 gives
  // the same text for SyncStart and SyncStop.
  auto failing = [](const char* op, uint16_t code) {
    HeadlessOptions o;
    o.failures[op] = code;
    return o;
  };
  HeadlessOptions noFpu;
  noFpu.coprocessor = false;
  HeadlessOptions smallHeap;
  // The first blocks take 400 + 2 x 3240 + 64000 = 70880 bytes, so the second block of 64000 no
  // longer fits.
  smallHeap.conventionalMemory = 100000;
  const std::vector<Case> cases = {
      {"no coprocessor", noFpu, 255, "Numeric co-processor required\n"},
      {"heap exhausted", smallHeap, 203, "Runtime error 203\n"},
      {"SoundInit", failing("SoundInit", 6), 1, "Sound Error: Sound output device failure\n"},
      {"SyncStart", failing("SyncStart", 10), 1, "Sound Error: Display timer failure\n"},
      {"SongPlay", failing("SongPlay", 18), 1, "Sound Error: Module player failure\n"},
      {"SoundMemAlloc", failing("SoundMemAlloc", 2), 1, "Sound Error: Out of conventional memory\n"},
      {"SampleAdd", failing("SampleAdd", 12), 1, "Sound Error: Out of instrument handles\n"},
      {"SampleRemove", failing("SampleRemove", 19), 1, "Sound Error: Invalid instrument handle\n"},
      {"SongStop", failing("SongStop", 11), 1, "Sound Error: No song playing\n"},
      {"SyncStop", failing("SyncStop", 10), 1, "Sound Error: Display timer failure\n"},
      {"SoundClose", failing("SoundClose", 6), 1, "FATAL sound kit uninitialization failure: Sound output device failure\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessRecord record;
    EXPECT_EQ(RunShow(c.options, record), c.code);
    // An exact match, so the credits must be absent even when the failure comes during shutdown,
    // as with SongStop or SoundClose.
    EXPECT_EQ(record.standardOutput, c.output);
    // Whatever the way out, interrupt vector 9 is the BIOS's again when the run has ended.
    EXPECT_EQ(GetInterruptVector(9), &platform::BiosKeyboardHandler);
    int installs = 0, restores = 0;
    for (const auto& e : record.trace) {
      installs += e == "SetIntVec 9 show";
      restores += e == "SetIntVec 9 bios";
    }
    // Both are 0 when the run ends before the handler is installed, as with SoundInit; a SongPlay
    // failure comes after it and needs a restore for the install.
    EXPECT_EQ(installs, restores);
  }
}

TEST(ProgramRun, NoCoprocessorChangesNothing) {
  HeadlessOptions options;
  options.coprocessor = false;
  HeadlessRecord record;
  ASSERT_EQ(RunShow(options, record), 255);
  // The coprocessor check comes before the first traced call: no memory is taken and no video mode
  // set.
  EXPECT_TRUE(record.trace.empty());
}

TEST(ProgramRun, KeyboardHandlerIsInstalledOnlyAfterTheSetupScreen) {
  HeadlessRecord record;
  ASSERT_EQ(RunShow({}, record), 0);
  size_t install = 0, configure = 0;
  for (size_t i = 0; i < record.trace.size(); ++i) {
    if (record.trace[i] == "SetIntVec 9 show") install = i;
    if (record.trace[i] == "SoundConfigure") configure = i;
  }
  // An installed handler keeps bytes from the BIOS queue, so a setup screen reading that queue
  // would get no keys if the order were reversed. In the normal trace the positions are 19 and 10.
  EXPECT_GT(install, configure);
}

}  // namespace
}  // namespace retrace
