// What tests and the capture program may change of the machine or watch of it. A back end
// that sets no hooks gets these defaults, which change and record nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace retrace::platform {

class BackendHooks {
 public:
  virtual ~BackendHooks() = default;

  virtual bool Coprocessor() { return true; }
  virtual size_t ConventionalMemory() { return 576 * 1024; }
  // Records kit, keyboard and video calls when tracing is on.
  virtual void Trace(std::string_view event) { (void)event; }
  // A nonzero code makes the named kit operation fail with it.
  virtual uint16_t InjectedFailure(std::string_view operation) {
    (void)operation;
    return 0;
  }
  // The program is about to wait for a BIOS key (the screen is settled).
  virtual void AwaitingKey() {}
  // A song starts: the standard S3M image its player was given, readable during the call.
  virtual void SongGiven(const uint8_t* s3m, size_t size) {
    (void)s3m;
    (void)size;
  }
  // Runs after the exit procedures, before the run ends.
  virtual void ProgramEnding(int code) { (void)code; }
  // The running program's own file, opened for reading: a host descriptor, which the machine
  // closes, or -1. The default opens the file the host runs (OpenOwnExecutable).
  virtual int OpenProgramFile();
};

// The host's own executable file, opened for reading, or -1 (platform/pc/files.cpp).
int OpenOwnExecutable();

// nullptr restores the defaults.
void SetBackendHooks(BackendHooks* hooks);
BackendHooks& CurrentHooks();

}  // namespace retrace::platform
