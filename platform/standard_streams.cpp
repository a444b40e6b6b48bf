// Standard descriptors: closed ones opened on /dev/null, console write failures kept.
#include "platform/standard_streams.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/console.hpp"

namespace retrace::platform {
namespace {

// Errno of the first failed console write; 0 means none has failed.
std::atomic<int> standardOutputError{0};

}  // namespace

void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (!StandardDescriptorClosed(fd)) continue;
    if (OpenNullDeviceAs(fd)) continue;
    // Descriptor 2 may itself be closed, and then the message has nowhere to go.
    if (!StandardDescriptorClosed(2)) {
      static const char message[] = "cannot open /dev/null for a closed standard descriptor\n";
      (void)!write(2, message, sizeof message - 1);
    }
    std::_Exit(1);
  }
}

void IgnoreWriteSignals() { IgnoreHostWriteSignals(); }

int WriteHelp(const char* text, const char* program) {
  // Cleared so that a stale errno is not reported as the reason; EIO stands in if the failure sets
  // none.
  errno = 0;
  const bool written = std::fputs(text, stdout) >= 0;
  // The text may still sit in the stdio buffer after fputs, so a full disk can show only at the
  // flush.
  if (std::fflush(stdout) == 0 && written) return 0;
  const int error = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "%s: cannot write the help text to standard output: %s\n", program, std::strerror(error));
  return 1;
}

void NoteStandardOutputError(int error) {
  int none = 0;
  // The exchange succeeds only while 0 is stored, so later errors never replace the first. An
  // error of 0 becomes EIO, or the failure would read as none.
  standardOutputError.compare_exchange_strong(none, error != 0 ? error : EIO);
}

int StandardOutputError() { return standardOutputError.load(); }

int CheckStandardOutput(int code, const char* program) {
  const int error = StandardOutputError();
  if (error == 0) return code;
  std::fprintf(stderr, "%s: cannot write the console text to standard output: %s\n", program, std::strerror(error));
  return code == 0 ? 1 : code;
}

}  // namespace retrace::platform
