// DOS file services for the program's own file: open, size, seek, read and close, on host
// descriptors behind DOS-numbered handles. The file itself comes from the back end's hooks;
// by default it is the host's own executable (OpenOwnExecutable, one file per host).
#include "platform/pc/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.hpp"
#include "platform/pc.hpp"

namespace retrace {
namespace platform {
namespace {

// DOS gives handles 0-4 to its standard devices.
constexpr int16_t FirstHandle = 5;
constexpr int HandleCount = 15;
int hostFiles[HandleCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

int HostFile(int16_t handle) {
  const int i = handle - FirstHandle;
  return i >= 0 && i < HandleCount ? hostFiles[i] : -1;
}

}  // namespace

void ResetFiles() {
  for (int& fd : hostFiles) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace platform

int16_t OpenProgramFile() {
  using namespace platform;
  for (int i = 0; i < HandleCount; ++i) {
    if (hostFiles[i] >= 0) continue;
    const int fd = CurrentObserver().OpenProgramFile();
    if (fd < 0) return -1;
    hostFiles[i] = fd;
    return static_cast<int16_t>(FirstHandle + i);
  }
  return -1;  // no free handle
}

// Only a regular file has a size to read to: a folder's st_size is whatever its file system
// says (4,096 on ext4, 40 on tmpfs).
bool FileSize(int16_t handle, uint32_t& size) {
  struct stat st{};
  const int fd = platform::HostFile(handle);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > UINT32_MAX)
    return false;
  size = static_cast<uint32_t>(st.st_size);
  return true;
}

bool FileSeek(int16_t handle, uint32_t position) {
  const int fd = platform::HostFile(handle);
  return fd >= 0 && lseek(fd, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

uint16_t FileRead(int16_t handle, uint8_t* buffer, uint16_t count) {
  const int fd = platform::HostFile(handle);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < count) {
    const ssize_t n = read(fd, buffer + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<uint16_t>(done);
}

void FileClose(int16_t handle) {
  const int i = handle - platform::FirstHandle;
  if (i < 0 || i >= platform::HandleCount || platform::hostFiles[i] < 0) return;
  close(platform::hostFiles[i]);
  platform::hostFiles[i] = -1;
}

}  // namespace retrace
