// The program's own executable on Linux, opened for the DOS file services.
#include "platform/host/own_file.hpp"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/backend.hpp"

namespace retrace::platform {
namespace {

// The program's first loaded segment as it lies in memory: the file's first bytes, with its
// headers and the build's identity note. Unchanged by loading, so the program's file starts
// with exactly these bytes.
struct FirstSegment {
  const uint8_t* start = nullptr;
  size_t size = 0;
};

int FindFirstSegment(dl_phdr_info* info, size_t, void* data) {
  auto* segment = static_cast<FirstSegment*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type == PT_LOAD && p.p_offset == 0) {
      segment->start = reinterpret_cast<const uint8_t*>(info->dlpi_addr + p.p_vaddr);
      segment->size = p.p_filesz;
      break;
    }
  }
  return 1;  // the first entry is the program itself
}

bool StartsWithSegment(int fd, const FirstSegment& segment) {
  std::vector<uint8_t> head(segment.size);
  size_t done = 0;
  while (done < head.size()) {
    const ssize_t n = pread(fd, head.data() + done, head.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return std::memcmp(head.data(), segment.start, head.size()) == 0;
}

// Opens `path` when it is the program's file; -1 otherwise.
int OpenIfProgram(const std::string& path, const FirstSegment& segment) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (segment.size == 0 || StartsWithSegment(fd, segment)) return fd;
  close(fd);
  return -1;
}

}  // namespace

// /proc/self/exe opens the file the process was started from, even after its name was given
// to another file or removed. A program started through the dynamic loader ("ld.so PROGRAM")
// finds the loader there instead, so the file is checked against the program's first segment
// in memory; when it is not the program, the program's own mapping is opened: through
// /proc/self/map_files, which also reaches a replaced or removed file where the system allows
// it, else by the name the mapping shows, checked the same way.
int OpenOwnExecutable() {
  FirstSegment segment;
  dl_iterate_phdr(FindFirstSegment, &segment);
  const int exe = OpenIfProgram("/proc/self/exe", segment);
  if (exe >= 0 || segment.size == 0) return exe;
  std::ifstream maps("/proc/self/maps");
  const auto wanted = reinterpret_cast<uintptr_t>(segment.start);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    unsigned long long from = 0, to = 0;
    if (std::sscanf(range.c_str(), "%llx-%llx", &from, &to) != 2 || from != wanted) continue;
    char mapped[64];
    std::snprintf(mapped, sizeof mapped, "/proc/self/map_files/%llx-%llx", from, to);
    if (const int fd = OpenIfProgram(mapped, segment); fd >= 0) return fd;
    if (!path.empty() && path[0] == '/') return OpenIfProgram(path, segment);
    return -1;
  }
  return -1;
}

}  // namespace retrace::platform
