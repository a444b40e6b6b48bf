// The console and the standard descriptors on Linux.
#include "platform/host/console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace retrace::platform {

void PrepareConsole() {}

bool StandardDescriptorClosed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

bool OpenNullDeviceAs(int fd) {
  // The lowest free number: this one, as the ones below it are open.
  const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  if (opened == fd) return true;
  if (opened >= 0) close(opened);
  return false;
}

void IgnoreHostWriteSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

const char* NullDeviceName() { return "/dev/null"; }

}  // namespace retrace::platform
