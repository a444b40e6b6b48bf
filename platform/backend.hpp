// The back-end contract: every operation a back end provides to the machine (the virtual PC and
// the sound kit), each with one meaning on every back end. One back end is plugged in per run
// (SetBackend, platform/machine.hpp); platform/template/ is the smallest one that runs the show.
// Nothing above platform/ includes this header.
//
// Threads: the machine calls every operation on the thread that runs the show (the one that
// called RunProgram), one call at a time. A back end answers the show from elsewhere only
// through the interrupt lines (RaiseTimerInterrupt, RaiseKeyboardInterrupt) and the AudioPull
// it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc.hpp"

namespace retrace::platform {

// Renders `frames` frames of interleaved 16-bit stereo at the open rate. Called by the back end
// wherever its sound is made (its own audio thread, or inside Halt), never two calls at once.
using AudioPull = void (*)(int16_t* stereo, size_t frames);

using TickHandler = void (*)();

// Output devices as OpenAudio takes them: the system's default, none, or an index into
// AudioDevices().
constexpr int AudioDeviceDefault = -1;
constexpr int AudioDeviceNoSound = -2;

class Backend {
 public:
  virtual ~Backend() = default;

  // ---- Time and interrupts ----

  // Returns once an interrupt has been handled since the previous Halt returned (an interrupt
  // that came between two halts counts: WaitForInterruptSince does this). Until StartFrameTimer
  // the back end raises the BIOS tick, RaiseTimerInterrupt(nullptr) at BiosTickHz, and keys
  // from its host as set-1 scan codes (RaiseKeyboardInterrupt).
  virtual void Halt() = 0;
  // The frame timer: from now on the timer interrupt runs `tick`, once per emulated display
  // frame at `hz`, or once per host display refresh when `monitorRefresh` is set.
  virtual void StartFrameTimer(double hz, bool monitorRefresh, TickHandler tick) = 0;
  // Back to the BIOS tick.
  virtual void StopFrameTimer() = 0;
  // The host display's refresh in Hz, 0 when unknown.
  virtual double MonitorRefreshHz() { return 0.0; }
  // The local time of day; the default is the host's (HostTimeOfDay).
  virtual TimeOfDay Time();

  // ---- The screen ----

  // The screen (mode, frame buffer, DAC or text cells) changed; `present` marks a whole page
  // copied to the frame buffer. Read it with ReadScreen, now or later, on any thread.
  virtual void ScreenChanged(bool present) { (void)present; }
  // The program waits for a BIOS key: what it wrote to the text screen is complete. A back end
  // without a keyboard presses one here (Enter confirms the setup screen).
  virtual void AwaitingKey() {}

  // ---- Console and problems ----

  // Console text as UTF-8; the default writes it to standard output and notes a failure
  // (platform/standard_streams.hpp).
  virtual void StandardOutput(std::string_view utf8);
  // The console's bell.
  virtual void Bell() {}
  // A problem the show goes on past (ReportProblem), one line without its end; the default
  // writes it to standard error after the program's name.
  virtual void Problem(std::string_view line);
  // The program has ended with `code`, its exit procedures run; the last call of a run.
  virtual void ProgramEnding(int code) { (void)code; }

  // ---- Sound ----

  // Device names for the setup screen, without "No Sound".
  virtual std::vector<std::string> AudioDevices() { return {}; }
  // Starts pulling `pull` at `rate` frames a second, from frame 0. With AudioDeviceNoSound, or
  // when the device fails, the pull still runs at the pace of real time and its output is
  // discarded. False, with `error`, only when nothing can be pulled at all.
  virtual bool OpenAudio(int device, int rate, AudioPull pull, std::string& error) = 0;
  // Stops pulling; after it returns `pull` is not called again.
  virtual void CloseAudio() = 0;
  // Frames of the open output that have left the speaker by now (its latency taken off),
  // counted from the open; what "No Sound" would have played likewise.
  virtual uint64_t FramesHeard() = 0;
  // Seconds from now until the next picture the show presents is seen: the wait for the next
  // frame tick plus the time a page takes to the screen. The sound kit adds the frames played
  // meanwhile to FramesHeard, so that the picture shows the row heard with it.
  virtual double PictureDelay() { return 0.0; }
};

// What tests and the capture program may watch or change of the machine. No back end needs
// it to run the show; without one (SetObserver(nullptr)) these defaults change and record
// nothing.
class Observer {
 public:
  virtual ~Observer() = default;

  virtual bool Coprocessor() { return true; }
  virtual size_t ConventionalMemory() { return 576 * 1024; }
  // Kit, keyboard and video calls, as they are made.
  virtual void Trace(std::string_view event) { (void)event; }
  // A nonzero code makes the named kit operation fail with it.
  virtual uint16_t InjectedFailure(std::string_view operation) {
    (void)operation;
    return 0;
  }
  // A song starts: the standard S3M image its player was given, readable during the call.
  virtual void SongGiven(const uint8_t* s3m, size_t size) {
    (void)s3m;
    (void)size;
  }
  // The running program's own file, opened for reading: a host descriptor, which the machine
  // closes, or -1. The default opens the file the host runs (OpenOwnExecutable).
  virtual int OpenProgramFile();
};

// The host's own executable file, opened for reading, or -1.
int OpenOwnExecutable();

}  // namespace retrace::platform
